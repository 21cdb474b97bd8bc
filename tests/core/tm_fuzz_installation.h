// An installation of the gateway in a fresh folder for the whole run of a
// fuzz harness of the runtime core: the program in <folder>/opt/tm/, the
// temporary root in <folder>/ram/ and the memory card in <folder>/card/, so
// that nothing the core writes lands outside the folder. Header-only:
// harnesses link no test support library.
#pragma once

#include <cstdlib>
#include <string>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_fuzz_folder.h"

namespace tm_test {

struct fuzz_installation {
    // name as for fuzz_folder; aborts when the layout cannot be made.
    explicit fuzz_installation(const char* name) : folder(name) {
        const std::string& dir = folder.path;
        const std::string prog = dir + "/opt/tm/";
        qvCODE::qv_MkDirs(prog.c_str());
        const std::string pars = "{\"dirs\": {\"TMP\": \"" + dir + "/ram/\", \"DB\": \"" + dir + "/card/\"}}";
        if (!qvCODE::qv_FileWriteStr((prog + "pars_default.json").c_str(), pars, false)) std::abort();
        qvCODE::qv_SetExePath((prog + "tm_gateway").c_str());
        tm_paths::reset();
        std::string report;
        tm_load_parameters(report);
    }
    fuzz_folder folder;
};

}  // namespace tm_test
