// The body of the Modbus answer fuzz harnesses: a client engine of one
// framing polls requests of every decoder (and sends a few commands) while
// the input plays the device. Input: one byte of settings (byte orders,
// listen mode), then blocks of a length byte and that many bytes, each put
// on the line before one pass (what does not fit the input area is read in
// later passes); a length of 0 is a silent wait. Every frame the engine
// sends must be well formed, and a few silent waits must always leave room
// for input: the engine never stalls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "qv/qv_crc.h"
#include "qv/qv_log.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_fuzz.h"

namespace mb_fuzz {

using tm_fuzz::require;

using mb_test::framing;

inline void check_frame(framing f, const std::vector<uint8_t>& s) {
    if (s.empty()) return;
    if (f == framing::rtu) {
        require(s.size() >= 4);
        const uint16_t crc = qvCODE::qv_Crc16Modbus(s.data(), static_cast<int>(s.size()) - 2);
        require(s[s.size() - 2] == (crc >> 8) && s[s.size() - 1] == (crc & 0xFF));
    } else if (f == framing::tcp) {
        require(s.size() >= 8 && s[2] == 0 && s[3] == 0);
        require((s[4] << 8 | s[5]) == static_cast<int>(s.size()) - 6);
    } else {
        require(s.size() >= 5 && s[0] == ':' && s[s.size() - 2] == '\r' && s[s.size() - 1] == '\n');
    }
}

// The record of a harness's engine: unit 17, a log that writes nowhere
// with the selection log_dd, and the byte orders and "mbc4" of the settings
// byte (bit 0 "mbb2", bits 1-2 "mbb4", bit 3 "mbc4").
inline tm_mb_params params(uint8_t settings, qvCODE::qvtm_OK* ok, uint8_t log_dd) {
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    tm_mb_params p;
    p.kp = 17;
    p.ok = ok;
    p.log = &log;
    p.log_dd = log_dd;
    p.mbb2 = settings & 1;
    p.mbb4 = settings >> 1 & 3;
    p.mbc4 = settings >> 3 & 1;
    return p;
}

// Plays the blocks after the settings byte, one carrier read each (a length
// byte, then that many bytes; 0 a silent wait); check gets what every pass
// sent.
template <class Check>
void feed(tm_test::engine_harness& drv, const uint8_t* data, size_t size, Check check) {
    size_t at = 1;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        const std::vector<uint8_t> sent = drv.pass(std::vector<uint8_t>(data + at, data + at + take));
        at += take;
        check(sent);
    }
}

inline void fill(mb_test::fake_destination& d) {
    d.add(1, 1, 20, 10, {20, 22, 29});
    d.add(1, 3, 0, 20, {0, 5, 17}).word_mode = 1;
    d.add(2, 3, 10, 3, {10, 11, 11, 12}, 1);
    d.add(5, 4, 30, 3, {30, 31, 32}).addr_unit = 2;
    d.add(4, 4, 40, 2, {40, 41}, 1).addr_unit = 4;
    d.add(6, 3, 50, 2, {50, 51}).addr_unit = 4;
    d.add(7, 4, 60, 2, {60});
    tm_mb_request& s = d.add(0, 3, 100, 11, {});
    for (uint8_t t = 0; t <= 12; ++t)
        mb_test::fake_destination::element(s, static_cast<uint16_t>(100 + t % 11), t, t % 2, t % 7);
    tm_mb_request& wide = d.add(0, 72, 0, 125, {});
    mb_test::fake_destination::element(wide, 0, 1, 15, 1);
    mb_test::fake_destination::element(wide, 124, 11);
    for (uint8_t type : {1, 3, 6})
        d.due.push_back(mb_test::command(type == 1 ? 15 : 16, type, 7, {1, -2, 1e40, 0.5}));
}

inline int run(framing f, const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    mb_test::fake_ok ok;
    mb_test::fake_destination dest;
    fill(dest);
    tm_mb_params p = params(data[0], &ok, 7);
    p.mbtin = 100;
    std::unique_ptr<qvCODE::qv_buf_parser> e(mb_test::make_client(f, &p, &dest));
    // Small buffers too, so that a full input area is reached.
    tm_test::engine_harness drv(*e, mb_test::on_port(data[0] & 0x20 ? 1120 : 300, 19200));
    if (data[0] & 0x10) e->set_flags(1);
    feed(drv, data, size, [&](const std::vector<uint8_t>& sent) {
        check_frame(f, sent);
        require(drv.result() >= -2 && drv.result() <= 0);
        require(e->in_free() >= 0);
    });
    for (int i = 0; i < 4; ++i) check_frame(f, drv.pass());
    require(e->in_free() > 0);
    return 0;
}

}  // namespace mb_fuzz
