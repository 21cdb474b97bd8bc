// Arbitrary bytes as the answers of a polled Mercury meter, in every step of
// its cycle. Input: one byte of settings (bits 0-1 the register groups, 2
// energies, 3 the profile, 4-5 the clock mode), then blocks of a head byte
// and its bytes, each one read of the carrier: the head's low 6 bits count
// the bytes (0: a silent wait), bit 6 puts the meter's address in front, bit
// 7 appends a good CRC, so that the answers reach the decoders behind the
// frame checks. Every request must be a well-formed frame to the meter,
// every value handed over a finite number, and the engine must never stall.
#include <cmath>

#include "qv/qv_log.h"
#include "tests/devices/mercury_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"

namespace {

using tm_fuzz::require;

constexpr int k_address = 37;

struct checked_destination : mercury_test::destination {
    static void finite(const t_mercury_data* d) {
        for (double v : d->values) require(std::isfinite(v));
    }
    void put_registers(t_mercury_data* d) override { finite(d); }
    void put_profile(t_mercury_data* d) override { finite(d); }
    void put_energy(t_mercury_data* d) override {
        finite(d);
        require(d->kind < 4 && d->tariff < 8);
    }
    long long archive_cleanup_stamp() override { return ++stamp; }
};

// Every line is written, so that the lines' formats are fuzzed too.
qvCODE::qv_log& null_log() {
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    return log;
}

void check_request(const std::vector<uint8_t>& s) {
    if (s.empty()) return;
    require(s.size() >= 4 && s.size() <= 16 && s[0] == k_address);
    const std::vector<uint8_t> body(s.begin(), s.end() - 2);
    require(mb_test::rtu(body) == s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    static mercury_test::zone zone;
    tm_test::moved_clock clock(1709251200000LL);
    mercury_test::fake_ok ok;
    checked_destination dest;
    const uint8_t s = data[0];
    static const int groups[4][4] = {{0, -1}, {0, 12, -1}, {4, 18, 26, 29}, {8, 15, 22, 30}};
    t_mercury_cfg c = mercury_test::cfg(&null_log(), &ok, {}, k_address);
    uint8_t slot = 0;
    for (int q : groups[s & 3]) {
        if (q < 0) break;
        c.register_slots[q] = slot++;
        c.groups[mercury_request_of(q)->key] = mercury_request_of(q);
    }
    c.register_slots[mercury_dtime] = slot;
    if (s & 4) c.energy = {0, 1 | 2 << 2, 2 | 1 << 2, 3 | 5 << 2};
    if (s & 8) {
        c.profile_depth = 4080;
        c.profile_slots[0] = 0;
        c.profile_slots[3] = 1;
    }
    c.time_mode = static_cast<uint8_t>((s >> 4) & 3);
    qvCODE::qvtm_mercury e(c, &dest);
    tm_test::engine_harness drv(e, mercury_test::on_port(&clock, s & 0x40 ? 9600 : 0));
    size_t at = 1;
    while (at < size) {
        const uint8_t head = data[at++];
        const size_t n = head & 0x3F;
        const size_t take = n < size - at ? n : size - at;
        std::vector<uint8_t> block;
        if (head & 0x40) block.push_back(k_address);
        block.insert(block.end(), data + at, data + at + take);
        at += take;
        if (head & 0x80) block = mb_test::rtu(block);
        check_request(drv.pass(block));
        require(drv.result() >= -2 && drv.result() <= 0);
        require(e.in_free() > 0);
        require(e.missed() >= 0 && e.missed() <= 1000);
    }
    // A few silent waits always bring a request out again.
    bool sent = false;
    for (int i = 0; i < 6 && !sent; ++i) {
        const std::vector<uint8_t> out = drv.pass();
        check_request(out);
        sent = !out.empty();
    }
    require(sent);
    return 0;
}
