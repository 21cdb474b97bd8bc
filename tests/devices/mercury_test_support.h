// Helpers of the Mercury engine tests and its fuzz harness (header-only, so
// the harness needs no test library): a destination that records what the
// engine hands over, the settings of a test meter, frames with a CRC written
// independently of the engine (the Modbus tests' bitwise CRC), a fixed local
// zone, and a small meter that answers every request well.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <string>
#include <vector>

#include "devices/qvtm_mercury.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_engine.h"

namespace mercury_test {

using mb_test::fake_ok;

// The engine on a port's shared areas of 128 bytes; no line speed unless
// given (a TCP channel has none).
inline tm_test::engine_setup on_port(tm_test::moved_clock* clock = nullptr, int baud = 0) {
    return mb_test::on_port(128, baud, clock);
}

// Records copies of what the engine hands over.
struct destination : qvCODE::qvtm_mercury_destination {
    std::vector<t_mercury_data> registers;
    std::vector<t_mercury_data> profile;
    std::vector<t_mercury_data> energy;
    long long stamp = 0;  // what archive_cleanup_stamp answers
    int stamp_asks = 0;

    void put_registers(t_mercury_data* d) override { registers.push_back(*d); }
    void put_profile(t_mercury_data* d) override { profile.push_back(*d); }
    void put_energy(t_mercury_data* d) override { energy.push_back(*d); }
    long long archive_cleanup_stamp() override {
        ++stamp_asks;
        return stamp;
    }
};

// The request record of the group with that key.
inline const mercury_request_rec* group(uint8_t key) {
    for (const mercury_request_rec& r : mercury_request) {
        if (r.key == key) return &r;
    }
    return nullptr;
}

// The test meter: address 37, access level 2, password "123456", every line
// logged; quantities get their slots in the order given, with the groups
// they need.
inline t_mercury_cfg cfg(qvCODE::qv_log* log, qvCODE::qvtm_OK* ok, std::initializer_list<int> quantities = {},
                         int address = 37) {
    t_mercury_cfg c;
    c.address = address;
    c.ok = ok;
    c.log = log;
    c.log_mode = 3;
    c.timeout_ms = 100;
    c.access_level = 2;
    const char password[] = "123456";
    for (int i = 0; i < 6; ++i) c.password[i] = static_cast<uint8_t>(password[i]);
    c.clock_period_ns = 3600LL * 1000000000LL;
    uint8_t slot = 0;
    for (int q : quantities) {
        c.register_slots[q] = slot++;
        if (const mercury_request_rec* r = mercury_request_of(q)) c.groups[r->key] = r;
    }
    return c;
}

// A frame from the hex of its bytes before the CRC.
inline std::vector<uint8_t> frame(const std::string& hex) {
    return mb_test::rtu(tm_test::bytes(hex));
}
inline std::vector<uint8_t> framed(std::vector<uint8_t> bytes) {
    return mb_test::rtu(std::move(bytes));
}
inline uint8_t bcd(int v) {
    return static_cast<uint8_t>(v / 10 * 16 + v % 10);
}

// A status answer of the meter at address.
inline std::vector<uint8_t> status(int address, uint8_t code) {
    return framed({static_cast<uint8_t>(address), code});
}

// A meter at address that answers every request well: status 0, device
// parameters with the constant code, a freeze time equal to the local time
// of now_ms, groups of zeros, a profile whose newest record is at 0x0100 with
// every record at raw 100, and energies of 1.0. Other requests get status 1.
inline std::vector<uint8_t> good_answer(const std::vector<uint8_t>& request, long long now_ms,
                                        int constant_code = 4) {
    const uint8_t a = request[0];
    std::vector<uint8_t> out{a};
    const time_t seconds = static_cast<time_t>(now_ms / 1000);
    struct tm t;
    localtime_r(&seconds, &t);
    const int code = request.size() > 1 ? request[1] : -1;
    const int parameter = request.size() > 2 ? request[2] : -1;
    if (code == 0x08 && parameter == 0x01) {
        out.insert(out.end(), {0x0C, 0x22, 0x38, 0x4E, 0x0F, 0x06, 0x17, 0x07, 0x01, 0x00, 0x00,
                               static_cast<uint8_t>(constant_code), 0, 0, 0, 0});
    } else if (code == 0x08 && parameter == 0x14 && request[3] == 0xE0) {
        out.insert(out.end(), {bcd(t.tm_sec), bcd(t.tm_min), bcd(t.tm_hour), bcd(t.tm_wday), bcd(t.tm_mday),
                               bcd(t.tm_mon + 1), bcd(t.tm_year - 100), 0});
    } else if (code == 0x08 && parameter == 0x14) {
        const mercury_request_rec* r = group(request[3]);
        if (!r) return status(a, 1);
        out.resize(static_cast<size_t>(r->answer_length - 2), 0);
    } else if (code == 0x08 && parameter == 0x13) {
        out.insert(out.end(), {0x01, 0x00, 0x00, bcd(t.tm_hour), 0x00, bcd(t.tm_mday), bcd(t.tm_mon + 1),
                               bcd(t.tm_year - 100), 30});
    } else if (code == 0x06 && parameter == 0x03) {
        out.insert(out.end(), {0x00, bcd(t.tm_hour), 0x00, bcd(t.tm_mday), bcd(t.tm_mon + 1),
                               bcd(t.tm_year - 100), 30, 100, 0, 100, 0, 100, 0, 100, 0});
    } else if (code == 0x05 || (code == 0x06 && parameter == 0x02)) {
        for (int c = 0; c < 4; ++c) out.insert(out.end(), {0x00, 0x00, 0x10, 0x27});
    } else if (code == 0x00 || code == 0x01 || code == 0x03) {
        out.push_back(0);
    } else {
        out.push_back(1);
    }
    return framed(out);
}

// Sets TZ for one scope and puts the previous setting back.
class zone {
public:
    explicit zone(const char* tz = "MSK-3") {
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~zone() {
        if (had_)
            setenv("TZ", old_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    zone(const zone&) = delete;
    zone& operator=(const zone&) = delete;

private:
    bool had_;
    std::string old_;
};

}  // namespace mercury_test
