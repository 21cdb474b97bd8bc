// DNP3 link frames (IEEE 1815 FT3 format): building one from a transport
// segment, and finding, checking and taking one out of the received byte
// stream. The data link (datalink.h) owns one frame for sending and one for
// receiving.
//
//   05 64 LEN CTRL DST(2) SRC(2) CRC(2) | up to 16 data CRC(2) | ... | rest CRC(2)
//
// LEN = 5 + user data octets (5..255); multi-octet fields low octet first.
// CTRL: bit 7 DIR, bit 6 PRM, bit 5 FCB, bit 4 FCV (DFC in secondary frames),
// bits 0-3 the function. The CRC is IEEE 1815's CRC-16 (reversed polynomial
// 0xA6BC, initial 0, complemented), written low octet first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "dnplib/bytes.h"
#include "dnplib/stats.h"

namespace dnp {

// The data link's statistics, by index.
enum DataLinkStat {
    DL_RX_START_OCTETS = 0,
    DL_LOST_BYTES,
    DL_CRC_ERRORS,
    DL_RX_FRAMES,
    DL_RX_ACKS,
    DL_RX_LINK_STATUS,
    DL_RX_RESET_LINK,
    DL_RX_TEST_LINK,
    DL_RX_USER_DATA_CONFIRM,
    DL_RX_USER_DATA_NO_CONFIRM,
    DL_RX_REQUEST_LINK_STATUS,
    DL_TX_FRAMES,
    DL_TX_ACKS,
    DL_TX_LINK_STATUS,
    DL_TX_RESET_LINK,
    DL_TX_TEST_LINK,
    DL_TX_USER_DATA_CONFIRM,
    DL_TX_USER_DATA_NO_CONFIRM,
    DL_TX_REQUEST_LINK_STATUS,
    DL_TIMEOUTS_ACK,
    DL_TIMEOUTS_LINK_STATUS,
    DL_RX_NACKS,
    DL_RX_NOT_SUPPORTED,
    DL_RX_FUNCTION_CODE_ERROR,
    DL_RX_UNEXPECTED_ACKS,
    DL_RX_UNEXPECTED_LINK_STATUS,
    DL_RX_FCB_INCORRECT,
    DL_RX_FCV_INCORRECT,
    DL_RX_OTHER_ADDRESSES,
    DL_TX_NACKS,
    DL_TX_NOT_SUPPORTED,
    DL_NUM_STATS
};

// The user data of one accepted USER DATA frame, without the block CRCs.
struct RxUserData {
    Bytes data;
    uint16_t src = 0;
    uint16_t dest = 0;
    void clear() {
        data.clear();
        src = dest = 0;
    }
};

// One link frame, owned by its data link and used on its thread.
class LinkFrame {
public:
    // Primary function codes (PRM 1).
    enum {
        RESET_LINK = 0,
        RESET_USER_PROCESS = 1,
        TEST_LINK = 2,
        USER_DATA_CONFIRM = 3,
        USER_DATA_NO_CONFIRM = 4,
        REQUEST_LINK_STATUS = 9
    };
    // Secondary function codes (PRM 0).
    enum { ACK = 0, NACK = 1, LINK_STATUS = 11, NOT_SUPPORTED = 15 };
    static constexpr int HEADER_SIZE = 10;
    static constexpr int MAX_USER_DATA = 250;
    static constexpr int MAX_FRAME_SIZE = 292;

    // stats: where the receive checks count; null in the frame used for sending.
    explicit LinkFrame(Stats* stats = nullptr) : stats_(stats) {}

    // Ready for the next frame.
    void clear() {
        bytes_.clear();
        expected_ = 0;
    }
    const Bytes& bytes() const { return bytes_; }

    // Field readers of a frame that holds at least its header.
    uint8_t getLength() const { return bytes_[2]; }
    uint16_t getDest() const { return static_cast<uint16_t>(bytes_[4] | bytes_[5] << 8); }
    uint16_t getSrc() const { return static_cast<uint16_t>(bytes_[6] | bytes_[7] << 8); }
    uint8_t getFunctionCode() const { return bytes_[3] & 0x0F; }
    uint8_t getDir() const { return bytes_[3] >> 7 & 1; }
    uint8_t getPrm() const { return bytes_[3] >> 6 & 1; }
    uint8_t getFcb() const { return bytes_[3] >> 5 & 1; }
    uint8_t getFcv() const { return bytes_[3] >> 4 & 1; }
    uint8_t getDataFlowControlBit() const { return getFcv(); }
    // The total frame length LEN announces; set by checkHeader.
    int expectedLength() const { return expected_; }

    // Replaces the frame with a new one carrying userData (at most 250
    // octets, a contract), or none.
    void build(uint8_t dir, uint8_t prm, uint8_t fcb, uint8_t fcv, uint8_t function, uint16_t dest,
               uint16_t src, const Bytes& userData);
    void build(uint8_t dir, uint8_t prm, uint8_t fcb, uint8_t fcv, uint8_t function, uint16_t dest,
               uint16_t src);

    // LEN for n octets of user data: n + 5, at most 255 (a contract).
    static uint8_t calculateLengthField(size_t n);
    // The total frame length for a LEN field.
    static int frameLength(int len);
    static uint16_t calcCrc(const uint8_t* p, size_t n);
    // True when the last two of len octets (len > 2, a contract) are the CRC
    // of the others, low octet first.
    static bool checkCrc(const uint8_t* p, size_t len);

    // On the 10 header octets: takes the expected length from LEN and checks
    // the header CRC; a bad CRC counts "CRC Errors". True when the CRC is
    // good and LEN is at least 5.
    bool checkHeader();

    // Moves octets from the front of rx into the frame; true when a whole
    // frame with good CRCs has arrived. Unused octets stay in rx. A bounded
    // number of passes and of octets searched per pass, so one call on a
    // noisy line stays short.
    bool buildFromBytes(Bytes& rx);

    // The user data without its CRCs, and the addresses.
    void getUserData(RxUserData& out) const;

    // "ACK [Dir:1,Prm:0,Fcv:0] Len=5, Dest=1, Src=4\n" and the like.
    std::string describe() const;
    char* hexText(char* buf, size_t bufSize) const { return dnp::hexText(bytes_, buf, bufSize); }
    uint32_t getStat(int index) const { return stats_ ? stats_->get(index) : 0; }

private:
    void count(int index) {
        if (stats_) stats_->increment(index);
    }
    // Searches for 05 64; see buildFromBytes.
    void search(Bytes& rx);
    bool checkBlocks();

    Bytes bytes_;
    Stats* stats_;
    int expected_ = 0;
};

}  // namespace dnp
