// Arbitrary bytes from the peer of a pair-link engine. Input: one byte whose
// low bit chooses the end (0 the reserve's, 1 the main's), then blocks of a
// length byte and that many bytes, each one read of the carrier; a length of
// 0 is a silent second. The engine never throws, goes on (-1) or ends the
// connection (0), always leaves room for input, and whatever it sends is a
// well-formed message of the pair link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "tests/archive/reserve_test_support.h"
#include "tests/core/tm_fuzz_installation.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"
#include "tests/support/tm_test_engine.h"

using tm_fuzz::require;

namespace {

const char* const conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
    "<ref tp=\"sig\" a=\"1\" var=\"a\" sigtp=\"2\" sigpr=\"2\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"b\" sigtp=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"c\" sigpr=\"9\" sigtp=\"2\"/>"
    "</ref></REFs>";

struct pair_installation {
    pair_installation() : inst("reserve_fuzz"), core(nullptr, 1) {
        core.threads.period = 1;
        if (!core.load_config(conf, false, false)) std::abort();
    }
    tm_test::fuzz_installation inst;
    tm_buff core;
};

// One message as the engine sends it: a header that ends, "cmd" first,
// "sz" last and equal to the body's length.
size_t check_message(const std::vector<uint8_t>& out, size_t at) {
    const std::string s(out.begin() + static_cast<long>(at), out.end());
    const size_t end = s.find("\r\n\r\n");
    require(end != std::string::npos && end + 4 <= 1024);
    require(s.compare(0, 4, "cmd=") == 0);
    const size_t sz = s.rfind("\r\nsz=", end);
    require(sz != std::string::npos);
    const long long size = std::atoll(s.c_str() + sz + 5);
    require(size >= 0 && end + 4 + static_cast<size_t>(size) <= s.size());
    return at + end + 4 + static_cast<size_t>(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pair_installation installation;
    if (size < 1 || size > 1 << 16) return 0;
    qvCODE::qv_FileWriteStr(tm_path_conf_xml().c_str(), conf, false);
    tm_test::moved_clock clock;
    reserve_test::fake_restart server;
    qvCODE::qv_thread_registry group;
    reserve_test::test_owner owner(&installation.core, &group, false);
    const bool main = data[0] & 1;
    owner.start(reserve_test::settings(main ? 1 : 2, &server));
    std::unique_ptr<qvCODE::qv_buf_parser> engine(owner.create(nullptr, "127.0.0.1"));
    require(engine != nullptr);
    tm_test::engine_setup setup;
    setup.rule = tm_test::carrier_rule::tcp;
    setup.clock = &clock;
    tm_test::engine_harness drv(*engine, setup);
    auto check = [&](const std::vector<uint8_t>& sent) {
        for (size_t at = 0; at < sent.size();) at = check_message(sent, at);
        require(drv.result() == -1 || drv.result() == 0);
        require(engine->in_free() >= 1 && engine->in_free() <= tm_reserve::input_size);
    };
    size_t at = 1;
    while (at < size && !drv.ended()) {
        const size_t n = data[at++];
        const size_t take = n < size - at ? n : size - at;
        if (n == 0) {
            for (const std::vector<uint8_t>& sent : drv.wait(1000)) check(sent);
        } else {
            check(drv.pass(std::vector<uint8_t>(data + at, data + at + take)));
        }
        at += take;
    }
    for (int i = 0; i < 4 && !drv.ended(); ++i) check(drv.pass());
    engine.reset();
    owner.stop();
    return 0;
}
