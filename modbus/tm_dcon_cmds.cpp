#include "modbus/tm_dcon_cmds.h"

#include <algorithm>
#include <cstring>

#include "qv/qv_crc.h"

namespace {

std::string hex2(int value) {
    char text[2];
    qvCODE::qv_HexByte(text, static_cast<uint8_t>(value));
    return std::string(text, 2);
}

// Copies text with its zero byte, leaving room for reserve more characters.
void put_text(char* out, const std::string& text, int reserve) {
    const size_t n = std::min(text.size(), static_cast<size_t>(t_dcon_cmds::text_size - 1 - reserve));
    std::memcpy(out, text.data(), n);
    out[n] = 0;
}

}  // namespace

char dcon_hex_digit(unsigned value) {
    return "0123456789ABCDEF"[value & 0xF];
}

void dcon_put_checksum(char* text, int at) {
    uint8_t sum = 0;
    const uint8_t* first = reinterpret_cast<const uint8_t*>(text);
    if (at > 0) qvCODE::qv_Sum8(&sum, first, first + at - 1);
    qvCODE::qv_HexByte(text + at, sum);
    text[at + 2] = 0;
}

uint32_t dcon_hex_value(const char* text) {
    uint32_t v = 0;
    for (const char* p = text;; ++p) {
        unsigned d;
        if (*p >= '0' && *p <= '9')
            d = static_cast<unsigned>(*p - '0');
        else if (*p >= 'A' && *p <= 'F')
            d = static_cast<unsigned>(*p - 'A' + 10);
        else if (*p >= 'a' && *p <= 'f')
            d = static_cast<unsigned>(*p - 'a' + 10);
        else
            return v;
        v = v << 4 | d;
    }
}

int dcon_end_command(char* text, int len, bool checksum, bool cr) {
    if (cr) {
        if (checksum) {
            dcon_put_checksum(text, len);
            len += 2;
        }
        text[len++] = '\r';
    }
    text[len] = 0;
    return len;
}

int dcon_put_data(char* out, uint32_t value, int digits) {
    if (digits < 2) {
        out[0] = dcon_hex_digit(value);
        return 1;
    }
    const int bytes = std::min(digits / 2, 4);
    for (int i = 0; i < bytes; ++i) {
        const int shift = 8 * (bytes - 1 - i);
        qvCODE::qv_HexByte(out + 2 * i, static_cast<uint8_t>(value >> shift));
    }
    return 2 * bytes;
}

// ---- t_dcon_cmds ----

t_dcon_cmds::t_dcon_cmds() : digits(0), checksum(0), cr(0) {
    for (char* t : {ack, ok, err, read, name, scratch}) t[0] = 0;
    aa[0] = bb[0] = 0;
}

t_dcon_cmds::~t_dcon_cmds() = default;

void t_dcon_cmds::build(int address, int answer_address, int, int, bool with_checksum, bool with_cr) {
    checksum = with_checksum ? 1 : 0;
    cr = with_cr ? 1 : 0;
    const std::string a = hex2(address);
    const std::string b = hex2(answer_address);
    std::memcpy(aa, a.c_str(), 3);
    std::memcpy(bb, b.c_str(), 3);
    make_expected(ack, ">");
    make_expected(ok, "!" + std::string(bb));
    make_expected(err, "?" + std::string(bb));
    make_request(read, "@" + std::string(aa));
    make_request(name, "$" + std::string(aa) + "M");
    scratch[0] = 0;
    digits = 0;
}

void t_dcon_cmds::make_request(char* text, const std::string& body) const {
    // The checksum and the CR follow.
    put_text(text, body, 3);
    dcon_end_command(text, static_cast<int>(std::strlen(text)), checksum != 0, cr != 0);
}

void t_dcon_cmds::make_expected(char* text, const std::string& body) const {
    put_text(text, body, 2);
    if (checksum) dcon_put_checksum(text, static_cast<int>(std::strlen(text)));
}

void t_dcon_cmds::make_scratch(const char* tmpl) {
    const size_t n = std::min(std::strlen(tmpl), static_cast<size_t>(16));
    std::memcpy(scratch, tmpl, n);
    scratch[n] = 0;
    if (n >= 3) {
        scratch[1] = aa[0];
        scratch[2] = aa[1];
    }
    dcon_end_command(scratch, static_cast<int>(n), checksum != 0, cr != 0);
}

// ---- the kinds ----

void t_dcon_cmds_ts::build(int address, int answer_address, int wdt, int count, bool with_checksum,
                           bool with_cr) {
    t_dcon_cmds::build(address, answer_address, wdt, count, with_checksum, with_cr);
    digits = static_cast<unsigned char>(2 * std::max(1, count / 8));
}

void t_dcon_cmds_ti::build(int address, int answer_address, int wdt, int count, bool with_checksum,
                           bool with_cr) {
    t_dcon_cmds::build(address, answer_address, wdt, count, with_checksum, with_cr);
    make_request(read, "#" + std::string(aa));
}

void t_dcon_cmds_tu::build(int address, int answer_address, int wdt, int count, bool with_checksum,
                           bool with_cr) {
    t_dcon_cmds::build(address, answer_address, wdt, count, with_checksum, with_cr);
    digits = static_cast<unsigned char>(count < 8 ? 1 : 2 * (count / 8));
    const std::string a = "~" + std::string(aa);
    const std::string tt = hex2(wdt);
    make_request(status, a + "0");
    make_request(reset_status, a + "1");
    make_request(wdt_set, a + "31" + tt);
    make_request(wdt_read, a + "2");
    make_expected(wdt_expected, "!" + std::string(bb) + "1" + tt);
    make_request(host_ok, "~**");
    make_request(safe_set, a + "5S");
    make_request(safe_read, a + "4S");
    make_request(power_set, a + "5P");
    make_request(power_read, a + "4P");
    prepare_power(0);
    prepare_write(0);
}

void t_dcon_cmds_tu::output_write(char* text, uint32_t value) const {
    char* p = text;
    *p++ = '@';
    *p++ = aa[0];
    *p++ = aa[1];
    p += dcon_put_data(p, value, digits);
    dcon_end_command(text, static_cast<int>(p - text), checksum != 0, cr != 0);
}

void t_dcon_cmds_tu::prepare_power(uint32_t value) {
    output_write(power_write, value);
    // Modules below 16 outputs answer the power-on and safe values as the
    // byte of the outputs followed by "00".
    char* p = power_expected;
    *p++ = '!';
    *p++ = bb[0];
    *p++ = bb[1];
    if (digits < 4) {
        qvCODE::qv_HexByte(p, static_cast<uint8_t>(value));
        p[2] = p[3] = '0';
        p += 4;
    } else {
        p += dcon_put_data(p, value, digits);
    }
    *p = 0;
    if (checksum) dcon_put_checksum(power_expected, static_cast<int>(p - power_expected));
}

void t_dcon_cmds_tu::prepare_write(uint32_t value) {
    output_write(write, value);
}
