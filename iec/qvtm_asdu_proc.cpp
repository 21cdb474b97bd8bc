#include "iec/qvtm_asdu.h"

#include "qv/qv_time.h"

namespace qvCODE {

void qvtm_ASDU::on_header() {}

void qvtm_ASDU::on_command(const t_iec_command&, long long) {}

void qvtm_ASDU::on_end_of_init() {}

void qvtm_ASDU::on_interrogation() {}

void qvtm_ASDU::on_counter_interrogation(uint8_t) {}

void qvtm_ASDU::on_clock(long long) {}

qvtm_ASDU_par::in_asdu* qvtm_ASDU::in_entry(uint16_t ca) {
    auto it = par_.in.find(ca);
    return it == par_.in.end() ? nullptr : &it->second;
}

int qvtm_ASDU::build_controlling() {
    return 0;
}

int qvtm_ASDU::build_answers() {
    return 0;
}

int qvtm_ASDU::build_101(uint16_t sent, uint16_t confirmed) {
    pos_ = header_;
    if (!send_queue_.empty()) {
        const t_iec_command c = send_queue_.front();
        send_queue_.pop_front();
        return send_command(c);
    }
    if (!par_.output) return 0;
    spont_.sent = sent;
    spont_.confirmed = confirmed;
    spont_.cause = 3;
    par_.output->take_spontaneous(spont_);
    if (spont_.empty()) return send_data(answers_);
    return send_data(spont_);
}

}  // namespace qvCODE
