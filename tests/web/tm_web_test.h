// Test environment of the web server: an installation in a temporary folder
// with the default log kept, users.xml and users.cfg fixtures, and the
// password forms of known users as Python's hashlib computes them:
//   client hash = sha256(password + user).hexdigest()
//   verifier    = sha256(sha256(client hash + user).hexdigest()).hexdigest()
#pragma once

#include <sys/stat.h>

#include <string>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "tests/app/tm_default_log.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_support.h"

namespace tm_web_test {

struct known_user {
    const char* name;
    const char* password;
    const char* client_hash;
    const char* verifier;
};

const known_user k_admin = {"admin", "s3cret",
                            "a155b08de8cdfe2d45c6177a2c2526a7448b8dbb7e6665ec6ffbfee7cd84b46b",
                            "1c2924af557e111376332ce8a23fcfc81651e2aefd592e965c7df88582966b71"};
const known_user k_op = {"op", "op pass", "253dcbfe0e3bb1f7858bba6a99c1dfa14b49373c1eb47a2982d6bec8951fb548",
                         "692bd50a21707de35c7ba3c03bb50b6a06b04d26d5ae46e4b07ba6d8e359acac"};
const known_user k_op_x = {"op_x", "opx pass",
                           "6113242a750d37cc5225fae3e27b7eb2e1ef26cbe3a827be8a77bc2c8a37bbbf",
                           "8f022d3929dc1c028b0cdfb8c960395b5f0fff8cfc627fe3b3044dbc826545d7"};
const known_user k_ivan = {"Иван", "пароль",
                           "cbab29eb29926a395efd1e08c8f5885e34da685e7a8e9209a7590dcb99fe04f8",
                           "f47ee443ad44087473698f3c617c606f7525654b2c6ea8799e07a8bc5d83f28a"};

// users.xml with the users and groups given as element texts.
inline std::string users_xml(const std::string& body, const char* ver = "1") {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"") + ver +
           "\" dt=\"\">\r\n" + body + "</MAIN>\r\n";
}

// The users of the tests: "op" and "op_x" in "view" (web client, history),
// "Иван" in "cfg" (configurator, passwords of others).
inline std::string standard_users() {
    return users_xml(
        "<user a=\"1\" n=\"admin\"/>\r\n"
        "<user a=\"1\" n=\"op\" f=\"Петров\" i=\"Пётр\" o=\"Петрович\" g=\"view\"/>\r\n"
        "<user a=\"1\" n=\"op_x\" g=\"view,cfg\"/>\r\n"
        "<user a=\"1\" n=\"Иван\" g=\"cfg\"/>\r\n"
        "<group n=\"view\" r=\"22,5\"/>\r\n"
        "<group n=\"cfg\" r=\"21,13\"/>\r\n");
}

inline std::string line_of(const known_user& u) {
    return std::string(u.name) + "=" + u.verifier + "\n";
}

// Writes the file, making its folders first.
inline void put(const std::string& path, const std::string& text) {
    qvCODE::qv_MkDirs(path.substr(0, path.rfind('/')).c_str());
    tm_test::write_file(path, text);
}

inline int file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// An installation with the default log kept.
class web_installation {
public:
    web_installation() : log(inst.tmp.file("main.log")) {}

    // Lays out users.xml and users.cfg.
    void users(const std::string& xml, const std::string& cfg) const {
        tm_test::write_file(tm_path_users_xml(), xml);
        tm_test::write_file(tm_path_users_cfg(), cfg);
    }
    void standard() const { users(standard_users(), line_of(k_admin) + line_of(k_op) + line_of(k_op_x)); }

    tm_core_test::installation inst;
    tm_default_log log;
};

}  // namespace tm_web_test
