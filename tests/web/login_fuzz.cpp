// Any bytes as a login message on "tm_login", and as a line the library
// logs: the message's fields hold no line break, a message without a pair
// asks for nothing, and masking leaves no session id whole.
#include <cstdint>
#include <string>

#include "tests/support/tm_fuzz.h"
#include "web/tm_login.h"
#include "web/tm_ws.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const tm_login_request r = tm_login_parse(text);
    for (const std::string* field : {&r.user, &r.hash}) {
        require(field->find_first_of("\r\n") == std::string::npos);
        require(r.any || field->empty());
    }
    require(r.any || r.client == 0);

    // A session id that the line holds once never survives its masking: what
    // stays of a value is its user, "_" and 6 characters.
    std::string masked = text;
    tm_ws_mask_secrets(masked);
    static const std::string key = "conf_sess=";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1)) {
        const size_t begin = at + key.size();
        size_t end = text.find_first_of("; \t\r\n&\"',", begin);
        if (end == std::string::npos) end = text.size();
        const std::string value = text.substr(begin, end - begin);
        const size_t last = value.rfind('_');
        const bool an_id = last != std::string::npos && value.size() - last - 1 > 6;
        if (an_id && text.find(value) == text.rfind(value)) require(masked.find(value) == std::string::npos);
    }
    return 0;
}
