// Any bytes as the fields of "get" and "post", sent by a user who holds
// every right, in an installation of its own: the fields are read without
// passing the message's end, and every answer is framed by its own
// character count.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_fuzz.h"
#include "tests/support/tm_fuzz_folder.h"
#include "web/tm_ws_conf.h"
#include "web/tm_ws_protocol.h"

using tm_fuzz::require;

namespace {

// The installation's folders, all below the run's folder.
struct installation {
    installation() : folder("conf_fields_fuzz") {
        const std::string prog = folder.path + "/opt/tm/";
        if (!qvCODE::qv_MkDirs(prog.c_str())) std::abort();
        const std::string pars =
            "{\"dirs\": {\"TMP\": \"" + folder.path + "/ram/\", \"DB\": \"" + folder.path + "/card/\"}}";
        if (!qvCODE::qv_FileWriteStr((prog + "pars_default.json").c_str(), pars, false)) std::abort();
        qvCODE::qv_SetExePath((prog + "tm_gateway").c_str());
        tm_paths::reset();
        std::string report;
        tm_load_parameters(report);
    }
    tm_test::fuzz_folder folder;
};

void check_answer(tm_ws_protocol& c, size_t size) {
    require(c.pos <= size);
    const std::string& out = c.output.text;
    if (out.empty()) return;
    const size_t hash = out.find('#');
    require(hash != std::string::npos && hash > 0);
    for (size_t i = 0; i < hash; ++i) require(out[i] >= '0' && out[i] <= '9');
    const int count = qvCODE::qv_Utf8Length(out.c_str() + hash + 1);
    require(std::strtol(out.substr(0, hash).c_str(), nullptr, 10) == count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const installation inst;
    if (size > 1 << 16) return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const bool get : {true, false}) {
        tm_ws_protocol c(nullptr, "fuzz :");
        c.user = "admin";
        c.work.text = text;
        if (get) {
            tm_ws_get_file(c);
        } else {
            tm_ws_post_file(c);
        }
        check_answer(c, text.size());
    }
    return 0;
}
