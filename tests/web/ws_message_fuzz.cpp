// Any bytes as a data connection's message and as its answer: the message
// services walk it without reading past its end, and the answer goes out
// in frames of at most 4080 bytes that join to what was answered, none of
// them cut inside a character of a UTF-8 answer.
#include <cstdint>
#include <memory>
#include <string>

#include "qv/qv_str.h"
#include "tests/support/tm_fuzz.h"
#include "web/tm_ws_protocol.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 17) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    tm_ws_protocol c(nullptr, "fuzz :");
    c.work.text = text;
    for (int i = 0; c.pos < text.size() && i < 100000; ++i) {
        const size_t before = c.pos;
        if (i % 2) {
            c.next_int();
        } else {
            std::string field;
            c.next_field(c.find(static_cast<char>(text[c.pos] % 4 ? '#' : '$')), field);
            require(field.size() <= text.size() - before);
        }
        require(c.pos <= text.size());
        if (c.pos == before) break;
    }

    c.answer(text);
    std::string joined;
    const bool utf8 = qvCODE::qv_IsUtf8(text);
    for (size_t remaining = 1, n = 0; remaining > 0 && n < 1000; ++n) {
        std::string chunk;
        c.take_chunk(chunk, remaining);
        require(chunk.size() <= 4080);
        if (chunk.empty()) break;
        if (utf8 && remaining) require((static_cast<unsigned char>(c.output.text[0]) & 0xC0) != 0x80);
        joined += chunk;
    }
    require(joined.compare(joined.find('#') + 1, std::string::npos, text) == 0);
    return 0;
}
