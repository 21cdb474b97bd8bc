// Helpers of the xx3020 engine tests and its fuzz harness (header-only, so
// the harness needs no test library): the engine with a destination that
// records what it hands over, the golden frames, and an answer written
// independently of the engine.
#pragma once

#include <cstdint>
#include <vector>

#include "devices/qvtm_xx3020.h"
#include "qv/qv_log.h"

namespace xx3020_golden {

// "kp" 200.
inline constexpr const char* k_request_5 = "10 C8 05 00 00 00 CD 16";
inline constexpr const char* k_request_105 = "10 C8 01 05 00 00 CE 16";
inline constexpr const char* k_request_a = "10 C8 0A 00 00 00 D2 16";
// Mantissa 0x0100, exponent -4: 16.0.
inline constexpr const char* k_answer_5 = "10 C8 05 00 00 00 01 FC CA 16";
// Mantissa -3, exponent 1: -6.0.
inline constexpr const char* k_answer_105 = "10 C8 01 00 00 FD FF 01 C6 16";
// Mantissa 5, exponent -1: 2.5.
inline constexpr const char* k_answer_a = "10 C8 0A 00 00 05 00 FF D6 16";
// 16.0 with the fault flags 0x8001.
inline constexpr const char* k_answer_5_faults = "10 C8 05 01 80 00 01 FC 4B 16";

}  // namespace xx3020_golden

namespace xx3020_test {

// What the engine handed over.
struct published {
    uint16_t code;
    muDS value;
};

// An engine at "kp" with registers of these codes (as sent), opened.
// Made, driven and deleted by the test's thread.
class engine : public qvCODE::qvtm_xx3020 {
public:
    engine(int kp, const std::vector<uint16_t>& codes, qvCODE::qv_log* log, qvCODE::qvtm_OK* ok,
           int timeout_ms = 100, int pause_ms = 0) {
        qvtm_xx3020_settings s;
        s.address = kp;
        s.timeout_ms = timeout_ms;
        s.pause_ms = pause_ms;
        s.ok = ok;
        s.log = log;
        s.log_sel = 3;
        configure(s);
        for (uint16_t c : codes) append_register(c);
        open();
    }

    std::vector<published> values;

protected:
    void publish(qvtm_xx3020_reg& reg) override { values.push_back(published{reg.code, reg.state.value}); }
};

// An answer of the instrument: the checksum added bit by bit from its
// definition, plus wrong_sum.
inline std::vector<uint8_t> answer(int kp, int fn, int flags, int mantissa, int exponent, int wrong_sum = 0) {
    std::vector<uint8_t> a{0x10,
                           static_cast<uint8_t>(kp),
                           static_cast<uint8_t>(fn),
                           static_cast<uint8_t>(flags),
                           static_cast<uint8_t>(flags >> 8),
                           static_cast<uint8_t>(mantissa),
                           static_cast<uint8_t>(mantissa >> 8),
                           static_cast<uint8_t>(exponent)};
    unsigned s = 0;
    for (size_t i = 1; i < a.size(); ++i) s += a[i];
    a.push_back(static_cast<uint8_t>(s + static_cast<unsigned>(wrong_sum)));
    a.push_back(0x16);
    return a;
}

}  // namespace xx3020_test
