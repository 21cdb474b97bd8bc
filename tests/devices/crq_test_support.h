// The test bed of the CRQ service: a runtime core over a few measurements
// with a "CRQsvr" and its channels loaded from a generated conf.xml, the
// check texts of the Modbus tests' catalogue, and a measurement archive the
// test hands the core: the archive engine's stand-in with a file made by
// the sqlite3 shell in the archive's schema.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "core/tm_buff.h"
#include "devices/tm_crq.h"
#include "qv/qv_cfg.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/archive/tm_db_test_archive.h"
#include "tests/core/tm_core_test.h"
#include "tests/modbus/tm_mb_master_fixture.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_sqlite.h"

namespace crq_test {

using mb_master_test::ref;

// A core whose measurement archive is the one the test gives it, and
// whose producers' hand-over the test reads (recording_core).
class crq_core : public tm_core_test::recording_core {
public:
    using recording_core::recording_core;
    i_archive* measurement_archive() override { return archive; }
    i_archive* archive = nullptr;
};

// A "CRQsvr" "C" (state cok) with the attributes, defaults for those attrs
// does not name: port 18088, crqmax 1, log_sz 1.
inline std::string service(const std::string& children, const std::string& attrs = "") {
    std::string all = "var_ok=\"cok\" " + attrs;
    for (const char* d : {"port=\"18088\"", "crqmax=\"1\"", "log_sz=\"1\""}) {
        const std::string key = std::string(d).substr(0, std::string(d).find('=') + 1);
        if ((" " + attrs).find(" " + key) == std::string::npos) all += std::string(" ") + d;
    }
    return ref("CRQsvr", "C", all, children);
}

// A "CRQch" named after its channel.
inline std::string channel(const std::string& crqc, const std::string& sig, const std::string& attrs = "") {
    return ref("CRQch", crqc, "sig=\"" + sig + "\" crqc=\"" + crqc + "\" " + attrs);
}

// The signals: cok the state; m1 (2 digits, kW, archived), m2 (1 digit), m3
// (an integer) and e1 (3 digits, archived) measurements; t1 a status.
inline std::string signals() {
    return "<ref tp=\"sig\" a=\"1\" var=\"cok\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"m1\" sigtp=\"2\" sigpr=\"2\" un=\"кВт\" db=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"m2\" sigtp=\"2\" sigpr=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"m3\" sigtp=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"e1\" sigtp=\"2\" sigpr=\"3\" db=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"t1\"/>";
}

// One stored row of the archive file.
struct row {
    const char* name;
    long long time;
    double value;
    unsigned status;
};

// 2024-03-01 00:00:00 UTC.
constexpr long long k_march = 1709251200000LL;

class fixture : public ::testing::Test {
protected:
    fixture() : catalog_(mb_master_test::server_catalog(), mb_master_test::message_table()) {}
    ~fixture() override {
        if (crq()) crq()->stop();
        if (core) qvCODE::qv_ThreadWaitAll(&core->threads, 0, 20000);
    }

    // Loads the configuration with the service under "OUTPUT": "" when it
    // passed the checks, else the core's ERR lines.
    std::string load(const std::string& body) {
        archive_.reset();
        core = inst.core<crq_core>();
        const std::string xml = "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + signals() +
                                "</ref><ref tp=\"OUTPUT\" a=\"1\">" + body + "</ref></REFs>";
        if (core->load_config(xml, false, false) == 1) return "";
        std::string out;
        for (const std::string& l : inst.log().lines("ERR")) out += l + "\n";
        return out.empty() ? "failed without an ERR line" : out;
    }
    tm_crq* crq() {
        if (!core) return nullptr;
        for (tm_ref* r : core->objects) {
            if (tm_crq* c = r->as_crq()) return c;
        }
        return nullptr;
    }
    tm_sig* sig(const std::string& name) { return core->signals.at(name); }
    // The signal's current value, as CALC would set it.
    void set(const std::string& name, double value, uint32_t flags = 0, long long time = k_march) {
        tm_rlock l(&core->signal_mutex);
        sig(name)->value = muDS{value, flags, time};
    }
    // The answer's text for the target; "(closed)" when the connection is
    // to close without one.
    std::string answer(const std::string& target) {
        std::string text;
        return crq()->build_answer(target, text) ? text : "(closed)";
    }

    // A measurement archive on a file of the rows, handed to the core;
    // false when it did not open.
    bool archive_of(const std::vector<row>& rows) {
        const std::string path = inst.tmp.file("ti" + std::to_string(++files_) + ".sqlite");
        std::string sql = tm_db_test::schema_sql;
        sql += "PRAGMA user_version = 5;\nINSERT INTO tLOG VALUES(1, 1, 2, 1);\n";
        std::vector<std::string> names;
        for (const row& r : rows) {
            if (std::find(names.begin(), names.end(), r.name) != names.end()) continue;
            names.push_back(r.name);
            sql += "INSERT INTO tSIG VALUES(" + std::to_string(names.size()) + ", '" + r.name +
                   "', 2, 0, '');\n";
        }
        for (const row& r : rows) {
            const size_t id = std::find(names.begin(), names.end(), r.name) - names.begin() + 1;
            sql += "INSERT INTO tMES VALUES(" + std::to_string(id) + ", " + std::to_string(r.time) + ", " +
                   std::to_string(r.value) + ", " + std::to_string(r.status) + ");\n";
        }
        tm_test::sqlite(path, sql);
        archive_.reset(new tm_db_test::test_archive(core.get(), path));
        qvCODE::qv_cfg settings(tm_path_all_cfg().c_str());
        core->archive = archive_.get();
        return archive_->open_here(settings);
    }

    tm_test_catalog catalog_;
    tm_core_test::installation inst;
    std::unique_ptr<crq_core> core;
    std::unique_ptr<tm_db_test::test_archive> archive_;
    int files_ = 0;
};

}  // namespace crq_test
