// Arbitrary chunks into the DNP3 master engine made by a "DNP3master" of a
// small configuration on the fake core, so that what it decodes goes
// through the bridge and the object into a runtime stand-in. Input: a mode
// octet (bit 0: the scripted outstation answers station 10), then
// operations, each an octet whose low 2 bits choose:
//   0 raw bytes: a length octet and that many octets, in one read
//   1 a tick after (next octet x 10) ms of silence
//   2 a fragment from station 10 (bit 2: 20): a length octet and that many
//     octets in one USER DATA frame
//   3 a command update of c1, c2 or c3 (next octet mod 3; bit 2: invalid)
// The engine returns 0 or -1, sends only whole frames with good CRCs from
// address 1 to a configured station, and hands over values only for the
// registers' signals.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "app/tm_canal.h"
#include "dnp3/tm_dnp3_master.h"
#include "qv/qv_thread.h"
#include "tests/app/tm_test_conf.h"
#include "tests/dnp3/dnp3_test_support.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_test_clock.h"

namespace {

using tm_fuzz::require;

const char* const k_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
    "<ref tp=\"sig\" a=\"1\" var=\"mok\"/><ref tp=\"sig\" a=\"1\" var=\"pok\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"cok\"/><ref tp=\"sig\" a=\"1\" var=\"s10\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"s20\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"v0\"/><ref tp=\"sig\" a=\"1\" var=\"v1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"v2\"/><ref tp=\"sig\" a=\"1\" var=\"v3\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"v4\"/><ref tp=\"sig\" a=\"1\" var=\"v5\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"v6\"/><ref tp=\"sig\" a=\"1\" var=\"v7\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"c1\" sigcmd=\"1\"/><ref tp=\"sig\" a=\"1\" var=\"c2\" sigcmd=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"c3\" sigcmd=\"1\"/></ref>"
    "<ref tp=\"port\" a=\"1\" nm=\"P\" var_ok=\"pok\" log_sz=\"1\">"
    "<ref tp=\"canalTCP\" a=\"1\" nm=\"C\" var_ok=\"cok\" ip=\"127.0.0.1\" port=\"20000\"/>"
    "<ref tp=\"DNP3master\" a=\"1\" nm=\"M\" var_ok=\"mok\" dnpaddr=\"1\" dnpper=\"0\" dnpcom=\"5\" "
    "dnprto=\"200\" dnpbad=\"2\" log_sz=\"1\">"
    "<ref tp=\"DNP3INstation\" a=\"1\" var_ok=\"s10\" dnpaddr=\"10\" dnpstm=\"1\">"
    "<ref tp=\"DNP3INreg\" a=\"1\" sig=\"v0\" dnptpd=\"0\" dnpi=\"0\"/>"
    "<ref tp=\"DNP3INreg\" a=\"1\" sig=\"v1\" dnptpd=\"1\" dnpi=\"0\"/>"
    "<ref tp=\"DNP3INreg\" a=\"1\" sig=\"v2\" dnptpd=\"2\" dnpi=\"0\"/>"
    "<ref tp=\"DNP3INreg\" a=\"1\" sig=\"v3\" dnptpd=\"3\" dnpi=\"0\"/>"
    "<ref tp=\"DNP3OUTreg\" a=\"1\" sig=\"v4\" sigout=\"c1\" dnptpdo=\"4\" dnpi=\"1\" dnpotp=\"0\" "
    "dnpcount=\"1\"/>"
    "<ref tp=\"DNP3OUTreg\" a=\"1\" sig=\"v5\" sigout=\"c2\" dnptpdo=\"5\" dnpi=\"300\" dnpotp=\"1\" "
    "dnpaot=\"2\"/></ref>"
    "<ref tp=\"DNP3INstation\" a=\"1\" var_ok=\"s20\" dnpaddr=\"20\">"
    "<ref tp=\"DNP3INreg\" a=\"1\" sig=\"v6\" dnptpd=\"2\" dnpi=\"5\"/>"
    "<ref tp=\"DNP3OUTreg\" a=\"1\" sig=\"v7\" sigout=\"c3\" dnptpdo=\"4\" dnpi=\"2\" dnpotp=\"2\" "
    "dnpcount=\"1\"/></ref>"
    "</ref></ref></REFs>";

// The frames of one step's output: whole, good, from the master.
void check_output(const uint8_t* out, int size, int capacity) {
    require(size >= 0 && size <= capacity);
    int at = 0;
    while (at < size) {
        const dnp3_test::frame f = dnp3_test::parse_frame(out + at, static_cast<size_t>(size - at));
        require(f.size > 0 && f.ok);
        require(f.src == 1 && (f.dest == 10 || f.dest == 20));
        at += static_cast<int>(f.size);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    tm_test::moved_clock clock;
    tm_test_conf conf;
    require(conf.run(k_conf).empty());
    tm_dnp3_master* m = conf.named<tm_dnp3_master>("M");
    std::set<tm_sig*> outputs;
    for (const char* n : {"v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "s10", "s20", "mok"})
        outputs.insert(conf.sig(n));
    const bool answer = data[0] & 1;
    {
        std::unique_ptr<qvCODE::qv_buf_parser> engine(m->create(nullptr, ""));
        uint8_t in[512];
        uint8_t out[512];
        require(engine->set_buffers(in, sizeof in, out, sizeof out));
        dnp3_test::station_sim sim(10);
        sim.class0 = "01 02 00 00 00 81 1E 05 00 00 00 01 00 00 C0 3F";
        dnp3_test::bytes_t answers;
        size_t at = 1;
        auto next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
        auto feed = [&](const dnp3_test::bytes_t& bytes) {
            size_t done = 0;
            do {
                const int n = static_cast<int>(std::min<size_t>(bytes.size() - done, engine->in_free()));
                if (n > 0) std::memcpy(engine->in_buffer(), bytes.data() + done, static_cast<size_t>(n));
                done += static_cast<size_t>(n);
                const int r = engine->process(n);
                require(r == 0 || r == -1);
                check_output(engine->out_buffer(), engine->out_size(), sizeof out);
                if (engine->out_size() > 0) {
                    if (answer) {
                        for (const dnp3_test::frame& f : dnp3_test::frames_of(dnp3_test::bytes_t(
                                 engine->out_buffer(), engine->out_buffer() + engine->out_size()))) {
                            const dnp3_test::bytes_t a = sim.receive(f);
                            answers.insert(answers.end(), a.begin(), a.end());
                        }
                    }
                    engine->out_consumed();
                }
            } while (done < bytes.size());
        };
        for (int ops = 0; at < size && ops < 400; ++ops) {
            const uint8_t op = next();
            switch (op & 3) {
                case 0: {
                    const size_t n = next();
                    dnp3_test::bytes_t chunk;
                    for (size_t i = 0; i < n && at < size; ++i) chunk.push_back(next());
                    feed(chunk);
                    break;
                }
                case 1:
                    clock.advance_ms(next() * 10LL);
                    feed(answers);
                    answers.clear();
                    break;
                case 2: {
                    const size_t n = next() % 250;
                    dnp3_test::bytes_t body{0xC0};
                    for (size_t i = 0; i < n && at < size; ++i) body.push_back(next());
                    feed(dnp3_test::link_frame(0x44, 1, op & 4 ? 20 : 10, body));
                    break;
                }
                default: {
                    static const char* const names[] = {"c1", "c2", "c3"};
                    const uint8_t which = next();
                    const muDS v{static_cast<double>(which >> 2), op & 4 ? aBAD : 0u, 0};
                    tm_rlock l(&conf.core.consumer_mutex);
                    for (auto& kv : conf.core.pending)
                        kv.second->push_back(tUPD{conf.sig(names[which % 3]), v});
                    break;
                }
            }
        }
    }
    for (const tUPD& u : conf.core.values) require(outputs.count(u.sig) == 1);
    require(!m->is_ok());
    for (tm_ref* r : conf.core.objects) {
        if (tm_canal* ch = r->as_canal()) ch->stop();
    }
    qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 20000);
    return 0;
}
