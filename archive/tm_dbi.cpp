#include "archive/tm_dbi.h"

tm_dbi::tm_dbi(tm_queue* core) : core_(core) {}

tm_dbi::~tm_dbi() = default;

bool tm_dbi::is_stopped() {
    tm_rlock l(&lock_);
    return stopped_;
}

void tm_dbi::request_stop() {
    tm_rlock l(&lock_);
    stopped_ = true;
}

void tm_dbi::mark_started() {
    tm_rlock l(&lock_);
    stopped_ = false;
}

void tm_dbi::set_size_signal(tm_sig* signal) {
    size_signal_ = signal;
}

void tm_dbi::set_state_signal(tm_sig* signal) {
    state_signal_ = signal;
}

void tm_dbi::set_aux_signal(tm_sig* signal) {
    aux_signal_ = signal;
}

void tm_db::start(qvCODE::qv_cfg&) {
    mark_started();
}
