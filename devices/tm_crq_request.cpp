#include "devices/tm_crq_request.h"

#include <cctype>

#include "qv/qv_time.h"

namespace {

constexpr long long k_number_cap = 999999999999LL;

// One field as scanf's "%<width>hu" reads it at pos: blanks skipped, then
// within width characters an optional sign and at least one digit; the
// value wraps as an unsigned short, as that conversion stores it. False
// (pos unchanged) when no digit is there.
bool read_field(const std::string& text, size_t& pos, int width, unsigned& value) {
    size_t at = pos;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    const size_t end = width > 0 && text.size() - at > static_cast<size_t>(width) ? at + width : text.size();
    bool negative = false;
    if (at < end && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
    unsigned v = 0;
    size_t digits = 0;
    for (; at < end && std::isdigit(static_cast<unsigned char>(text[at])); ++at, ++digits)
        v = (v * 10 + static_cast<unsigned>(text[at] - '0')) & 0xFFFFu;
    if (digits == 0) return false;
    value = negative ? (0x10000u - v) & 0xFFFFu : v;
    pos = at;
    return true;
}

}  // namespace

const char* const tm_crq_interval_names[6] = {"-", "short", "main", "day", "month", "year"};

int tm_crq_interval_code(const std::string& name) {
    for (int code = 0; code < 6; ++code) {
        if (name == tm_crq_interval_names[code]) return code;
    }
    return 0;
}

std::map<std::string, std::string> tm_crq_params(const std::string& query) {
    std::map<std::string, std::string> out;
    size_t at = 0;
    while (at <= query.size()) {
        size_t end = query.find('&', at);
        if (end == std::string::npos) end = query.size();
        const size_t eq = query.find('=', at);
        if (eq == std::string::npos || eq >= end || eq == at) break;
        out.emplace(query.substr(at, eq - at), query.substr(eq + 1, end - eq - 1));
        at = end + 1;
    }
    return out;
}

const std::string& tm_crq_param(const std::map<std::string, std::string>& params, const char* name) {
    static const std::string none;
    const auto it = params.find(name);
    return it == params.end() ? none : it->second;
}

long long tm_crq_time(const std::string& text, int zone_west) {
    static const int widths[6] = {4, 2, 2, 2, 2, 2};
    unsigned parts[6];
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        if (!read_field(text, pos, widths[i], parts[i])) return 0;
    }
    unsigned ms = 0;
    if (pos < text.size() && text[pos] == '.') {
        ++pos;
        if (!read_field(text, pos, 3, ms)) ms = 0;
    }
    const long long utc = qvCODE::qv_DateFromPartsUtc(static_cast<int>(parts[0]), static_cast<int>(parts[1]),
                                                      static_cast<int>(parts[2]), static_cast<int>(parts[3]),
                                                      static_cast<int>(parts[4]), static_cast<int>(parts[5]),
                                                      static_cast<int>(ms));
    return utc + static_cast<long long>(zone_west) * 1000;
}

uint16_t tm_crq_tariff_mask(const std::string& text) {
    if (text == "all") return static_cast<uint16_t>(0x3F << tm_crq_tariff_shift);
    uint16_t mask = 0;
    size_t pos = 0;
    for (int i = 0; i < 6; ++i) {
        unsigned n = 0;
        if (!read_field(text, pos, 0, n)) break;
        if (n <= 5) mask = static_cast<uint16_t>(mask | 1u << (tm_crq_tariff_shift + n));
        if (pos >= text.size() || text[pos] != ',') break;
        ++pos;
    }
    return mask;
}

long long tm_crq_number(const std::string& text, long long def) {
    if (text.empty()) return def;
    size_t at = 0;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') negative = text[at++] == '-';
    long long v = 0;
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        v = v * 10 + (text[at] - '0');
        if (v > k_number_cap) v = k_number_cap;
    }
    return negative ? -v : v;
}
