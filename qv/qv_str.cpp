#include "qv/qv_str.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qv/qv_ptr.h"

namespace qvCODE {

// ---- Formatting -------------------------------------------------------------

char* qv_FormatBufV(char* buf, size_t size, const char* format, va_list args) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    if (size < 2 || !format) return buf;
    if (vsnprintf(buf, size - 1, format, args) < 0) buf[0] = 0;
    return buf;
}

char* qv_FormatBuf(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qv_FormatBufV(buf, size, format, args);
    va_end(args);
    return buf;
}

std::string& qv_FormatToString(std::string& out, char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qv_FormatBufV(buf, size, format, args);
    va_end(args);
    if (buf && size > 0)
        out = buf;
    else
        out.clear();
    return out;
}

std::string& qv_FormatV(std::string& out, size_t size, const char* format, va_list args) {
    if (size == 0) {
        out.clear();
        return out;
    }
    qv_buff<char> buf(static_cast<int>(size + 1));
    qv_FormatBufV(buf.data, size, format, args);
    out = buf.data;
    return out;
}

std::string& qv_Format(std::string& out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    qv_FormatV(out, size, format, args);
    va_end(args);
    return out;
}

std::string& qv_FormatShort(std::string& out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    try {
        char buf[256];
        qv_FormatBufV(buf, sizeof buf - 1, format, args);
        out = buf;
    } catch (...) {
        out = "!!! FORMAT ERROR !!!";
    }
    va_end(args);
    return out;
}

// ---- Numbers ----------------------------------------------------------------

std::string qv_IntToString(int value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%d", value);
    return buf;
}

std::string qv_UIntToString(unsigned value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%u", value);
    return buf;
}

std::string qv_Int64ToString(long long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%lld", value);
    return buf;
}

std::string qv_UInt64ToString(unsigned long long value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llu", value);
    return buf;
}

namespace {

// Large enough for "%.10f" of the largest double (309 digits + 11).
constexpr size_t double_text_size = 400;

size_t separator_pos(const std::string& text) {
    return text.find_first_of(".,");
}

}  // namespace

std::string& qv_StripZeros(std::string& text) {
    if (separator_pos(text) == std::string::npos) return text;
    size_t end = text.find_last_not_of('0');
    text.erase(end == std::string::npos ? 0 : end + 1);
    end = text.find_last_not_of(".,");
    text.erase(end == std::string::npos ? 0 : end + 1);
    return text;
}

std::string qv_DoubleToString(double value) {
    char buf[double_text_size];
    std::snprintf(buf, sizeof buf, "%f", value);
    std::string text(buf);
    return qv_StripZeros(text);
}

std::string qv_DoubleToText(double value, int keep) {
    std::string text;
    qv_Format(text, double_text_size, "%.10f", value);
    size_t sep = separator_pos(text);
    if (sep == std::string::npos) return text;
    size_t last = text.find_last_of("123456789");
    if (last != std::string::npos && last > sep) {
        text.erase(last + 1);
    } else {
        size_t cut = sep + static_cast<size_t>(keep > 0 ? keep : 0);
        if (cut < text.size()) text.erase(cut);
    }
    return text;
}

// ---- Splitting and extracting -----------------------------------------------

void qv_SplitAny(const std::string& text, std::list<std::string>& out, const char* delimiters) {
    const char* delims = delimiters ? delimiters : "";
    size_t pos = text.find_first_not_of(delims);
    while (pos != std::string::npos) {
        size_t end = text.find_first_of(delims, pos);
        if (end == std::string::npos) {
            out.push_back(text.substr(pos));
            break;
        }
        out.push_back(text.substr(pos, end - pos));
        pos = text.find_first_not_of(delims, end);
    }
}

void qv_SplitStr(const std::string& text, std::list<std::string>& out, const std::string& separator,
                 bool keep_empty) {
    if (text.empty()) {
        if (keep_empty) out.emplace_back();
        return;
    }
    if (separator.empty()) {
        out.push_back(text);
        return;
    }
    size_t pos = 0;
    for (;;) {
        size_t end = text.find(separator, pos);
        size_t stop = end == std::string::npos ? text.size() : end;
        if (stop > pos || keep_empty) out.push_back(text.substr(pos, stop - pos));
        if (end == std::string::npos) break;
        pos = end + separator.size();
    }
}

namespace {

bool inside(const std::string& text, int pos) {
    return pos >= 0 && static_cast<size_t>(pos) < text.size();
}
bool inside_or_end(const std::string& text, int pos) {
    return pos >= 0 && static_cast<size_t>(pos) <= text.size();
}

}  // namespace

std::string& qv_NextToken(std::string& out, const std::string& text, int& pos, char delimiter, bool to_end) {
    out.clear();
    if (!inside(text, pos)) return out;
    size_t start = static_cast<size_t>(pos);
    size_t end = text.find(delimiter, start);
    if (end != std::string::npos) {
        out.assign(text, start, end - start);
        pos = static_cast<int>(end + 1);
    } else if (to_end) {
        out.assign(text, start, std::string::npos);
        pos = static_cast<int>(text.size());
    }
    return out;
}

void qv_ExtractBetween(std::string& out, const std::string& text, int& pos, const std::string& begin,
                       const std::string& end) {
    out.clear();
    if (!inside_or_end(text, pos)) {
        pos = -1;
        return;
    }
    size_t b = text.find(begin, static_cast<size_t>(pos));
    if (b == std::string::npos) {
        pos = -1;
        return;
    }
    size_t from = b + begin.size();
    size_t e = text.find(end, from);
    if (e == std::string::npos) {
        pos = -1;
        return;
    }
    out.assign(text, from, e - from);
    pos = static_cast<int>(e + end.size());
}

void qv_CutBetween(std::string& text, int& pos, const std::string& begin, const std::string& end,
                   bool cut_to_end) {
    if (!inside_or_end(text, pos)) {
        pos = -1;
        return;
    }
    size_t b = text.find(begin, static_cast<size_t>(pos));
    pos = -1;
    if (b == std::string::npos) return;
    size_t e = text.find(end, b + begin.size());
    if (e != std::string::npos) {
        text.erase(b, e + end.size() - b);
        pos = static_cast<int>(b);
    } else if (cut_to_end) {
        text.erase(b);
    }
}

// ---- Trimming and case --------------------------------------------------------

std::string& qv_TrimLeftChar(std::string& text, char c) {
    size_t first = text.find_first_not_of(c);
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

std::string& qv_TrimRightChar(std::string& text, char c) {
    size_t last = text.find_last_not_of(c);
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::string& qv_TrimLeftSet(std::string& text, const char* set) {
    size_t first = text.find_first_not_of(set ? set : "");
    text.erase(0, first == std::string::npos ? text.size() : first);
    return text;
}

std::string& qv_TrimRightSet(std::string& text, const char* set) {
    size_t last = text.find_last_not_of(set ? set : "");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

std::string qv_ToLower(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string qv_ToUpper(const std::string& text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// ---- Replacing ----------------------------------------------------------------

std::string& qv_ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement) {
    if (pattern.empty()) return text;
    size_t pos = 0;
    while ((pos = text.find(pattern, pos)) != std::string::npos) {
        text.replace(pos, pattern.size(), replacement);
        pos += replacement.size();
    }
    return text;
}

std::string& qv_ReplaceNext(std::string& text, const std::string& pattern, const std::string& replacement,
                            int& pos) {
    if (pattern.empty() || !inside_or_end(text, pos)) {
        pos = -1;
        return text;
    }
    size_t at = text.find(pattern, static_cast<size_t>(pos));
    if (at == std::string::npos) {
        pos = -1;
        return text;
    }
    text.replace(at, pattern.size(), replacement);
    pos = static_cast<int>(at + replacement.size());
    return text;
}

std::string& qv_ReplaceChars(std::string& text, const char* set, char c) {
    if (!set || !*set) return text;
    size_t n = std::strlen(set);
    for (char& ch : text) {
        if (std::memchr(set, ch, n)) ch = c;
    }
    return text;
}

int qv_ReplacePairsV(std::string& text, int start, va_list pairs) {
    size_t from = start > 0 ? static_cast<size_t>(start) : 0;
    for (;;) {
        const char* name = va_arg(pairs, const char*);
        if (!name) return 0;
        const char* value = va_arg(pairs, const char*);
        if (!value) return 1;
        if (!*name) continue;
        size_t at = text.find(name, from);
        if (at != std::string::npos) text.replace(at, std::strlen(name), value);
    }
}

int qv_ReplacePairs(std::string& text, int start, ...) {
    va_list pairs;
    va_start(pairs, start);
    int result = qv_ReplacePairsV(text, start, pairs);
    va_end(pairs);
    return result;
}

namespace {

std::string doubled(const std::string& text, char c) {
    std::string out;
    out.reserve(text.size() + 8);
    for (char ch : text) {
        out += ch;
        if (ch == c) out += ch;
    }
    return out;
}

}  // namespace

std::string qv_EscapePercent(const std::string& text) {
    return doubled(text, '%');
}
std::string qv_EscapeBackslash(const std::string& text) {
    return doubled(text, '\\');
}

std::string& qv_JsonEscape(std::string& out, const std::string& text) {
    std::string r;
    r.reserve(text.size() + 8);
    for (char ch : text) {
        switch (ch) {
            case '\\':
                r += "\\\\";
                break;
            case '\b':
                r += "\\b";
                break;
            case '\f':
                r += "\\f";
                break;
            case '\n':
                r += "\\n";
                break;
            case '\r':
                r += "\\r";
                break;
            case '\t':
                r += "\\t";
                break;
            case '"':
                r += "\\\"";
                break;
            default:
                // A raw control character makes the whole text invalid JSON for
                // the browser, so the rest of them go out as \u escapes.
                if (static_cast<unsigned char>(ch) < 0x20) {
                    char esc[8];
                    std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(ch));
                    r += esc;
                } else {
                    r += ch;
                }
        }
    }
    out = std::move(r);
    return out;
}

int qv_CountOccurrences(const std::string& text, const std::string& pattern) {
    if (pattern.empty()) return 0;
    int count = 0;
    for (size_t pos = text.find(pattern); pos != std::string::npos; pos = text.find(pattern, pos)) {
        ++count;
        pos += pattern.size();
    }
    return count;
}

// ---- Owned C strings ----------------------------------------------------------

void qv_CStrFree(char*& p) {
    delete[] p;
    p = nullptr;
}

char* qv_CStrAssign(char*& p, const char* data, size_t length) {
    // The copy is made before the old string goes, since data may point into it.
    char* fresh = nullptr;
    if (length > 0 && data) {
        fresh = new char[length + 1];
        std::memcpy(fresh, data, length);
        fresh[length] = 0;
    }
    delete[] p;
    p = fresh;
    return p;
}

// ---- Encodings ----------------------------------------------------------------

namespace {

// Code points of windows-1251 bytes 0x80-0xBF (0 = unassigned); 0xC0-0xFF are
// U+0410-U+044F in order.
const uint16_t cp1251_high[64] = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8
};

uint32_t cp1251_code_point(unsigned char b) {
    if (b < 0x80) return b;
    if (b >= 0xC0) return 0x0410 + (b - 0xC0);
    return cp1251_high[b - 0x80];
}

// The windows-1251 byte of a code point, or -1 when the code page has none.
int cp1251_byte(uint32_t cp) {
    if (cp < 0x80) return static_cast<int>(cp);
    if (cp >= 0x0410 && cp <= 0x044F) return static_cast<int>(cp - 0x0410 + 0xC0);
    for (int i = 0; i < 64; ++i) {
        if (cp1251_high[i] == cp && cp != 0) return 0x80 + i;
    }
    return -1;
}

// Appends windows-1251 bytes as UTF-8; the unassigned 0x98 gives nothing.
void append_cp1251(std::string& out, const unsigned char* p, size_t n) {
    char enc[4];
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = cp1251_code_point(p[i]);
        if (cp == 0 && p[i] != 0) continue;
        out.append(enc, static_cast<size_t>(qv_Utf8Encode(cp, enc)));
    }
}

bool is_cont(unsigned char b) {
    return (b & 0xC0) == 0x80;
}

// Length (1-4) of the well-formed UTF-8 sequence at p within n bytes (RFC 3629:
// no overlong forms, no surrogates, nothing above U+10FFFF), its code point in
// cp; 0 when no well-formed sequence starts there.
int utf8_decode(const unsigned char* p, size_t n, uint32_t& cp) {
    if (n == 0) return 0;
    unsigned char b = p[0];
    if (b < 0x80) {
        cp = b;
        return 1;
    }
    int len;
    uint32_t min;
    if (b >= 0xC2 && b <= 0xDF) {
        len = 2;
        min = 0x80;
        cp = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
        len = 3;
        min = 0x800;
        cp = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        len = 4;
        min = 0x10000;
        cp = b & 0x07;
    } else {
        return 0;
    }
    if (n < static_cast<size_t>(len)) return 0;
    for (int i = 1; i < len; ++i) {
        if (!is_cont(p[i])) return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool allowed_single(unsigned char b) {
    return b == 9 || b == 10 || b == 13 || (b >= 32 && b < 128);
}

bool utf8_check(const unsigned char* p, size_t n) {
    size_t i = 0;
    uint32_t cp;
    while (i < n) {
        if (p[i] < 0x80) {
            if (!allowed_single(p[i])) return false;
            ++i;
            continue;
        }
        int len = utf8_decode(p + i, n - i, cp);
        if (len == 0) return false;
        i += static_cast<size_t>(len);
    }
    return true;
}

// Sequence length announced by a lead byte, 0 for a byte that cannot lead.
int lead_length(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xC0 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF7) return 4;
    return 0;
}

void utf8_repair(const unsigned char* p, size_t n, std::string& out) {
    size_t i = 0;
    uint32_t cp;
    while (i < n) {
        size_t good = i;
        int len;
        while (good < n && (len = utf8_decode(p + good, n - good, cp)) > 0) good += static_cast<size_t>(len);
        out.append(reinterpret_cast<const char*>(p + i), good - i);
        size_t bad = good;
        while (bad < n && utf8_decode(p + bad, n - bad, cp) == 0) ++bad;
        append_cp1251(out, p + good, bad - good);
        i = bad;
    }
}

}  // namespace

int qv_Cp1251ToUtf8(const char* text, char* out, int size) {
    if (!out || size <= 0) return 0;
    int n = 0;
    if (text) {
        int budget = size - 3;
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p && budget > 0; ++p) {
            uint32_t cp = cp1251_code_point(*p);
            if (cp == 0) continue;
            int len = qv_Utf8Encode(cp, out + n);
            n += len;
            budget -= len;
        }
    }
    out[n] = 0;
    return n;
}

int qv_Utf8ToCp1251(const char* text, char* out) {
    if (!out) return 0;
    int n = 0;
    if (text) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
        size_t left = std::strlen(text);
        uint32_t cp;
        while (left > 0) {
            int len = utf8_decode(p, left, cp);
            if (len == 0) {
                len = 1;
            } else {
                int b = cp1251_byte(cp);
                if (b >= 0) out[n++] = static_cast<char>(b);
            }
            p += len;
            left -= static_cast<size_t>(len);
        }
    }
    out[n] = 0;
    return n;
}

int qv_Utf8Length(const char* text) {
    if (!text) return -1;
    int count = 0;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int len = lead_length(*p);
        if (len == 0) return -1;
        ++count;
        ++p;
        for (int i = 1; i < len && *p; ++i) ++p;
    }
    return count;
}

bool qv_Utf8Check(const char* text) {
    if (!text) return false;
    return utf8_check(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
}

bool qv_IsUtf8(const std::string& text) {
    return utf8_check(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

const char* qv_Utf8FindBad(const char* text) {
    if (!text) return nullptr;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        int len = lead_length(*p);
        if (len == 0) return reinterpret_cast<const char*>(p + 1);
        for (int i = 1; i < len; ++i) {
            if (!is_cont(p[i])) return reinterpret_cast<const char*>(p + 1);
        }
        p += len;
    }
    return reinterpret_cast<const char*>(p);
}

void qv_Utf8Repair(const char* text, std::string& out) {
    if (!text) return;
    utf8_repair(reinterpret_cast<const unsigned char*>(text), std::strlen(text), out);
}

void qv_Utf8Repair(const std::string& text, std::string& out) {
    utf8_repair(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
}

std::string qv_SerialParamsText(int baud, int data_bits, int parity, int stop_bits) {
    static const char* const parities[] = {"N", "O", "E", "M", "S"};
    static const char* const stops[] = {"1", "1.5", "2"};
    const char* p = static_cast<unsigned>(parity) < 5 ? parities[parity] : "-";
    const char* s = static_cast<unsigned>(stop_bits) < 3 ? stops[stop_bits] : "-";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d %d%s%s", baud, data_bits, p, s);
    return buf;
}

int qv_Utf8Encode(uint32_t cp, char* out) {
    if (cp < 0x80) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
}

}  // namespace qvCODE
