// The body of the Modbus request fuzz harnesses: a server engine of one
// framing serves tables of every value type while the input plays the
// master. Input: one byte of settings (byte orders, "mbc4"), then blocks of
// a length byte and that many bytes, each one read of the carrier; a length
// of 0 is a silent wait. Every answer must be well formed and come from the
// unit, nothing written may reach past the request's values, and a few
// silent waits always leave room for input: the engine never stalls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/modbus/mb_fuzz.h"
#include "tests/modbus/mb_server_support.h"

namespace mb_server_fuzz {

using mb_test::framing;
using tm_fuzz::require;

inline void fill(mb_server_test::fake_source& s) {
    s.fill(0, 1, 0, std::vector<double>(300, 1));
    s.fill(1, 1, 100, std::vector<double>(20, 0));
    s.fill(2, 3, 0, std::vector<double>(200, 65535));
    s.fill(2, 2, 300, std::vector<double>(10, -5));
    s.fill(3, 6, 0, std::vector<double>(130, 1e40));
}

// What one pass sent: well-formed answers of the unit (TCP: one or more in
// a row).
inline void check_answers(framing f, const std::vector<uint8_t>& s) {
    if (s.empty()) return;
    if (f != framing::tcp) {
        mb_fuzz::check_frame(f, s);
        const int unit =
            f == framing::rtu ? s[0] : qvCODE::qv_HexPair(reinterpret_cast<const char*>(s.data() + 1));
        require(unit == 17);
        return;
    }
    size_t at = 0;
    while (at < s.size()) {
        require(s.size() - at >= 9);
        // Identifiers come from the request; the length must be the frame's.
        const size_t size = 6 + (static_cast<size_t>(s[at + 4]) << 8 | s[at + 5]);
        require(size >= 9 && size <= s.size() - at);
        require(s[at + 6] == 17);
        at += size;
    }
}

inline int run(framing f, const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    mb_test::fake_ok ok;
    mb_server_test::fake_source source;
    fill(source);
    tm_mb_params p = mb_fuzz::params(data[0], &ok, 3);
    p.mbtout = 10;
    std::unique_ptr<qvCODE::qv_buf_parser> e(mb_server_test::make_server(f, &p, &source));
    tm_test::engine_harness drv(*e, mb_test::on_port(1120, 19200));
    mb_fuzz::feed(drv, data, size, [&](const std::vector<uint8_t>& sent) {
        check_answers(f, sent);
        require(drv.result() == -1 || drv.result() == 0);
        require(e->in_free() >= 0);
    });
    for (int i = 0; i < 4; ++i) check_answers(f, drv.pass());
    require(e->in_free() > 0);
    for (const auto& w : source.writes) require(w.values.size() <= 125);
    require(ok.reports.size() <= 1);
    return 0;
}

}  // namespace mb_server_fuzz
