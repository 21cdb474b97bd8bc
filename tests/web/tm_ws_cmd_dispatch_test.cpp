// The configurator's "cmd" requests as tm_ws_send_command hands them over:
// the rights of every guarded word, names that would leave their folder,
// offsets from the browser, the lists (logs, scripts, sounds, records,
// stored configurations), the limit signals, the memory-card database, the
// deletes and their errors, "ntpq" through its pipe, "logout" and the
// restart of the web server from a thread of its own group.
#include "web/tm_ws_cmd.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"
#include "tests/support/tm_test_gated_clock.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"
#include "tests/web/tm_ws_cmd_test.h"
#include "web/tm_login.h"
#include "web/tm_ws.h"

using namespace tm_web_test;
using tm_test::file_exists;
using tm_test::read_file;

namespace {

void put(const std::string& path, const std::string& content) {
    qvCODE::qv_MkDirs(qvCODE::qv_PathPart(path.c_str(), 3).c_str());
    tm_test::write_file(path, content);
}

std::string not_found(const std::string& path) {
    errno = ENOENT;
    return framed("ERR - " + qvCODE::qv_LocMsg().file_find_err(path));
}

class Dispatch : public Commands {
protected:
    Dispatch() {
        signals =
            "<ref tp=\"sig\" a=\"1\" var=\"X\" sigtp=\"2\" sigpr=\"1\" lim=\"1\" db=\"1\"/>"
            "<ref tp=\"sig\" a=\"1\" var=\"Y\"><exp>X + 1</exp></ref>";
    }

    // The request as it follows "cmd#" in a "send" message, its answer.
    std::string cmd(const std::string& user, const std::string& request) {
        last = command(user, "send$0#cmd#", request);
        tm_ws_cmd_dispatch(*last);
        return output_of(*last);
    }

    tm_ws_protocol_SEND* last = nullptr;
};

TEST_F(Dispatch, EveryGuardedWordChecksItsRight) {
    struct row {
        const char* request;
        int right;  // 0: open to every user
        // Whether the admin's run is harmless here (no thread, no archive).
        bool run;
    };
    const row rows[] = {
        {"sysconf#", 11, true},
        {"confs#", 21, true},
        {"confs#0#000001conf.xml", 21, true},
        {"logs#", 21, true},
        {"lim#set#_maxv_X=5", 2, true},
        {"ntpq#", 15, true},
        {"reboot#", 15, true},
        {"restart#", 15, false},
        {"setsys#A", 11, false},
        {"dbpart#test", 20, true},
        {"update#x.tar.gz", 11, true},
        {"dislist#", 17, true},
        {"disdel#r", 18, true},
        {"confdis#", 10, true},
        {"logarh#", 25, false},
        {"logarhlist#", 25, true},
        {"logarhdel#x", 25, true},
        {"dbdel#", 26, true},
        {"scheme#del#a", 16, true},
        {"maps#del#a", 16, true},
        {"luascript#", 21, true},
        {"luascript#load#s", 21, true},
        {"luascript#del#s", 27, true},
        // What the web client reads stays open.
        {"exp#Y", 0, true},
        {"lim#get#X", 0, true},
        {"scheme#", 0, true},
        {"scheme#load#a", 0, true},
        {"maps#", 0, true},
        {"maps#load#a", 0, true},
        {"loc#", 0, true},
        {"loc.x#", 0, true},
        {"json.x#", 0, true},
        {"audio#", 0, true},
        {"dbpartget#", 0, true},
        {"BACKserver#", 0, true},
    };
    stubs.add("ntpq", 0, "peers\n");
    stubs.add("gzip", 0);
    const std::vector<int> conf_rights{7, 8, 9, 10, 11, 12, 16, 19, 21, 27};
    const std::string refused = framed(k_no_right);
    for (const row& r : rows) {
        SCOPED_TRACE(r.request);
        EXPECT_EQ(cmd("client", r.request) == refused, r.right != 0);
        const bool conf_may = r.right == 0 || std::count(conf_rights.begin(), conf_rights.end(), r.right) > 0;
        if (!r.run) continue;
        EXPECT_EQ(cmd("conf", r.request) == refused, !conf_may);
        EXPECT_NE(cmd("admin", r.request), refused);
    }
    EXPECT_TRUE(server.restarts > 0) << "the admin's reboot reached the server";
}

TEST_F(Dispatch, MalformedAndUnknownRequests) {
    EXPECT_EQ(cmd("admin", "sysconf"), framed("ERR - not found par"));
    EXPECT_EQ(cmd("admin", ""), framed("ERR - not found par"));
    EXPECT_EQ(cmd("admin", "nosuch#x"), framed("ERR - UNKNOWN cmd nosuch"));
    EXPECT_EQ(cmd("admin", "#"), framed("ERR - UNKNOWN cmd "));
    EXPECT_EQ(cmd("admin", "lim#X"), framed("ERR - not found lim"));
    EXPECT_EQ(cmd("admin", "exp#"), framed("ERR - not found expr"));
    EXPECT_EQ(cmd("admin", "exp#nosuch"), framed("ERR - not found expr"));
    EXPECT_EQ(cmd("admin", "update#"), framed("ERR - not found file name"));
    EXPECT_EQ(cmd("admin", "luascript#other#s"), "") << "another action has no answer";
    EXPECT_NE(cmd("client", "exp#Y").find("\"lns\""), std::string::npos);
}

TEST_F(Dispatch, NamesThatLeaveTheirFolderAreNoFiles) {
    const std::string secret = "<secret/>";
    const std::string conf = "<REFs/>";
    put(tm_path_conf_xml(), conf);
    // One file beside every folder a name could climb out of.
    for (const std::string& folder :
         {tm_path_confs_dir(), tm_path_dis_dir(), tm_path_logarh_dir(), tm_path_luauser_dir(),
          tm_path_loc_dir(), tm_path_luascript_dir(), tm_path_scheme_dir(), tm_path_maps_dir()}) {
        put(folder + "../out.lua", secret);
        put(folder + "../out.xml", secret);
        put(folder + "../out.map", secret);
        put(folder + "../out.json", secret);
        put(folder + "../out.cfg", secret);
        put(folder + "../out.dat", secret);
        put(folder + "../out", secret);
    }
    put(tm_path_loc_dir() + "a/b.json", secret);
    struct row {
        const char* request;
        bool sends_conf;  // "confs" falls back to conf.xml
    };
    const row rows[] = {
        {"confs#0#../out", true},      {"confs#0#sub/out", true},       {"luascript#load#../out", false},
        {"luascript#load#a/b", false}, {"luascript#del#../out", false}, {"scheme#load#../out", false},
        {"scheme#del#../out", false},  {"maps#load#../out", false},     {"maps#del#../out", false},
        {"loc.../out#", false},        {"loc../out#", false},           {"json.a/b#", false},
        {"json.../out#", false},       {"logarhdel#../out", false},     {"disdel#../out", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.request);
        const std::string answer = cmd("admin", r.request);
        EXPECT_EQ(answer.find(secret), std::string::npos) << answer;
        if (r.sends_conf) {
            EXPECT_EQ(answer, framed(conf));
        } else {
            EXPECT_NE(answer.find("ERR - "), std::string::npos) << answer;
        }
    }
    for (const std::string& folder : {tm_path_dis_dir(), tm_path_logarh_dir(), tm_path_luauser_dir(),
                                      tm_path_scheme_dir(), tm_path_maps_dir()}) {
        SCOPED_TRACE(folder);
        for (const char* name : {"out", "out.cfg", "out.dat", "out.lua", "out.xml", "out.map"})
            EXPECT_TRUE(file_exists(folder + "../" + name)) << name;
    }
    // The cut-down names answer as files that are not there.
    EXPECT_EQ(cmd("admin", "json.a/b#"), not_found(tm_path_loc_json("a/b")));
}

TEST_F(Dispatch, OffsetsFromTheBrowserAreDecimalAndNotNegative) {
    put(tm_path_confs_dir() + "000001conf.xml", "0123456789");
    put(tm_path_conf_xml(), "<REFs/>");
    put(tm_path_luauser_dir() + "s.lua", "-- script\nabcdef");
    const std::string copy = tm_path_confs_dir() + "000001conf.xml";
    const std::string script = tm_path_luauser_file("s");
    struct row {
        const char* request;
        std::string answer;
    };
    const row rows[] = {
        {"confs#0#000001conf.xml", framed("0123456789")},
        {"confs#7#000001conf.xml", framed("789")},
        {"confs#-2000000000#000001conf.xml", not_found(copy)},
        {"confs#-1#000001conf.xml", not_found(copy)},
        {"confs#1x#000001conf.xml", not_found(copy)},
        {"confs#99999999999999999999#000001conf.xml", not_found(copy)},
        {"confs#10#000001conf.xml", not_found(copy)},
        {"luascript#load#s", framed("-- script\nabcdef")},
        {"luascript#load#s#13", framed("def")},
        {"luascript#load#s#-4", not_found(script)},
        {"luascript#load#s#4294967296", not_found(script)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.request);
        EXPECT_EQ(cmd("conf", r.request), r.answer);
    }
}

TEST_F(Dispatch, StoredConfigurationsAreListedWithTheirTimes) {
    put(tm_path_confs_dir() + "000002conf.xml", "b");
    put(tm_path_confs_dir() + "000001conf.xml", "a");
    put(tm_path_confs_dir() + "notes.txt", "x");
    std::string stamp;
    struct stat st;
    ASSERT_TRUE(qvCODE::qv_FileStat((tm_path_confs_dir() + "000001conf.xml").c_str(), st));
    qvCODE::qv_DateToText(stamp, " (%Y.%m.%d %H:%M:%S)", static_cast<long long>(st.st_mtime) * 1000);
    const std::string answer = cmd("conf", "confs#");
    EXPECT_EQ(answer.find("000001conf.xml" + stamp + "\r\n"), answer.find('#') + 1) << answer;
    EXPECT_LT(answer.find("000001conf.xml"), answer.find("000002conf.xml"));
    EXPECT_EQ(answer.find("notes"), std::string::npos);
    EXPECT_EQ(qvCODE::qv_Utf8Length(answer.substr(answer.find('#') + 1).c_str()),
              2 * (std::string("000001conf.xml").size() + stamp.size() + 2));
}

TEST_F(Dispatch, LogsListBothFoldersOnce) {
    put(tm_path_logs_dir(false) + "a.log", "");
    put(tm_path_logs_dir(false) + "b.log", "");
    put(tm_path_logs_dir(true) + "b.log", "");
    put(tm_path_logs_dir(true) + "c.log", "");
    put(tm_path_logs_dir(true) + "c.txt", "");
    const std::string answer = cmd("conf", "logs#");
    // The test's own logs lie there too: only the laid-out ones are looked at.
    EXPECT_EQ(tm_test::count_of(answer, "\nb.log\r\n") + tm_test::count_of(answer, "#b.log\r\n"), 1u)
        << answer;
    for (const char* name : {"a.log\r\n", "c.log\r\n"})
        EXPECT_EQ(tm_test::count_of(answer, name), 1u) << name;
    EXPECT_EQ(answer.find("c.txt"), std::string::npos);
    EXPECT_LT(answer.find("a.log"), answer.find("b.log"));
    EXPECT_LT(answer.find("b.log"), answer.find("c.log"));
}

TEST_F(Dispatch, LimitsAreSetLineByLineAndRead) {
    core->take_pushed();
    EXPECT_EQ(cmd("admin", "lim#set#_maxv_X=5;;_minv_X=-3"), framed("OK"));
    const tm_upd_list pushed = core->take_pushed();
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed.front().sig, core->signals.at("_maxv_X"));
    EXPECT_EQ(pushed.front().value.value, 5);
    EXPECT_EQ(pushed.back().sig, core->signals.at("_minv_X"));
    EXPECT_EQ(pushed.back().value.value, -3);
    const std::string read = cmd("client", "lim#get#X");
    EXPECT_NE(read.find("_maxv_X="), std::string::npos) << read;
    EXPECT_EQ(cmd("client", "lim#get#nosuch"), framed(""));
}

TEST_F(Dispatch, ScriptsAreListedOnceWithTheirFirstLine) {
    const std::string builtin = tm_path_luascript_dir();
    const std::string user = tm_path_luauser_dir();
    put(builtin + "tmsA.lua", "-- Built-in A --\r\nprint(1)\n");
    put(user + "tmsA.lua", "-- the user's A\n");
    put(user + "b.x.lua", "\t- Опис b\nx");
    put(user + "long.lua", std::string(60, 'z') + "\n");
    put(user + "bad.lua", "\xff\xfe line\n");
    put(builtin + "tmsP.pack", "binary");
    put(user + "b.pack", "binary");
    put(builtin + "other.lua", "-- not tms\n");
    EXPECT_EQ(cmd("conf", "luascript#"),
              framed("[[\"tmsA\",\"Built-in A\"],[\"b\",\"Опис b\"],[\"bad\",\"\"],[\"long\",\"" +
                     std::string(50, 'z') + "\"],[\"tmsP\",\"\"]]"));
}

TEST_F(Dispatch, ScriptsLoadTheBuiltInFirstAndDeleteOnlyTheUsers) {
    put(tm_path_luascript_dir() + "tmsA.lua", "built-in");
    put(tm_path_luauser_dir() + "tmsA.lua", "user's");
    put(tm_path_luauser_dir() + "mine.lua", "mine");
    EXPECT_EQ(cmd("conf", "luascript#load#tmsA"), framed("built-in"));
    EXPECT_EQ(cmd("conf", "luascript#load#mine"), framed("mine"));
    EXPECT_EQ(cmd("conf", "luascript#load#none"), not_found(tm_path_luauser_file("none")));
    EXPECT_EQ(cmd("conf", "luascript#del#tmsA"), framed("ERR - 'tms' scripts read only"));
    EXPECT_TRUE(file_exists(tm_path_luascript_file("tmsA")));
    std::remove(tm_path_luascript_file("tmsA").c_str());
    EXPECT_EQ(cmd("conf", "luascript#del#tmsA"), framed("ERR - 'tms' scripts read only"));
    EXPECT_TRUE(file_exists(tm_path_luauser_file("tmsA")));
    EXPECT_EQ(cmd("conf", "luascript#del#mine"), framed("OK"));
    EXPECT_FALSE(file_exists(tm_path_luauser_file("mine")));
    EXPECT_EQ(cmd("conf", "luascript#del#mine"), not_found(tm_path_luauser_file("mine")));
}

TEST_F(Dispatch, SoundsAreOrderedByTheirFullPath) {
    put(tm_path_audio_dir() + "_b.wav", "");
    put(tm_path_audio_dir() + "_a.wav", "");
    put(tm_path_audio_dir() + "plain.wav", "");
    put(tm_path_audiouser_dir() + "z.mp3", "");
    put(tm_path_audiouser_dir() + "\"q\".wav", "");
    const bool builtin_first = tm_path_audio_dir() < tm_path_audiouser_dir();
    const std::string builtin = "\"_a.wav\",\"_b.wav\"";
    const std::string user = "\"\\\"q\\\".wav\",\"z.mp3\"";
    EXPECT_EQ(cmd("client", "audio#"),
              framed("[" + (builtin_first ? builtin + "," + user : user + "," + builtin) + "]"));
}

TEST_F(Dispatch, DisturbanceRecordsAreListedAndDeletedInPairs) {
    const std::string dis = tm_path_dis_dir();
    put(dis + "r1.cfg", "");
    put(dis + "r1.dat", "");
    put(dis + "r2.cfg", "");
    put(dis + "r0.cfg", "");
    put(dis + "r0.dat", "");
    EXPECT_EQ(cmd("admin", "dislist#"), framed("r0\r\nr1\r\n"));
    EXPECT_EQ(cmd("admin", "disdel#r1"), framed("OK"));
    EXPECT_FALSE(file_exists(dis + "r1.cfg"));
    EXPECT_FALSE(file_exists(dis + "r1.dat"));
    // A ".dat" that is a folder with content cannot go, and the ".cfg" is
    // missing: both say so.
    put(dis + "r3.dat/inside", "x");
    const std::string answer = cmd("admin", "disdel#r3");
    const std::string part_cfg = "НЕ удалось удалить файл: " + dis + "r3.cfg\r\n";
    const std::string part_dat = "НЕ удалось удалить файл: " + dis + "r3.dat\r\n";
    EXPECT_EQ(answer, framed("ERR - " + part_cfg + qvCODE::qv_StrError(ENOENT) + "\r\n" + part_dat +
                             qvCODE::qv_StrError(ENOTEMPTY)));
    EXPECT_TRUE(file_exists(dis + "r3.dat/inside"));
}

TEST_F(Dispatch, LogArchivesAreListedAndDeleted) {
    put(tm_path_logarh_dir() + "b.tar.gz", "");
    put(tm_path_logarh_dir() + "a.tar.gz", "");
    EXPECT_EQ(cmd("admin", "logarhlist#"), framed("a.tar.gz\r\nb.tar.gz\r\n"));
    EXPECT_EQ(cmd("admin", "logarhdel#a.tar.gz"), framed("OK"));
    EXPECT_FALSE(file_exists(tm_path_logarh_dir() + "a.tar.gz"));
    const std::string path = tm_path_logarh_dir() + "a.tar.gz";
    EXPECT_EQ(cmd("admin", "logarhdel#a.tar.gz"),
              framed("ERR - НЕ удалось удалить файл: " + path + "\r\n" + qvCODE::qv_StrError(ENOENT)));
}

TEST_F(Dispatch, TheCardDatabase) {
    const std::string folder = tm_path_card_db_dir();
    ASSERT_TRUE(file_exists(folder));
    EXPECT_EQ(cmd("admin", "dbpart#test"), framed("OK"));
    EXPECT_EQ(cmd("admin", "dbpart#"),
              framed("ERR - " + qvCODE::qv_LocMsg().format("wsDBuse",
                                                           "disk DB is used, because exists folder: %tm_db%",
                                                           "%tm_db%", folder.c_str(), nullptr)));
    tm_test::remove_tree(folder);
    EXPECT_EQ(cmd("admin", "dbpart#test"), framed("NO"));
    const std::string partition = inst.tmp.file("mmcp1");
    std::string report;
    ASSERT_TRUE(tm_load_parameter_text("{\"files\": {\"dbpart\": \"" + partition + "\"}}", "pars", report))
        << report;
    EXPECT_EQ(cmd("admin", "dbpart#"), framed("ERR - not found drive " + partition));
    std::string device;
    std::string read_partition;
    tm_db_card_devices(device, read_partition);
    EXPECT_EQ(cmd("client", "dbpartget#"),
              framed("{\"dev\":\"" + device + "\",\"part\":\"" + partition + "\"}"));

    // With the device there the system script mounts it, on its own thread.
    tm_test::write_file(partition, "");
    tm_test::gated_clock clock;
    stubs.add("tm_sys.sh", 0, "mounted\n", "", inst.prog);
    EXPECT_EQ(cmd("admin", "dbpart#"), framed("OK"));
    ASSERT_TRUE(clock.wait_asleep(1));
    clock.release();
    const std::string log = tm_path_log_file("tm_sys", false);
    EXPECT_TRUE(tm_test::wait_for(
        [&] { return !stubs.runs("tm_sys.sh").empty() && qvCODE::qv_LogByName(log) == nullptr; }, 10000));
    EXPECT_EQ(stubs.runs("tm_sys.sh"), (runs{{inst.prog + "tm_sys.sh", "DBPART", "DBMOUNT"}}));
}

TEST_F(Dispatch, NtpqRunsDirectlyAndItsOutputIsCut) {
    std::string out;
    for (int i = 0; out.size() < 20000; ++i) out += "peer " + std::to_string(i) + "\n";
    stubs.add("ntpq", 0, out);
    EXPECT_EQ(cmd("admin", "ntpq#"), framed(out.substr(0, 10000)));
    ASSERT_EQ(stubs.runs("ntpq").size(), 1u);
    EXPECT_EQ(stubs.runs("ntpq")[0], (args{stubs.dir() + "ntpq", "-p"}));
}

TEST_F(Dispatch, LogoutEndsOnlyTheConnectionsOwnSession) {
    const std::string other = session("conf");
    tm_ws_protocol_SEND* c = command("conf", "send$0#cmd#", "");
    const std::string own = c->work.text.substr(0, c->work.text.find('*'));
    c->work.text += "logout#" + other;
    tm_ws_cmd_dispatch(*c);
    EXPECT_EQ(output_of(*c), "") << "no answer";
    EXPECT_TRUE(tm_web_sessions::instance().validate(other));
    c->work.text = own + "*send$0#cmd#logout#" + own;
    c->pos = own.size() + 1 + std::string("send$0#cmd#").size();
    tm_ws_cmd_dispatch(*c);
    EXPECT_EQ(output_of(*c), "");
    EXPECT_FALSE(tm_web_sessions::instance().validate(own));
    EXPECT_TRUE(tm_web_sessions::instance().validate(other));
}

TEST_F(Dispatch, DatabaseResetAndRebootReachTheServer) {
    EXPECT_EQ(cmd("admin", "dbdel#"), framed("OK"));
    EXPECT_EQ(server.restarts, 1);
    EXPECT_EQ(cmd("admin", "reboot#"), "");
    EXPECT_EQ(server.restarts, 2);
    EXPECT_EQ(cmd("admin", "BACKserver#"), framed(""));
    EXPECT_EQ(cmd("admin", "sysconf#"), framed("OK"));
    EXPECT_EQ(cmd("admin", "confdis#"), framed("OK"));
}

// A restart asked on a thread of the web server's own group, as the
// "tm_send" worker asks it, stops that group and starts it again.
class Restart : public Commands {};

void* ask_restart(void* ws) {
    static_cast<tm_ws*>(ws)->request_restart();
    return nullptr;
}

struct group_thread {
    tm_ws* ws;
    qvCODE::qv_thread_registry* group;
};

void* group_body(void* arg) {
    group_thread* t = static_cast<group_thread*>(arg);
    qvCODE::qv_ThreadBegin(t->group, "tm_send");
    ask_restart(t->ws);
    qvCODE::qv_ThreadEnd(t->group);
}

TEST_F(Restart, AskedFromTheGroupItStopsAndStartsTheServer) {
    const int port = tm_test::free_port();
    tm_test::write_file(tm_path_all_cfg(), "HTTP_ADDR=127.0.0.1\nHTTP_PORT=" + std::to_string(port) + "\n");
    ws->start();
    ASSERT_TRUE(ws->is_started());
    group_thread t{ws.get(), &group};
    ASSERT_EQ(qvCODE::qv_ThreadStart(&group, group_body, &t), 0);
    const std::string log = tm_path_log_file("tm_web", true);
    // The service thread of the second start says so after the line.
    const auto restarted = [&] {
        const std::string text = read_file(log);
        const size_t line = text.find("Изменение конфигурации.");
        return line != std::string::npos && text.find(" СТАРТ ", line) != std::string::npos;
    };
    EXPECT_TRUE(tm_test::wait_for(restarted, 30000)) << read_file(log);
    EXPECT_TRUE(ws->is_started());
    // The destructor waits for a restart under way.
    ASSERT_EQ(qvCODE::qv_ThreadStart(&group, group_body, &t), 0);
    ws.reset();
}

}  // namespace
