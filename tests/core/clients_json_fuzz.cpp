// clients.json as the web configurator leaves it: any content must end in a
// result and a log line, never a crash, and the web side's subscriptions stay
// consistent with the routes.
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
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
    const auto ids = core.raw_sub_ids.find(&core);
    if (ids != core.raw_sub_ids.end()) {
        for (const std::string& id : ids->second) {
            if (!core.raw_routes.count(id)) abort();
        }
    }
    int connection = 0;
    std::list<tm_raw_rec> out;
    core.publish_raw("a", "x", 1);
    core.take_raw_web(&connection, out);
    core.remove_web_raw(&connection);
    return 0;
}
