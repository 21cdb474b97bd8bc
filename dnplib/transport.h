// The DNP3 transport function of one end: cuts each application fragment
// into segments that fit one link frame, and joins the segments received
// from each peer station back into fragments.
//
// A segment is one header octet, then 1..233 octets of the fragment:
//   bit 7 FIN (last segment), bit 6 FIR (first segment), bits 0-5 sequence.
#pragma once

#include <cstdint>
#include <map>

#include "dnplib/bytes.h"
#include "dnplib/datalink.h"
#include "dnplib/stats.h"

namespace dnp {

class TransportHeader {
public:
    TransportHeader(uint8_t fin, uint8_t fir, uint8_t seq)
        : octet_(static_cast<uint8_t>((fin & 1) << 7 | (fir & 1) << 6 | (seq & 0x3F))) {}
    explicit TransportHeader(uint8_t octet) : octet_(octet) {}

    uint8_t octet() const { return octet_; }
    uint8_t getFin() const { return octet_ >> 7 & 1; }
    uint8_t getFir() const { return octet_ >> 6 & 1; }
    uint8_t getSeq() const { return octet_ & 0x3F; }
    static uint8_t incrementSeq(uint8_t seq) { return static_cast<uint8_t>((seq + 1) & 0x3F); }
    // "Th: FIN:%d,FIR=%d,Seq:%d" into buf; buf.
    char* str(char* buf, size_t size) const;

private:
    uint8_t octet_;
};

// The reassembly toward one peer station, held by its station record.
struct TransportSession {
    uint8_t inProgress = 0;
    // The octets received so far; after the final segment the whole fragment,
    // which the owner takes from here.
    Bytes fragment;
    uint8_t expectedSeq = 0;
};

// Owned by its end and called only from the thread that drives the stack.
// The sessions and statistics tables belong to the station records, which
// outlive it.
class Transport {
public:
    // Station statistics the transport counts in (the first entries of a
    // station's table).
    enum {
        TX_FRAGMENTS = 0,
        TX_SEGMENTS,
        RX_FRAGMENTS,
        RX_SEGMENTS,
        RX_UNAUTH_SEG,
        RX_ROUGE_SEG,
        RX_BAD_TH_SEQ_NUM
    };
    static constexpr uint16_t NO_FRAGMENT = 0xFFF0;
    static constexpr int MAX_SEGMENT_DATA = 233;
    // Reassembly beyond this is abandoned: a peer that never sends FIN must
    // not make the fragment grow without end.
    static constexpr size_t MAX_FRAGMENT = 65536;

    struct StationRecord {
        TransportSession* session;
        Stats* stats;
        uint16_t addr;
    };
    typedef std::map<uint16_t, StationRecord> StationMap;

    Transport(DataLink* dataLink, const StationMap& stations);
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    // Sends a fragment (never empty, a contract) as segments to dest,
    // counting in stats.
    void transmit(uint16_t dest, const Bytes& fragment, Stats& stats);
    // Adds a received segment to its source's reassembly; that station's
    // address when its fragment is complete, NO_FRAGMENT otherwise.
    uint16_t rxData(const RxUserData& segment);

private:
    DataLink* dataLink_;
    StationMap stations_;
    char trace_[80];
};

}  // namespace dnp
