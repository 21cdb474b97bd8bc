// Any bytes as users.xml: the reader never throws, every user it keeps is
// filed under its own name, and every right granted is a positive number.
#include <cstdint>
#include <string>

#include "qv/qv_xml.h"
#include "tests/support/tm_fuzz.h"
#include "web/tm_users.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    tm_user_map users;
    tm_xml_users reader(users);
    qvCODE::qv_inixml xml(text, 0, false);
    if (xml.parse("MAIN", &reader)) reader.grant_rights();
    for (const auto& u : users) {
        require(u.second && u.second->n == u.first);
        for (int r : u.second->rights) require(r >= 1);
    }
    return 0;
}
