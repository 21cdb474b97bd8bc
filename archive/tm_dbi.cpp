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

void tm_dbi::set_disk_free_signal(tm_sig* signal) {
    disk_free_signal_ = signal;
}

void tm_dbi::set_state_signal(tm_sig* signal) {
    state_signal_ = signal;
}

void tm_dbi::set_db_size_signal(tm_sig* signal) {
    db_size_signal_ = signal;
}

void tm_dbi::push(tm_upd_list&) {}

bool tm_dbi::value_at_or_before(tm_sig*, long long, muDS&) {
    return false;
}

bool tm_dbi::value_at_or_after(tm_sig*, long long, muDS&) {
    return false;
}

int tm_dbi::query_series(tm_archive_query&) {
    return 0;
}

void tm_db::start(qvCODE::qv_cfg&) {
    mark_started();
}

std::string tm_db::copy_file(const std::string&, const std::string&, qvCODE::i_backupdb_progress*) {
    return "no archive";
}

void tm_db::list_files(std::list<std::string>&) {}
