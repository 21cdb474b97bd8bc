// A temporary installation for tests that run the real tm_gateway: the
// program copied into <folder>/opt/tm/, the shipped catalogue, parameter
// paths that keep its RAM and card folders inside the folder, and all.cfg.
#pragma once

#include <sys/stat.h>

#include <string>

#include "qv/qv_file.h"
#include "tests/support/tm_test_support.h"

namespace tm_test {

class gateway_installation {
public:
    temp_dir tmp;
    const std::string prog = tmp.path() + "/opt/tm/";
    const std::string loc = prog + "html/loc/";
    const std::string main_log = tmp.path() + "/ram/logs/tm_gateway.log";

    // Lays the installation out with program and all_cfg as all.cfg's text;
    // "" when done, else what failed.
    std::string lay_out(const std::string& program, const std::string& all_cfg) const {
        if (!qvCODE::qv_MkDirs(loc.c_str())) return "cannot make " + loc;
        const std::string copy = prog + "tm_gateway";
        if (!qvCODE::qv_FileCopy(program.c_str(), copy.c_str()) || chmod(copy.c_str(), 0755) != 0)
            return "cannot copy " + program;
        for (const char* f : {"curloc", "svr_RU.cfg", "svr_RU.json"}) {
            const std::string from = std::string(TM_SOURCE_DIR) + "/demo/html/loc/" + f;
            if (!qvCODE::qv_FileCopy(from.c_str(), (loc + f).c_str())) return "cannot copy " + from;
        }
        write_file(prog + "pars_default.json", "{\"dirs\": {\"TMP\": \"" + tmp.path() +
                                                   "/ram/\", \"DB\": \"" + tmp.path() + "/card/\"}}");
        write_file(prog + "all.cfg", all_cfg);
        return "";
    }
};

}  // namespace tm_test
