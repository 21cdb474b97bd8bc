// Any bytes as sigs.sqlite: restoring reads what it can, refuses what it
// cannot, and never leaves the file behind to be read a second time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "qv/qv_file.h"
#include "tests/core/tm_fuzz_installation.h"

namespace {

const char* const conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
    "<ref tp=\"sig\" a=\"1\" var=\"A\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"M\" sigtp=\"2\" sigpr=\"2\" old=\"60\" lim=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"C\" sigtp=\"2\" sigpr=\"1\"><exp>M * 2</exp></ref>"
    "<ref tp=\"sig\" a=\"1\" var=\"K\" sigcmd=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"V\" vlmem=\"1\"/>"
    "</ref></REFs>";

// The store's folder of the running store, which restoring expects.
struct store_installation {
    store_installation() : inst("store_fuzz") {
        qvCODE::qv_MkDirs((inst.folder.path + "/card/tm_db/mem").c_str());
    }
    tm_test::fuzz_installation inst;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const store_installation installation;
    const std::string sigs = tm_path_sigs_db();
    if (!qvCODE::qv_FileWrite(sigs.c_str(), data, static_cast<int>(size), false)) std::abort();
    std::remove(tm_path_sigs_mem_db().c_str());
    tm_buff core(nullptr, 1);
    core.threads.period = 1;
    core.store_retry_ms = 0;
    if (!core.load_config(conf, false, false)) std::abort();
    core.restore_sigs();
    if (qvCODE::qv_FileExists(sigs.c_str())) std::abort();
    std::remove((sigs + ".bad").c_str());
    return 0;
}
