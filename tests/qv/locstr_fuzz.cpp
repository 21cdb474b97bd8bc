// Any bytes as a key=value catalogue: keys never hold a line break nor begin
// with "#" or a backslash, a text from a pair line is valid UTF-8 or the
// marker text, and lookups find what was stored.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "qv/qv_locstr.h"
#include "qv/qv_str.h"
#include "tests/support/tm_fuzz.h"

using namespace qvCODE;
using tm_fuzz::require;

namespace {

// Keeps the pairs as the parser reports them, next to the filled catalogue.
struct checking_parser : t_par_parser {
    explicit checking_parser(qv_locstr* target) : t_par_parser(target) {}
    void on_pair() override {
        require(key.find_first_of("\r\n") == std::string::npos);
        require(key.empty() || (key[0] != '#' && key[0] != '\\'));
        require(qv_IsUtf8(value) || value == key + " not UTF-8");
        t_par_parser::on_pair();
    }
    void on_continuation() override {
        require(!line.empty() && line[0] == '\n');
        require(line.find_first_of("\r", 0) == std::string::npos && line.find('\n', 1) == std::string::npos);
        t_par_parser::on_continuation();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    qv_locstr catalogue;
    checking_parser parser(&catalogue);
    parser.parse(text);
    for (const auto& e : catalogue.entries()) {
        require(&tm_catalog_text(catalogue, e.first.c_str()) == &e.second ||
                e.first.find('\0') != std::string::npos);
    }
    return 0;
}
