#include "archive/tm_dbts.h"

#include "app/tm_registry.h"

namespace {

const tm_registration registration([] { tm_set_archive_factory(tm_make_archive); });

}  // namespace

bool tm_dbits::last_acks_json(const std::string&, std::string&) {
    return false;
}

bool tm_dbiti::last_acks_json(const std::string&, std::string&) {
    return false;
}

tm_dbts::~tm_dbts() {
    request_stop();
}

tm_dbti::~tm_dbti() {
    request_stop();
}

i_archive* tm_make_archive(tm_queue* core, tm_archive_kind kind) {
    if (kind == tm_archive_ti) return new tm_dbti(core);
    return new tm_dbts(core);
}
