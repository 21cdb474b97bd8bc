// Arbitrary bytes as the answers of a DCON module: a status, command or
// measurement module, with or without checksums, runs its start-up and poll
// cycles while the input plays the module. Input: one byte of settings
// (bits 0-1 the module: status, command, measurement, measurement with type
// codes; bit 2 checksums; bit 3 a small port buffer; bits 4-7 the outputs
// the command module shall have), then blocks of a length byte and that
// many bytes, each put on the line before one pass (what does not fit is
// read in later passes); a length of 0 is a silent wait. Every request must
// be a DCON request of the module, and a few silent waits always bring the
// next one: the engine never stalls.
#include <cstdint>
#include <string>
#include <vector>

#include "modbus/tm_mod_87k.h"
#include "qv/qv_log.h"
#include "tests/app/tm_test_conf.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

namespace {

using tm_fuzz::require;

std::string sig(const char* name) {
    return "<ref tp=\"sig\" a=\"1\" var=\"" + std::string(name) + "\"/>";
}

std::string conf_xml(int kind, bool checksum) {
    const std::string crc = checksum ? " icrc=\"1\"" : "";
    std::string module;
    switch (kind) {
        case 0:
            module =
                "<ref tp=\"IMod87kTS\" a=\"1\" nm=\"M\" var_ok=\"ok\" slot=\"1\" tpm=\"16\" iout=\"100\"" +
                crc + "><ref tp=\"IReg\" a=\"1\" isig=\"t0\" inum=\"0\"/></ref>";
            break;
        case 1:
            module =
                "<ref tp=\"IMod87kTU\" a=\"1\" nm=\"M\" var_ok=\"ok\" slot=\"1\" otpm=\"8\" iout=\"100\" "
                "onumst=\"1\"" +
                crc +
                "><ref tp=\"IRegTU\" a=\"1\" inum=\"0\" ocmd=\"c1\" osig=\"o0\" osave=\"1\" oposv=\"1\"/>"
                "<ref tp=\"IRegTU\" a=\"1\" inum=\"1\" ocmd=\"c1\" osig=\"o1\" otm=\"0.5\"/></ref>";
            break;
        default:
            module = "<ref tp=\"IMod87kTI\" a=\"1\" nm=\"M\" var_ok=\"ok\" slot=\"1\" iout=\"100\"" + crc +
                     (kind == 3 ? " itpm=\"0D\"" : "") +
                     "><ref tp=\"IRegTI\" a=\"1\" isig=\"m0\" inum=\"0\"/>"
                     "<ref tp=\"IRegTI\" a=\"1\" isig=\"m1\" inum=\"9\" iif=\"0.5\"/></ref>";
            break;
    }
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + sig("ok") + sig("pok") + sig("cok") +
           sig("t0") + sig("o0") + sig("o1") + sig("m0") + sig("m1") +
           "<ref tp=\"sig\" a=\"1\" var=\"c1\" sigcmd=\"1\"/></ref>"
           "<ref tp=\"port\" a=\"1\" nm=\"P\" var_ok=\"pok\" log_sz=\"1\">"
           "<ref tp=\"canalTCP\" a=\"1\" nm=\"C\" var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"/>" +
           module + "</ref></REFs>";
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A request of the module: a DCON command character, at most the port's 21
// bytes, a CR at the end and, with checksums, the sum before it.
void check_request(const std::vector<uint8_t>& s, bool checksum) {
    if (s.empty()) return;
    require(s.size() >= 2 && s.size() <= 21 && s.back() == '\r');
    require(std::string("@#$~%").find(static_cast<char>(s[0])) != std::string::npos);
    if (!checksum) return;
    require(s.size() >= 4);
    unsigned sum = 0;
    for (size_t i = 0; i + 3 < s.size(); ++i) sum += s[i];
    const int hi = hex_digit(static_cast<char>(s[s.size() - 3]));
    const int lo = hex_digit(static_cast<char>(s[s.size() - 2]));
    require(hi >= 0 && lo >= 0 && static_cast<unsigned>(hi * 16 + lo) == (sum & 0xFF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 1 << 16) return 0;
    static qvCODE::qv_log log;
    static bool opened = log.open("/dev/null", 1 << 30, 0);
    (void)opened;
    const int kind = data[0] & 3;
    const bool checksum = (data[0] & 4) != 0;
    tm_test::moved_clock clock;
    tm_test::conf_builder conf;
    if (!conf.run(conf_xml(kind, checksum)).empty()) std::abort();
    tm_mod_slot* module = conf.named<tm_mod_slot>("M");
    tm_mod_87k* engine = nullptr;
    if (auto* s = dynamic_cast<tm_mod_ts_87k*>(module)) engine = &s->engine;
    if (auto* u = dynamic_cast<tm_mod_tu_87k*>(module)) {
        engine = &u->engine;
        u->desired = data[0] >> 4;
    }
    if (auto* i = dynamic_cast<tm_mod_ti_87k*>(module)) engine = &i->engine;
    require(engine != nullptr);
    module->log_filter->set(&log, 2, 0);
    tm_test::engine_setup setup;
    setup.clock = &clock;
    setup.buffer_size = data[0] & 8 ? 24 : 128;
    setup.baud = 9600;
    {
        tm_test::engine_harness h(*engine, setup);
        size_t at = 1;
        while (at < size) {
            const size_t n = data[at++];
            const size_t take = n < size - at ? n : size - at;
            check_request(h.pass(std::vector<uint8_t>(data + at, data + at + take)), checksum);
            at += take;
            require(h.result() >= -2 && h.result() <= 0);
            require(engine->in_free() >= 0);
        }
        bool asked = false;
        for (int i = 0; i < 8 && !asked; ++i) {
            const std::vector<uint8_t> sent = h.pass();
            check_request(sent, checksum);
            asked = !sent.empty();
        }
        require(asked);
        h.close();
    }
    return 0;
}
