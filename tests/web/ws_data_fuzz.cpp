// Any bytes as what a web client sends on its data connection: the parser
// hands on nothing longer than its limits, keeps only an end of the input,
// and, cut in two anywhere, hands on what the whole input gives unless
// either part is a JSON error.
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tests/support/tm_fuzz.h"
#include "web/tm_ws_data.h"

using tm_fuzz::require;

namespace {

class recorder : public i_ws_data_requests {
public:
    void ready() override { calls.push_back("OK"); }
    void acknowledge(const std::string& text) override {
        require(text.size() <= 1024);
        calls.push_back("cvit " + text);
    }
    void subscribe(const std::set<std::string>& names) override {
        std::string line = "VRs";
        for (const std::string& n : names) {
            require(n.size() <= 1024);
            line += "," + n;
        }
        calls.push_back(line);
    }
    void set_values(const std::string& cmd, const std::vector<tm_ws_set_element>& elements,
                    long long) override {
        require(cmd.size() <= 1024);
        std::string line = "set " + cmd;
        for (const tm_ws_set_element& e : elements) {
            require(e.name.size() <= 1024 && e.value.size() <= 1024 && e.flags.size() <= 1024);
            line += "|" + e.name + "|" + e.value + "|" + e.flags;
        }
        calls.push_back(line);
    }
    void set_end() override { calls.push_back("end"); }

    std::vector<std::string> calls;
};

// Parses text as the steps of a connection would, until nothing complete
// is left; false on a JSON error.
bool parse_all(std::string& text, qvCODE::qv_json_read& json, recorder& r) {
    for (int pass = 0; pass < 1000; ++pass) {
        const std::string before = text;
        std::string error;
        const tm_ws_parse_result result = tm_ws_parse_data_input(text, json, r, error);
        if (result == tm_ws_parse_result::error) return false;
        // What stays is an end of what was there.
        require(text.size() <= before.size());
        require(before.compare(before.size() - text.size(), text.size(), text) == 0);
        if (result == tm_ws_parse_result::done) return true;
    }
    require(false);
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);
    qvCODE::qv_json_read json(nullptr, 50, 1024);

    recorder whole;
    std::string text = input;
    const bool whole_ok = parse_all(text, json, whole);

    const size_t cut = size ? data[0] % (size + 1) : 0;
    recorder parts;
    std::string first = input.substr(0, cut);
    bool parts_ok = parse_all(first, json, parts);
    if (parts_ok) {
        first += input.substr(cut);
        parts_ok = parse_all(first, json, parts);
    }
    if (whole_ok && parts_ok) {
        require(parts.calls == whole.calls);
        require(first == text);
    }
    return 0;
}
