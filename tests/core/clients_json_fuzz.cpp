// clients.json as the web configurator leaves it: any content must end in a
// result and a log line, never a crash, and the web side subscribes to
// published ids alone.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <set>
#include <string>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "tests/core/tm_fuzz_installation.h"

namespace {

// One core whose raw ids "a", "b" and "c" have publishers.
struct fuzz_installation {
    fuzz_installation() : inst("clients_fuzz"), file(tm_path_conf_dir() + "clients.json") {
        core.reset(new tm_buff(nullptr, 1));
        core->threads.period = 1;
        for (const char* id : {"a", "b", "c"}) core->add_raw_publisher(id, true);
    }
    ~fuzz_installation() { core.reset(); }

    tm_test::fuzz_installation inst;
    std::string file;
    std::unique_ptr<tm_buff> core;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_installation inst;
    qvCODE::qv_FileWrite(inst.file.c_str(), data, static_cast<int>(size), false);
    inst.core->load_clients_json();
    tm_buff& core = *inst.core;
    // The web side holds published ids alone, each once: a new connection
    // starts with the last data of each.
    for (const char* id : {"a", "b", "c"}) core.publish_raw(id, id, 1);
    int connection = 0;
    std::list<tm_raw_rec> out;
    core.take_raw_web(&connection, out);
    core.remove_web_raw(&connection);
    std::set<std::string> seen;
    for (const tm_raw_rec& r : out) {
        if (r.data != r.id || !seen.insert(r.id).second) abort();
    }
    return 0;
}
