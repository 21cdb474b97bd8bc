// Certificates made at test time with the openssl command, in a folder of
// the test's: self-signed CAs and EC leaf certificates signed by them, each
// as <name>.pem with its key <name>.key. Header-only.
#pragma once

#include <string>

#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

namespace tm_test {

// Made and used by the test's thread; the files live as long as the folder.
class cert_maker {
public:
    explicit cert_maker(std::string dir) : dir_(std::move(dir)) {}

    // Whether the openssl command is there.
    static bool available() {
        int status = -1;
        return qvCODE::qv_System("command -v openssl >/dev/null 2>&1", &status) == 0 && status == 0;
    }
    // A CA that may sign certificates; false with the command's output in
    // error().
    bool ca(const std::string& name) {
        return run(
            "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
            name + ".key -out " + name + ".pem -subj /CN=" + name +
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
    }
    // A certificate of ca with the extension lines ext
    // ("subjectAltName=IP:127.0.0.1", "extendedKeyUsage=clientAuth").
    bool leaf(const std::string& ca, const std::string& name, const std::string& ext) {
        write_file(dir_ + "/" + name + ".ext", ext + "\nbasicConstraints=CA:FALSE\n");
        return run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
                   ".key -out " + name + ".csr -subj /CN=" + name) &&
               run("openssl x509 -req -in " + name + ".csr -CA " + ca + ".pem -CAkey " + ca +
                   ".key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name + ".ext");
    }
    std::string pem(const std::string& name) const { return dir_ + "/" + name + ".pem"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
    // The failed command and what it wrote.
    const std::string& error() const { return error_; }

private:
    bool run(const std::string& cmd) {
        int status = -1;
        if (qvCODE::qv_System(("cd '" + dir_ + "' && " + cmd + " >>gen.log 2>&1").c_str(), &status) == 0 &&
            status == 0)
            return true;
        error_ = cmd + "\n" + read_file(dir_ + "/gen.log");
        return false;
    }

    std::string dir_;
    std::string error_;
};

}  // namespace tm_test
