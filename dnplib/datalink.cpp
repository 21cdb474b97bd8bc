#include "dnplib/datalink.h"

#include <cstdio>
#include <cstring>

#include "dnplib/contract.h"

namespace dnp {

namespace {

const Stats::Element dataLinkTable[DL_NUM_STATS] = {
    {DL_RX_START_OCTETS, "Rx Start Octets", Stats::COUNTER, 0, 0},
    {DL_LOST_BYTES, "Lost Bytes", Stats::ERROR_COUNTER, 0, 0},
    {DL_CRC_ERRORS, "CRC Errors", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_FRAMES, "Rx Frames", Stats::COUNTER, 0, 0},
    {DL_RX_ACKS, "Rx Acks", Stats::COUNTER, 0, 0},
    {DL_RX_LINK_STATUS, "Rx Link Status", Stats::COUNTER, 0, 0},
    {DL_RX_RESET_LINK, "Rx Reset Link", Stats::COUNTER, 0, 0},
    {DL_RX_TEST_LINK, "Rx Test Link", Stats::COUNTER, 0, 0},
    {DL_RX_USER_DATA_CONFIRM, "Rx User Data (Confirm)", Stats::COUNTER, 0, 0},
    {DL_RX_USER_DATA_NO_CONFIRM, "Rx User Data (No Confirm)", Stats::COUNTER, 0, 0},
    {DL_RX_REQUEST_LINK_STATUS, "Rx Request Link Status", Stats::COUNTER, 0, 0},
    {DL_TX_FRAMES, "Tx Frames", Stats::COUNTER, 0, 0},
    {DL_TX_ACKS, "Tx Acks", Stats::COUNTER, 0, 0},
    {DL_TX_LINK_STATUS, "Tx Link Status", Stats::COUNTER, 0, 0},
    {DL_TX_RESET_LINK, "Tx Reset Link", Stats::COUNTER, 0, 0},
    {DL_TX_TEST_LINK, "Tx Test Link", Stats::COUNTER, 0, 0},
    {DL_TX_USER_DATA_CONFIRM, "Tx User Data (Confirm)", Stats::COUNTER, 0, 0},
    {DL_TX_USER_DATA_NO_CONFIRM, "Tx User Data (No Confirm)", Stats::COUNTER, 0, 0},
    {DL_TX_REQUEST_LINK_STATUS, "Tx Request Link Status", Stats::COUNTER, 0, 0},
    {DL_TIMEOUTS_ACK, "Timeouts - Ack", Stats::ERROR_COUNTER, 0, 0},
    {DL_TIMEOUTS_LINK_STATUS, "Timeouts - Link Status", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_NACKS, "Rx Nacks", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_NOT_SUPPORTED, "Rx Not Supported", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_FUNCTION_CODE_ERROR, "Rx Function Code Error", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_UNEXPECTED_ACKS, "Rx Unexpected Acks", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_UNEXPECTED_LINK_STATUS, "Rx Unexpected Link Status", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_FCB_INCORRECT, "Rx FCB Incorrect", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_FCV_INCORRECT, "Rx FCV Incorrect", Stats::ERROR_COUNTER, 0, 0},
    {DL_RX_OTHER_ADDRESSES, "Rx Other Addresses", Stats::ERROR_COUNTER, 0, 0},
    {DL_TX_NACKS, "Tx Nacks", Stats::ERROR_COUNTER, 0, 0},
    {DL_TX_NOT_SUPPORTED, "Tx Not Supported", Stats::ERROR_COUNTER, 0, 0},
};

// The data link's tables report under this base point type.
const int DATA_LINK_POINT_TYPE = 10;

const int IDLE = LinkInfo::IDLE;

bool isBroadcast(uint16_t addr) {
    return addr >= 0xFFFD;
}

}  // namespace

DataLink::DataLink(const DataLinkConfig& config, EventInterface* events)
    : txFrame_(nullptr), rxFrame_(nullptr), dir_(config.isMaster), tx_(config.tx), addr_(config.addr) {
    std::memcpy(table_, dataLinkTable, sizeof table_);
    char name[16];
    std::snprintf(name, sizeof name, "DL %d ", config.addr);
    stats_ = Stats(name, config.addr, config.debugLevel, table_, DL_NUM_STATS, events, DATA_LINK_POINT_TYPE);
    rxFrame_ = LinkFrame(&stats_);
}

void DataLink::send(uint8_t prm, uint8_t function, uint16_t dest) {
    txFrame_.build(dir_, prm, 0, 0, function, dest, addr_);
    if (tx_) tx_->transmit(txFrame_.bytes().data(), static_cast<int>(txFrame_.bytes().size()));
}

void DataLink::transmit(uint16_t dest, const Bytes& segment) {
    DNP_ASSERT(_linfo && _linfo->state == IDLE);
    txFrame_.build(dir_, 1, 0, 0, LinkFrame::USER_DATA_NO_CONFIRM, dest, addr_, segment);
    stats_.increment(DL_TX_USER_DATA_NO_CONFIRM);
    stats_.increment(DL_TX_FRAMES);
    if (tx_) tx_->transmit(txFrame_.bytes().data(), static_cast<int>(txFrame_.bytes().size()));
}

RxUserData& DataLink::rxData(Bytes& rx) {
    rxUserData_.clear();
    if (rxFrame_.buildFromBytes(rx)) {
        processRxdFrame();
        rxFrame_.clear();
    }
    return rxUserData_;
}

void DataLink::resetLinkInfo() {
    if (!_linfo) return;
    _linfo->state = LinkInfo::IDLE;
    _linfo->pending = LinkInfo::NEED_RESET | LinkInfo::NEED_LINK_STATUS;
}

bool DataLink::initLink(uint16_t dest) {
    DNP_ASSERT(_linfo);
    if (_linfo->pending & LinkInfo::NEED_LINK_STATUS) {
        if (_linfo->state == LinkInfo::WAIT_LINK_STATUS) return false;
        sendRequestLinkStatus(dest);
        return true;
    }
    if (_linfo->pending & LinkInfo::NEED_RESET) {
        if (_linfo->state == LinkInfo::WAIT_RESET_ACK) return false;
        sendResetLink(dest);
        return true;
    }
    return false;
}

void DataLink::sendAck(uint16_t dest) {
    send(0, LinkFrame::ACK, dest);
    stats_.increment(DL_TX_ACKS);
}

void DataLink::sendNack(uint16_t dest) {
    send(0, LinkFrame::NACK, dest);
    stats_.increment(DL_TX_NACKS);
}

void DataLink::sendRequestLinkStatus(uint16_t dest) {
    if (_linfo) _linfo->state = LinkInfo::WAIT_LINK_STATUS;
    send(1, LinkFrame::REQUEST_LINK_STATUS, dest);
    stats_.increment(DL_TX_REQUEST_LINK_STATUS);
}

void DataLink::sendResetLink(uint16_t dest) {
    if (_linfo) _linfo->state = LinkInfo::WAIT_RESET_ACK;
    send(1, LinkFrame::RESET_LINK, dest);
    stats_.increment(DL_TX_RESET_LINK);
}

void DataLink::sendLinkStatus(uint16_t dest) {
    send(0, LinkFrame::LINK_STATUS, dest);
    stats_.increment(DL_TX_FRAMES);
    stats_.increment(DL_TX_LINK_STATUS);
}

void DataLink::processRxdFrame() {
    stats_.increment(DL_RX_FRAMES);
    const uint16_t dest = rxFrame_.getDest();
    const bool broadcast = isBroadcast(dest);
    if (dest != addr_ && !broadcast) {
        stats_.increment(DL_RX_OTHER_ADDRESSES);
        return;
    }
    // Without a peer record there is no link state to follow; the owner sets
    // one before traffic starts.
    if (!_linfo) return;
    if (rxFrame_.getPrm())
        processPrimary(broadcast);
    else
        processSecondary();
}

void DataLink::processSecondary() {
    switch (rxFrame_.getFunctionCode()) {
        case LinkFrame::ACK:
            stats_.increment(DL_RX_ACKS);
            if (_linfo->state == LinkInfo::WAIT_RESET_ACK) {
                _linfo->pending &= ~LinkInfo::NEED_RESET;
                _linfo->state = LinkInfo::IDLE;
            } else {
                stats_.increment(DL_RX_UNEXPECTED_ACKS);
            }
            break;
        case LinkFrame::NACK:
            stats_.increment(DL_RX_NACKS);
            _linfo->pending |= LinkInfo::NEED_RESET;
            _linfo->state = LinkInfo::IDLE;
            break;
        case LinkFrame::LINK_STATUS:
            stats_.increment(DL_RX_LINK_STATUS);
            if (_linfo->state == LinkInfo::WAIT_LINK_STATUS) {
                _linfo->pending &= ~LinkInfo::NEED_LINK_STATUS;
                _linfo->state = LinkInfo::IDLE;
            } else {
                stats_.increment(DL_RX_UNEXPECTED_LINK_STATUS);
            }
            break;
        case LinkFrame::NOT_SUPPORTED:
            stats_.increment(DL_RX_NOT_SUPPORTED);
            break;
        default:
            stats_.increment(DL_RX_FUNCTION_CODE_ERROR);
            break;
    }
}

void DataLink::processPrimary(bool broadcast) {
    const uint16_t src = rxFrame_.getSrc();
    const uint8_t fcv = rxFrame_.getFcv();
    const int fcb = rxFrame_.getFcb();
    switch (rxFrame_.getFunctionCode()) {
        case LinkFrame::RESET_LINK:
            stats_.increment(DL_RX_RESET_LINK);
            if (fcv) {
                stats_.increment(DL_RX_FCV_INCORRECT);
                break;
            }
            _linfo->nextFcb = 1;
            _linfo->linkReset = 1;
            if (!broadcast) sendAck(src);
            break;
        case LinkFrame::TEST_LINK:
            stats_.increment(DL_RX_TEST_LINK);
            if (!_linfo->linkReset) {
                if (!broadcast) sendNack(src);
            } else if (fcv != 1) {
                stats_.increment(DL_RX_FCV_INCORRECT);
            } else if (fcb != _linfo->nextFcb) {
                stats_.increment(DL_RX_FCB_INCORRECT);
            } else if (!broadcast) {
                sendAck(src);
                _linfo->nextFcb ^= 1;
            }
            break;
        case LinkFrame::USER_DATA_CONFIRM:
            stats_.increment(DL_RX_USER_DATA_CONFIRM);
            if (!_linfo->linkReset) {
                if (!broadcast) sendNack(src);
            } else if (fcv != 1) {
                stats_.increment(DL_RX_FCV_INCORRECT);
            } else {
                if (!broadcast) sendAck(src);
                if (fcb != _linfo->nextFcb) {
                    // A repeat of a frame already delivered: its ACK was lost.
                    stats_.increment(DL_RX_FCB_INCORRECT);
                } else {
                    _linfo->nextFcb ^= 1;
                    rxFrame_.getUserData(rxUserData_);
                }
            }
            break;
        case LinkFrame::USER_DATA_NO_CONFIRM:
            stats_.increment(DL_RX_USER_DATA_NO_CONFIRM);
            if (fcv)
                stats_.increment(DL_RX_FCV_INCORRECT);
            else
                rxFrame_.getUserData(rxUserData_);
            break;
        case LinkFrame::REQUEST_LINK_STATUS:
            stats_.increment(DL_RX_REQUEST_LINK_STATUS);
            if (fcv)
                stats_.increment(DL_RX_FCV_INCORRECT);
            else
                sendLinkStatus(src);
            break;
        default:
            stats_.increment(DL_RX_FUNCTION_CODE_ERROR);
            break;
    }
}

}  // namespace dnp
