#include "dnplib/transport.h"

#include <cstdio>

#include "dnplib/contract.h"

namespace dnp {

char* TransportHeader::str(char* buf, size_t size) const {
    std::snprintf(buf, size, "Th: FIN:%d,FIR=%d,Seq:%d", getFin(), getFir(), getSeq());
    return buf;
}

Transport::Transport(DataLink* dataLink, const StationMap& stations)
    : dataLink_(dataLink), stations_(stations), trace_{} {
    for (auto& s : stations_)
        if (s.second.session) s.second.session->inProgress = 0;
}

void Transport::transmit(uint16_t dest, const Bytes& fragment, Stats& stats) {
    if (fragment.empty()) DNP_ASSERT(0);
    uint8_t seq = 0;
    uint8_t fir = 1;
    size_t at = 0;
    Bytes segment;
    while (fragment.size() - at > static_cast<size_t>(MAX_SEGMENT_DATA)) {
        const TransportHeader th(0, fir, seq);
        stats.logInfo("Tx %s", th.str(trace_, sizeof trace_));
        segment.clear();
        appendU8(segment, th.octet());
        appendBytes(segment, fragment.data() + at, MAX_SEGMENT_DATA);
        stats.increment(TX_SEGMENTS);
        dataLink_->transmit(dest, segment);
        at += MAX_SEGMENT_DATA;
        seq = TransportHeader::incrementSeq(seq);
        fir = 0;
    }
    const TransportHeader th(1, fir, seq);
    stats.logInfo("Tx %s", th.str(trace_, sizeof trace_));
    segment.clear();
    appendU8(segment, th.octet());
    appendBytes(segment, fragment.data() + at, fragment.size() - at);
    stats.increment(TX_FRAGMENTS);
    stats.increment(TX_SEGMENTS);
    dataLink_->transmit(dest, segment);
}

uint16_t Transport::rxData(const RxUserData& rx) {
    auto it = stations_.find(rx.src);
    if (it == stations_.end() || !it->second.session || !it->second.stats) {
        if (!stations_.empty() && stations_.begin()->second.stats)
            stations_.begin()->second.stats->increment(RX_UNAUTH_SEG);
        return NO_FRAGMENT;
    }
    // A frame without user data carries no segment.
    if (rx.data.empty()) return NO_FRAGMENT;
    TransportSession& s = *it->second.session;
    Stats& stats = *it->second.stats;
    const TransportHeader th(rx.data[0]);
    const uint8_t* body = rx.data.data() + 1;
    const size_t n = rx.data.size() - 1;
    stats.increment(RX_SEGMENTS);
    stats.logInfo("Rx %s", th.str(trace_, sizeof trace_));

    if (th.getFir()) {
        s.fragment.clear();
        if (s.inProgress) {
            stats.increment(RX_ROUGE_SEG);
            s.inProgress = 0;
        }
        appendBytes(s.fragment, body, n);
        if (!th.getFin()) {
            s.inProgress = 1;
            s.expectedSeq = TransportHeader::incrementSeq(th.getSeq());
            return NO_FRAGMENT;
        }
        stats.increment(RX_FRAGMENTS);
        return it->second.addr;
    }
    if (!s.inProgress) {
        stats.increment(RX_ROUGE_SEG);
        stats.logWarn(false, "fir=0, fin=%d, session not found", th.getFin());
        s.fragment.clear();
        return NO_FRAGMENT;
    }
    if (th.getSeq() != s.expectedSeq) {
        stats.increment(RX_BAD_TH_SEQ_NUM);
        stats.logWarn(false, "fir=0, fin=%d, seqNum not right. Expexted %d, got: %d", th.getFin(),
                      s.expectedSeq, th.getSeq());
        s.inProgress = 0;
        s.fragment.clear();
        return NO_FRAGMENT;
    }
    if (s.fragment.size() + n > MAX_FRAGMENT) {
        stats.increment(RX_ROUGE_SEG);
        stats.logWarn(false, "fragment over %u octets, dropped", static_cast<unsigned>(MAX_FRAGMENT));
        s.inProgress = 0;
        s.fragment.clear();
        return NO_FRAGMENT;
    }
    appendBytes(s.fragment, body, n);
    if (!th.getFin()) {
        s.expectedSeq = TransportHeader::incrementSeq(th.getSeq());
        return NO_FRAGMENT;
    }
    s.inProgress = 0;
    stats.increment(RX_FRAGMENTS);
    return it->second.addr;
}

}  // namespace dnp
