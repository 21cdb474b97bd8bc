#include "archive/tm_dbts.h"

#include "app/tm_registry.h"

namespace {

const tm_registration registration([] { tm_set_archive_factory(tm_make_archive); });

}  // namespace

tm_dbits::tm_dbits(tm_dbts* archive) : tm_db_list(archive) {}

bool tm_dbits::last_acks_json(const std::string&, std::string&) {
    return false;
}

tm_dbiti::tm_dbiti(tm_dbti* archive) : tm_db_list(archive) {}

bool tm_dbiti::last_acks_json(const std::string&, std::string&) {
    return false;
}

tm_dbts::tm_dbts(tm_queue* core) : tm_db(core, 0, 5), query_view(this) {}

tm_dbts::~tm_dbts() {
    stop_and_wait();
}

void tm_dbts::start(qvCODE::qv_cfg&) {
    tm_rlock l(&lock_);
    stopped_ = false;
}

void tm_dbts::push(tm_upd_list&) {}

int tm_dbts::migrate(qvCODE::qvdb_base_sqlite&, int, const std::string&) {
    return 0;
}

void tm_dbts::sync_signals() {
    sync_signal_table();
}

void tm_dbts::list_archived(std::set<std::string>& out) {
    list_in_folder(prefix_ + "*arh.sqlite", out);
}

void tm_dbts::write_pending() {
    keep_alive();
}

tm_dbti::tm_dbti(tm_queue* core) : tm_db(core, 1, 6), query_view(this) {}

tm_dbti::~tm_dbti() {
    stop_and_wait();
}

void tm_dbti::start(qvCODE::qv_cfg&) {
    tm_rlock l(&lock_);
    stopped_ = false;
}

void tm_dbti::push(tm_upd_list&) {}

int tm_dbti::migrate(qvCODE::qvdb_base_sqlite&, int, const std::string&) {
    return 0;
}

void tm_dbti::sync_signals() {
    sync_signal_table();
}

void tm_dbti::list_archived(std::set<std::string>& out) {
    list_in_folder(prefix_ + "*arh.sqlite", out);
    list_in_folder(prefix_ + "*arh_long.sqlite", out);
}

void tm_dbti::write_pending() {
    keep_alive();
}

i_archive* tm_make_archive(tm_queue* core, tm_archive_kind kind) {
    if (kind == tm_archive_ti) return new tm_dbti(core);
    return new tm_dbts(core);
}
