// The configurator's commands on the whole road: the real tm_gateway, run as
// the service manager runs it, polls a register of the simulated Modbus
// device, calculates a signal and archives both. Headless chromium logs the
// configurator user in on the test pages; npm's ws then sends its commands
// over "tm_send" with that session: the log list and a live tail of the web
// log, the configuration read, stored, tested with an error and applied (the
// program restarts and runs the new signal), an archive backup whose copies
// the sqlite3 shell opens, a password change, a restart of the web server,
// the logout of the connection's own session, and last an uploaded package
// that the update installs through the stub tm_update.sh before the process
// ends. A client-only user is refused every guarded word.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "qv/qv_file.h"
#include "tests/support/tm_test_sqlite.h"
#include "tests/web/tm_web_device.h"
#include "tests/web/tm_web_gateway.h"
#include "tests/web/tm_ws_cmd_test.h"

using namespace tm_web_test;
using tm_test::count_of;
using tm_test::read_file;
using tm_test::wait_for;

namespace {

// The configurator user "conf": client hashes and verifier of its first
// password, and the client hash of the one it changes to (Python's hashlib,
// as in tm_web_gateway.h).
const char* const k_conf_password = "conf-pass 1";
const char* const k_conf_hash = "73d944dd2197b99d67ecd6ec72548b2b439c3329b6ede6d8bfb111d717f8cec9";
const char* const k_conf_verifier = "3ed9ad61d496ee20d586ed034bc3cb5ed13eb67d5c59564f40df3e626f9374c0";
const char* const k_conf_new_hash = "e74af011f74168d71ea24037411cf90f40386565b03a3c7a06012668174a74f5";

const char* const k_package = "tm_gw_GwR2_15600.tar.gz";
const char* const k_ntpq =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n"
    "*127.127.1.0     .LOCL.          10 l   12   64  377    0.000    0.000   0.000\n";

// A "tm_send" message: the session, the word and its payload.
std::string message_of(const std::string& id, const std::string& word, const std::string& payload) {
    return id + "*" + word + "$" + std::to_string(payload.size()) + "#" + payload;
}
std::string cmd(const std::string& id, const std::string& request) {
    return message_of(id, "send", "cmd#" + request);
}

// The installation's conf.xml: a register of the device at port, a signal
// calculated from the clock, both archived; extra signals go with them.
std::string conf(int port, const std::string& extra = "") {
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.05\">"
           "<ref tp=\"sig\" a=\"1\" var=\"tick\" sigtp=\"1\" db=\"1\"><exp>_SEC</exp></ref>"
           "<ref tp=\"sig\" a=\"1\" var=\"reg\" sigtp=\"1\" db=\"1\" vlmem=\"1\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"okP\"/><ref tp=\"sig\" a=\"1\" var=\"okC\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"okM\"/>" +
           extra +
           "</ref><ref tp=\"INPUT\" a=\"1\"><ref tp=\"port\" a=\"1\" nm=\"PT\" var_ok=\"okP\" log_sz=\"100\" "
           "kpsz=\"1\"><ref tp=\"canalTCP\" a=\"1\" nm=\"CT\" var_ok=\"okC\" ip=\"127.0.0.1\" port=\"" +
           std::to_string(port) +
           "\"/><ref tp=\"MBclient\" a=\"1\" nm=\"MT\" var_ok=\"okM\" kp=\"1\" mbtp=\"2\" mbtin=\"500\" "
           "mbpause=\"100\" log_sz=\"100\"><ref tp=\"MBfnRead\" a=\"1\" mbrt=\"3\" mbfn=\"3\">"
           "<ref tp=\"MBRegR\" a=\"1\" sig=\"reg\" mbn=\"0\"/></ref></ref></ref></ref></REFs>";
}

// The installation of the web tests with the configurator user "conf" (the
// configurator's rights, not 13: it changes its own password only), the
// client user oper, stubs of ntpq on PATH and of tm_update.sh in the
// program folder, and the archives' folder.
class Configurator : public WebGateway {
protected:
    void SetUp() override {
        WebGateway::SetUp();
        if (IsSkipped()) return;
        lay_out_web("");
        copy_test_pages();
        tm_test::write_file(prog + "users.xml",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n"
                            "<user a=\"1\" n=\"admin\"/>\r\n<user a=\"1\" n=\"conf\" g=\"conf\"/>\r\n"
                            "<user a=\"1\" n=\"oper\" g=\"client\"/>\r\n"
                            "<group n=\"conf\" r=\"7,8,9,10,11,12,15,16,17,18,19,20,21,25,26,27\"/>\r\n"
                            "<group n=\"client\" r=\"22\"/>\r\n</MAIN>\r\n");
        tm_test::write_file(prog + "users.cfg",
                            std::string("oper=") + k_oper_verifier + "\nconf=" + k_conf_verifier + "\n");
        stubs.add("ntpq", 0, k_ntpq);
        stubs.add("tm_update.sh", 0, "installed\n", "", prog);
        qvCODE::qv_MkDirs((tmp.path() + "/card/tm_db/").c_str());
    }

    // The messages of one connection that sends text, joined.
    std::string answer(const std::string& text, talk_result* seen = nullptr) {
        const talk_result r = talk("tm_send", {{0, text}});
        if (seen) *seen = r;
        std::string joined;
        for (const std::string& m : r.messages) joined += m;
        return joined;
    }
    // A configurator session of a login on the test pages by chromium, or
    // over npm's ws when there is no browser.
    std::string configurator_session() {
        if (!browser_missing().empty()) return session("conf", k_conf_hash, 0);
        std::map<std::string, std::string> steps = browse_configurator("conf", k_conf_password);
        EXPECT_EQ(steps["error"], "");
        EXPECT_EQ(steps["configurator"], "conf");
        EXPECT_EQ(steps["configurator_data"], "data conf");
        const std::string cookie = steps["configurator_cookie"];
        return cookie.substr(0, cookie.find(' '));
    }
    // Whether the web port takes connections (within 10 s).
    bool serving() const {
        const int fd = tm_test::connect_retry(port, 10000);
        if (fd >= 0) close(fd);
        return fd >= 0;
    }
    // The session id as the logs show it.
    static std::string masked(const std::string& id) { return id.substr(0, id.find('_') + 7); }

    stub_programs stubs{tmp.file("bin")};
};

class ConfiguratorRoad : public Configurator {
protected:
    void SetUp() override {
        Configurator::SetUp();
        if (IsSkipped()) return;
        if (!modbus_device::available(tmp)) GTEST_SKIP() << "Debian's python3-pymodbus is missing";
        ASSERT_TRUE(modbus.start(R"({"hr": [1234]})")) << read_file(tmp.file("sim/sim.err"));
        tm_test::write_file(prog + "conf.xml", conf(modbus.port));
        start();
    }

    modbus_device modbus{tmp.file("sim")};
};

TEST_F(ConfiguratorRoad, EveryCommandInTheRunningProgram) {
    const std::string id = configurator_session();
    ASSERT_EQ(id.rfind("conf_", 0), 0u) << id;
    ASSERT_TRUE(shows("reg", 1234, 8000)) << "the register is polled";

    // The log list holds both folders' logs; the web log's tail then
    // follows the requests below.
    const std::string logs = answer(cmd(id, "logs#"));
    for (const char* log : {"tm_gateway.log\r\n", "tm_web.log\r\n", "users.log\r\n"})
        EXPECT_NE(logs.find(log), std::string::npos) << log << " in " << logs;
    EXPECT_EQ(count_of(logs, "tm_web.log\r\n"), 1u) << logs;
    const std::string tail_out = tmp.file("tail.out");
    const pid_t tail = talk_async("tm_send", {{0, message_of(id, "log", "tm_web.log=200000")}},
                                  {"--for", "60000"}, tail_out);
    ASSERT_GT(tail, 0);
    ASSERT_TRUE(
        wait_for([&] { return read_file(tail_out).find(" СТАРТ http://") != std::string::npos; }, 5000))
        << "the tail of the web log: " << read_file(tail_out);

    // The running configuration, as it is on disk.
    const std::string running = read_file(prog + "conf.xml");
    EXPECT_EQ(answer(message_of(id, "send", "get#conf.xml#0#")), framed(running));

    // An upload is stored as a numbered copy; conf.xml stays.
    const std::string changed =
        conf(modbus.port,
             "<ref tp=\"sig\" a=\"1\" var=\"fresh\" sigtp=\"1\" vlmem=\"1\"><exp>reg + 1</exp></ref>");
    EXPECT_EQ(answer(message_of(id, "send", "post#conf.xml#" + changed)), framed("OK"));
    EXPECT_EQ(read_file(prog + "confs/000001conf.xml"), changed);
    EXPECT_EQ(read_file(prog + "conf.xml"), running);

    // A test streams the check's lines and ends with its verdict.
    talk_result tested;
    const std::string bad = conf(modbus.port, "<ref tp=\"sig\" a=\"1\" var=\"tick\"/>");
    const std::string check = answer(message_of(id, "test", bad), &tested);
    const std::string failed = " | ERR | Ошибка инициализации.";
    const size_t verdict = check.find(failed);
    ASSERT_NE(verdict, std::string::npos) << check;
    EXPECT_NE(check.rfind(" | ERR | ", verdict - 1), std::string::npos)
        << "the check's own lines first: " << check;
    EXPECT_EQ(check.find_first_not_of("\r\n", verdict + failed.size()), std::string::npos)
        << "the verdict is last: " << check;
    EXPECT_EQ(tested.close_code, 1000);
    EXPECT_EQ(read_file(prog + "conf.xml"), running);

    // The tail saw the connections of those requests come and go.
    EXPECT_TRUE(wait_for([&] { return count_of(read_file(tail_out), ":старт " + masked(id)) >= 4u; }, 3000))
        << read_file(tail_out);

    // An apply installs the changed configuration and restarts the program,
    // which runs the new signal; the tail ends with the web server.
    const size_t loaded = loads();
    const std::string applied = answer(message_of(id, "apply", changed));
    EXPECT_NE(applied.find(" | MES | OK."), std::string::npos) << applied;
    EXPECT_EQ(applied.find(" | ERR | "), std::string::npos) << applied;
    EXPECT_TRUE(wait_for([&] { return loads() > loaded; }, 20000)) << "no load after the apply";
    EXPECT_EQ(read_file(prog + "conf.xml"), changed);
    EXPECT_EQ(read_file(prog + "conf_back.xml"), changed);
    EXPECT_TRUE(shows("fresh", 1235, 8000)) << "the new signal runs";
    EXPECT_EQ(tm_test::wait_exit(tail, 10000), 0) << read_file(tail_out);
    ASSERT_TRUE(serving());

    // A backup copies every archive file below the folder; the copies are
    // databases.
    const std::string backup = tmp.path() + "/backup";
    const std::string records = answer(message_of(id, "backupdb", backup));
    ASSERT_GE(records.size(), 4u) << records;
    EXPECT_EQ(records.substr(records.size() - 4), "OK!#") << records;
    EXPECT_EQ(records.find("ERR - "), std::string::npos) << records;
    EXPECT_EQ(records.rfind("MES 1. ", 0), 0u) << records;
    EXPECT_NE(records.find("%%%"), std::string::npos) << "percentages: " << records;
    std::set<std::string> copies;
    qvCODE::qv_ScanFiles(copies, qvCODE::qv_ScanSpec{4, 100, backup + "/", "*"});
    ASSERT_GE(copies.size(), 2u) << "a status and a measurement archive: " << records;
    EXPECT_EQ(count_of(records, "MES "), copies.size()) << records;
    for (const std::string& copy : copies) {
        SCOPED_TRACE(copy);
        EXPECT_NE(records.find(". " + copy.substr(backup.size() + 1) + "#"), std::string::npos) << records;
        EXPECT_EQ(tm_test::sqlite(copy, "PRAGMA integrity_check;"), "ok\n");
    }

    // A password change of one's own: the new password logs in, the old
    // one no longer does.
    EXPECT_EQ(answer(cmd(id, std::string("setpass##old=") + k_conf_hash + "\nconf=" + k_conf_new_hash)),
              framed("OK"));
    const std::vector<login_result> after = logins(
        ws_url(), "", {{0, message("conf", k_conf_new_hash, 0)}, {0, message("conf", k_conf_hash, 0)}});
    EXPECT_EQ(after[0].answer.rfind("conf_sess=conf_", 0), 0u) << after[0].answer;
    EXPECT_EQ(after[1].answer.find("conf_sess="), std::string::npos) << after[1].answer;
    const std::string second = session("conf", k_conf_new_hash, 0);
    ASSERT_FALSE(second.empty());

    // The time service's status, from the stub.
    EXPECT_EQ(answer(cmd(id, "ntpq#")), framed(k_ntpq));

    // A restart of the web server: it comes back, and new connections are
    // served.
    const size_t started = count_of(web_log(), " СТАРТ http://");
    const size_t changes = count_of(web_log(), " | MES | Изменение конфигурации.");
    EXPECT_EQ(answer(cmd(id, "restart#")), "");
    EXPECT_TRUE(wait_for([&] { return count_of(web_log(), " СТАРТ http://") > started; }, 10000))
        << web_log();
    EXPECT_EQ(count_of(web_log(), " | MES | Изменение конфигурации."), changes + 1) << web_log();
    ASSERT_TRUE(serving());
    EXPECT_EQ(answer(cmd(id, "ntpq#")), framed(k_ntpq));

    // A logout ends the connection's own session: its id has no session
    // any more, the other session of the user lives on.
    talk_result out;
    EXPECT_EQ(answer(cmd(id, "logout#" + id), &out), "");
    EXPECT_EQ(out.close_code, 1000);
    talk_result refused;
    EXPECT_EQ(answer(cmd(id, "ntpq#"), &refused), "");
    EXPECT_EQ(refused.close_code, 1000);
    EXPECT_TRUE(
        wait_for([&] { return web_log().find("нет сессии: " + masked(id)) != std::string::npos; }, 3000))
        << web_log();
    EXPECT_EQ(answer(cmd(second, "ntpq#")), framed(k_ntpq));

    // Last, an update package made by tar: uploaded in a frame of its own,
    // accepted, installed by the script with its four arguments, and gone
    // when the process ends with 0.
    const std::string content = tmp.file("content");
    qvCODE::qv_MkDirs((content + "/opt/tm/").c_str());
    tm_test::write_file(content + "/opt/tm/ver", "15600\n");
    const std::string made = tmp.file(k_package);
    const pid_t tar = tm_test::spawn({"tar", "czf", made, "-C", content, "opt"}, tmp.file("tar.err"));
    ASSERT_EQ(tm_test::wait_exit(tar, 10000), 0) << read_file(tmp.file("tar.err"));
    const std::string bytes = read_file(made);
    const std::string upload = tmp.path() + "/ram/temp/" + k_package;
    const std::string header =
        second + "*file$" + std::to_string(bytes.size()) + "#" + std::string(k_package) + "#";
    const talk_result uploaded = talk("tm_send", {{0, header}, {300, "@" + made}});
    ASSERT_EQ(uploaded.messages.size(), 2u) << ::testing::PrintToString(uploaded.messages);
    EXPECT_EQ(uploaded.messages[0], "OK");
    EXPECT_EQ(uploaded.messages[1], "END");
    EXPECT_EQ(uploaded.close_code, 1000);
    EXPECT_EQ(read_file(upload), bytes);

    EXPECT_EQ(answer(cmd(second, std::string("update#") + k_package)), framed("OK"));
    const int status = tm_test::wait_exit(pid_, 30000);
    pid_ = -1;
    ASSERT_TRUE(status != -1 && WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const runs ran = stubs.runs("tm_update.sh");
    ASSERT_EQ(ran.size(), 1u);
    ASSERT_EQ(ran[0].size(), 5u) << ::testing::PrintToString(ran[0]);
    EXPECT_EQ(ran[0][0], prog + "tm_update.sh");
    EXPECT_EQ(ran[0][1].rfind(tmp.path() + "/opt/tm_olds/", 0), 0u) << ran[0][1];
    EXPECT_EQ(ran[0][1].substr(ran[0][1].size() - 6), "_conf/") << ran[0][1];
    EXPECT_EQ(args(ran[0].begin() + 2, ran[0].end()), (args{upload, prog, tmp.path() + "/ram/temp/"}));
    EXPECT_FALSE(tm_test::file_exists(upload));
    const std::string update_log = read_file(prog + "logs/tm_update.log");
    EXPECT_NE(update_log.find("installed\n"), std::string::npos) << update_log;
    const std::string missing = browser_missing();
    if (!missing.empty()) GTEST_SKIP() << "logged in over npm's ws: " << missing;
}

// The client user's session may open the web client only: every guarded
// word is refused, and a refused word changes nothing.
TEST_F(Configurator, AClientUserIsRefusedEveryGuardedWord) {
    start();
    const std::string id = session("oper", k_oper_hash, 1);
    ASSERT_FALSE(id.empty());
    struct row {
        const char* name;
        std::string text;
    } rows[] = {
        {"update", cmd(id, std::string("update#") + k_package)},
        {"file", id + "*file$10#x.bin#"},
        {"lim set", cmd(id, "lim#set#tick=1")},
        {"del of a scheme", cmd(id, "scheme#del#s")},
        {"del of a map", cmd(id, "maps#del#m")},
        {"del of a script", cmd(id, "luascript#del#u")},
        {"script list", cmd(id, "luascript#")},
        {"script load", cmd(id, "luascript#load#u")},
        {"confs", cmd(id, "confs#")},
        {"logs", cmd(id, "logs#")},
        {"log", message_of(id, "log", "tm_web.log=1000")},
        {"sysconf", cmd(id, "sysconf#")},
        {"setsys", cmd(id, "setsys#A B")},
        {"ntpq", cmd(id, "ntpq#")},
        {"dbpart", cmd(id, "dbpart#test")},
        {"dislist", cmd(id, "dislist#")},
        {"disdel", cmd(id, "disdel#d")},
        {"confdis", cmd(id, "confdis#")},
        {"logarh", cmd(id, "logarh#")},
        {"logarhlist", cmd(id, "logarhlist#")},
        {"logarhdel", cmd(id, "logarhdel#a.zip")},
        {"post of conf.xml", message_of(id, "send", "post#conf.xml#<REFs/>")},
        {"test", message_of(id, "test", k_conf)},
        {"backupdb", message_of(id, "backupdb", tmp.path() + "/backup")},
    };
    // What a refused word would otherwise have touched.
    const std::vector<std::string> kept = {prog + "scheme/s.xml", prog + "maps/m.map", prog + "luauser/u.lua",
                                           prog + "logarh/a.zip", tmp.path() + "/ram/temp/" + k_package};
    for (const std::string& file : kept) {
        qvCODE::qv_MkDirs(qvCODE::qv_ParentDir(file).c_str());
        tm_test::write_file(file, "kept");
    }
    // Eight at a time, each on a connection of its own.
    std::vector<pid_t> talks;
    for (size_t i = 0; i < std::size(rows); ++i) {
        if (i >= 8) {
            EXPECT_EQ(tm_test::wait_exit(talks[i - 8], 20000), 0) << rows[i - 8].name;
        }
        talks.push_back(
            talk_async("tm_send", {{0, rows[i].text}}, {}, tmp.file("refused" + std::to_string(i))));
    }
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].name);
        if (i + 8 >= std::size(rows)) {
            EXPECT_EQ(tm_test::wait_exit(talks[i], 20000), 0);
        }
        const talk_result r = talk_lines(read_file(tmp.file("refused" + std::to_string(i))));
        std::string joined;
        for (const std::string& m : r.messages) joined += m;
        EXPECT_EQ(joined, framed(k_no_right));
        EXPECT_EQ(r.close_code, 1000);
    }
    for (const std::string& file : kept) EXPECT_EQ(read_file(file), "kept") << file;
    EXPECT_FALSE(tm_test::file_exists(prog + "confs/000001conf.xml"));
    EXPECT_FALSE(tm_test::file_exists(tmp.path() + "/ram/temp/x.bin"));
    EXPECT_FALSE(tm_test::file_exists(tmp.path() + "/backup"));
    EXPECT_TRUE(stubs.runs("ntpq").empty());
    // Still serving.
    EXPECT_EQ(get("/").code, "200");
}

}  // namespace
