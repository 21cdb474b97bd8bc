#include "dnplib/lpdu.h"

#include <cstdio>

#include "dnplib/contract.h"

namespace dnp {

namespace {

const uint8_t START1 = 0x05;
const uint8_t START2 = 0x64;
const int BLOCK = 16;
// Passes of one buildFromBytes call, and octets looked at per search pass.
const int MAX_PASSES = 50;
const int MAX_SEARCH = 50;

struct CrcTable {
    uint16_t t[256];
    CrcTable() {
        for (int i = 0; i < 256; ++i) {
            uint16_t c = static_cast<uint16_t>(i);
            for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<uint16_t>(c >> 1 ^ 0xA6BC) : c >> 1;
            t[i] = c;
        }
    }
};

const CrcTable crcTable;

void appendCrc(Bytes& q, const uint8_t* p, size_t n) {
    appendU16(q, LinkFrame::calcCrc(p, n));
}

}  // namespace

uint16_t LinkFrame::calcCrc(const uint8_t* p, size_t n) {
    uint16_t crc = 0;
    for (size_t i = 0; i < n; ++i) crc = static_cast<uint16_t>(crc >> 8 ^ crcTable.t[(crc ^ p[i]) & 0xFF]);
    return static_cast<uint16_t>(~crc);
}

bool LinkFrame::checkCrc(const uint8_t* p, size_t len) {
    DNP_ASSERT(len > 2);
    const uint16_t crc = calcCrc(p, len - 2);
    return p[len - 2] == (crc & 0xFF) && p[len - 1] == (crc >> 8);
}

uint8_t LinkFrame::calculateLengthField(size_t n) {
    const size_t l = n + 5;
    DNP_ASSERT(l <= 255);
    return static_cast<uint8_t>(l);
}

int LinkFrame::frameLength(int len) {
    const int n = len > 5 ? len - 5 : 0;
    return HEADER_SIZE + n + 2 * ((n + BLOCK - 1) / BLOCK);
}

void LinkFrame::build(uint8_t dir, uint8_t prm, uint8_t fcb, uint8_t fcv, uint8_t function, uint16_t dest,
                      uint16_t src, const Bytes& userData) {
    const uint8_t len = calculateLengthField(userData.size());
    bytes_.clear();
    appendU8(bytes_, START1);
    appendU8(bytes_, START2);
    appendU8(bytes_, len);
    appendU8(bytes_, static_cast<uint8_t>((function & 0x0F) | (fcb & 1) << 5 | (fcv & 1) << 4 |
                                          (prm & 1) << 6 | (dir & 1) << 7));
    appendU16(bytes_, dest);
    appendU16(bytes_, src);
    appendCrc(bytes_, bytes_.data(), 8);
    for (size_t at = 0; at < userData.size(); at += BLOCK) {
        const size_t n = userData.size() - at < BLOCK ? userData.size() - at : BLOCK;
        appendBytes(bytes_, userData.data() + at, n);
        appendCrc(bytes_, userData.data() + at, n);
    }
    expected_ = static_cast<int>(bytes_.size());
}

void LinkFrame::build(uint8_t dir, uint8_t prm, uint8_t fcb, uint8_t fcv, uint8_t function, uint16_t dest,
                      uint16_t src) {
    build(dir, prm, fcb, fcv, function, dest, src, Bytes());
}

bool LinkFrame::checkHeader() {
    DNP_ASSERT(bytes_.size() >= static_cast<size_t>(HEADER_SIZE));
    expected_ = frameLength(getLength());
    if (!checkCrc(bytes_.data(), HEADER_SIZE)) {
        count(DL_CRC_ERRORS);
        return false;
    }
    return getLength() >= 5;
}

bool LinkFrame::checkBlocks() {
    const uint8_t* p = bytes_.data();
    const size_t total = static_cast<size_t>(expected_);
    size_t at = HEADER_SIZE;
    for (; at + BLOCK + 2 <= total; at += BLOCK + 2)
        if (!checkCrc(p + at, BLOCK + 2)) return false;
    return at == total || checkCrc(p + at, total - at);
}

void LinkFrame::search(Bytes& rx) {
    for (int k = 0; k < MAX_SEARCH && !rx.empty(); ++k) {
        if (rx.front() == START1) {
            if (rx.size() >= 2 && rx[1] == START2) {
                moveBytes(rx, 2, bytes_);
                count(DL_RX_START_OCTETS);
                return;
            }
            // A start octet at the very end may begin the next read's frame.
            if (rx.size() == 1) {
                moveBytes(rx, 1, bytes_);
                return;
            }
        }
        rx.pop_front();
        count(DL_LOST_BYTES);
    }
}

bool LinkFrame::buildFromBytes(Bytes& rx) {
    for (int pass = 0; pass < MAX_PASSES && !rx.empty(); ++pass) {
        if (bytes_.size() == 1) {
            if (rx.front() == START2) {
                moveBytes(rx, 1, bytes_);
                count(DL_RX_START_OCTETS);
                continue;
            }
            clear();
        }
        if (bytes_.empty()) {
            if (rx.size() == 1) {
                if (rx.front() == START1) {
                    moveBytes(rx, 1, bytes_);
                } else {
                    rx.pop_front();
                    count(DL_LOST_BYTES);
                }
                return false;
            }
            search(rx);
            continue;
        }
        if (bytes_.size() < static_cast<size_t>(HEADER_SIZE)) {
            const size_t want = HEADER_SIZE - bytes_.size();
            moveBytes(rx, rx.size() < want ? rx.size() : want, bytes_);
            if (bytes_.size() < static_cast<size_t>(HEADER_SIZE)) return false;
            if (!checkHeader()) {
                clear();
                if (stats_ && stats_->events()) stats_->events()->logMessage("corrupt message - start over");
                return false;
            }
            if (expected_ == HEADER_SIZE) return true;
            continue;
        }
        const size_t want = static_cast<size_t>(expected_) - bytes_.size();
        moveBytes(rx, rx.size() < want ? rx.size() : want, bytes_);
        if (bytes_.size() < static_cast<size_t>(expected_)) return false;
        if (!checkBlocks()) {
            count(DL_CRC_ERRORS);
            clear();
            return false;
        }
        return true;
    }
    return false;
}

void LinkFrame::getUserData(RxUserData& out) const {
    out.clear();
    out.src = getSrc();
    out.dest = getDest();
    const size_t total = bytes_.size();
    for (size_t at = HEADER_SIZE; at + 2 < total; at += BLOCK + 2) {
        const size_t n = total - at - 2 < BLOCK ? total - at - 2 : BLOCK;
        appendBytes(out.data, bytes_.data() + at, n);
    }
}

std::string LinkFrame::describe() const {
    const char* name = "Undefined";
    const uint8_t fn = getFunctionCode();
    if (getPrm()) {
        switch (fn) {
            case RESET_USER_PROCESS:
                name = "Reset User Process";
                break;
            case TEST_LINK:
                name = "Test Link";
                break;
            case USER_DATA_CONFIRM:
                name = "User Data (Confirm)";
                break;
            case USER_DATA_NO_CONFIRM:
                name = "User Data (No Confirm)";
                break;
            case REQUEST_LINK_STATUS:
                name = "Request Link Status";
                break;
            default:
                break;
        }
    } else {
        switch (fn) {
            case ACK:
                name = "ACK";
                break;
            case NACK:
                name = "NACK";
                break;
            case LINK_STATUS:
                name = "Link Status";
                break;
            default:
                break;
        }
    }
    char line[128];
    std::snprintf(line, sizeof line, "%s [Dir:%d,Prm:%d,Fcv:%d] Len=%d, Dest=%d, Src=%d\n", name, getDir(),
                  getPrm(), getFcv(), getLength(), getDest(), getSrc());
    return line;
}

}  // namespace dnp
