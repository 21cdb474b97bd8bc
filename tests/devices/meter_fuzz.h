// The body of the meter answer fuzz harnesses: an engine polls while the
// input plays the device. Input: one byte of settings (the PC6806's request
// groups, and whether its wanted outputs change), then blocks of a length
// byte and that many bytes, each one read of the carrier; a length of 0 is a
// silent wait. Every request the engine sends must be a well-formed frame to
// its address, and a few silent waits must always leave room for input: the
// engine never stalls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "qv/qv_log.h"
#include "tests/devices/meter_test_support.h"
#include "tests/support/tm_fuzz.h"

namespace meter_fuzz {

using tm_fuzz::require;

constexpr int k_address = 0x1234;

inline void check_request(const std::vector<uint8_t>& s) {
    if (s.empty()) return;
    require(s.size() == 18 && s[0] == 0x05 && s[1] == 0x64 && s[2] == 0 && s[3] == 0);
    require(s[4] == (k_address & 0xFF) && s[5] == (k_address >> 8));
    const uint16_t crc = meter_test::crc_bitwise(s.data() + 2, 14);
    require(s[16] == (crc >> 8) && s[17] == (crc & 0xFF));
}

// The groups of the PC6806 request mask, one per bit of the settings byte.
inline uint32_t request_mask(uint8_t settings) {
    static const uint32_t groups[6] = {0x1, 0x2, 0x4, 0x80, 0x2000, 0x8000};
    uint32_t mask = 0;
    for (int i = 0; i < 6; ++i) {
        if (settings & (1 << i)) mask |= groups[i];
    }
    return mask;
}

inline qvCODE::qv_log& null_log() {
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    return log;
}

// The settings of the device under test, logging everything.
inline qvtm_meter_settings settings(qvCODE::qvtm_OK* ok, uint32_t mask) {
    return meter_test::settings(k_address, &null_log(), ok, mask);
}

// Drives the engine with the blocks after the settings byte; toggle: the
// destination's wanted outputs move on with every block.
template <class Engine, class Destination>
int run(Engine& e, Destination& dest, int buffer_size, const uint8_t* data, size_t size, bool toggle) {
    meter_test::driver drv(e, buffer_size, 19200);
    size_t at = 1;
    uint8_t outputs = 0;
    while (at < size) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        if (toggle) dest.set_outputs(static_cast<uint8_t>(++outputs & 0x0F));
        const std::vector<uint8_t> sent = drv.pass(std::vector<uint8_t>(data + at, data + at + take));
        at += take;
        check_request(sent);
        require(drv.result() >= -2 && drv.result() <= 0);
        require(e.in_free() >= 0);
    }
    for (int i = 0; i < 4; ++i) check_request(drv.pass());
    require(e.in_free() > 0);
    require(e.failures() >= 0 && e.failures() <= 1000);
    return 0;
}

struct pc6806_destination : meter_test::pc6806_destination {
    void set_outputs(uint8_t m) { mask = m; }
};
struct ms1218c_destination : meter_test::ms1218c_destination {
    void set_outputs(uint8_t) {}
};

}  // namespace meter_fuzz
