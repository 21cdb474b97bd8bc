#include "modbus/qvtm_ascii_number.h"

#include <cstdlib>
#include <cstring>

namespace qvCODE {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

const char* digits(const char* p, const char* end) {
    while (p < end && is_digit(*p)) ++p;
    return p;
}

}  // namespace

const char* qvtm_ascii_number(const char* text, const char* end, double& value) {
    value = 0.0;
    const char* start = text;
    while (start < end && is_blank(*start)) ++start;
    const char* p = start;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    const char* int_end = digits(p, end);
    bool any = int_end > p;
    p = int_end;
    if (p < end && *p == '.') {
        const char* frac_end = digits(p + 1, end);
        any = any || frac_end > p + 1;
        p = frac_end;
    }
    if (!any) return text;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        if (q < end && (*q == '+' || *q == '-')) ++q;
        const char* exp_end = digits(q, end);
        if (exp_end > q) p = exp_end;
    }
    // The text lies in a peer's answer: the number is read from a copy of
    // its own characters, never past them.
    char copy[64];
    const size_t n = static_cast<size_t>(p - start);
    if (n >= sizeof copy) return text;
    std::memcpy(copy, start, n);
    copy[n] = 0;
    value = std::strtod(copy, nullptr);
    return p;
}

}  // namespace qvCODE
