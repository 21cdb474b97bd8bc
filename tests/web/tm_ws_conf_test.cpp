// The configuration files of the configurator over "tm_send" connections:
// "get" with its fall-backs, offsets and right, "post" of every target with
// its right, answer and notice, the names a "CFG" file may have, the
// numbered stored copies of conf.xml, and the test and apply of a
// configuration text in a private runtime core.
#include "web/tm_ws_conf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "tests/web/tm_ws_cmd_test.h"
#include "web/tm_ws_data.h"
#include "web/tm_ws_protocol.h"

using namespace tm_web_test;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

// The stored copies' file names, in order.
std::vector<std::string> copies() {
    // The set sorts the paths as text, and because the numbers in the names are padded to six
    // digits, that is also their numeric order: 000009 comes before 000010. Tests rely on this
    // when they read front() as the oldest copy and back() as the newest.
    std::set<std::string> paths;
    tm_ws_scan_confs(paths);
    std::vector<std::string> out;
    for (const std::string& p : paths) out.push_back(qvCODE::qv_PathPart(p.c_str(), 12));
    return out;
}

// Pads the number with zeros to six digits, so 7 gives "000007conf.xml"; those 14 characters and
// the end mark fit well within the buffer.
std::string copy_name(int n) {
    char name[32];
    std::snprintf(name, sizeof name, "%06dconf.xml", n);
    return name;
}

// Calls the get and post commands directly on a fresh "tm_send" connection and hands back what
// that connection would send. Tests about notices call watch() first, then make uploads, then
// collect with notices().
class ConfFiles : public Commands {
protected:
    // The data connection goes before its registry.
    ~ConfFiles() override { connections.clear(); }

    // Every call makes its own connection, so the returned text holds one answer and nothing of an
    // earlier one. The fields start at the target's name, where the handler begins to read.
    std::string get(const std::string& user, const std::string& fields) {
        tm_ws_protocol_SEND* c = command(user, "send$0#get#", fields);
        tm_ws_get_file(*c);
        return output_of(*c);
    }
    // The fields are the target, then a file name for the targets that take one, then the content,
    // split by '#': "maps#m#map" stores "map" under the name "m".
    std::string post(const std::string& user, const std::string& fields) {
        tm_ws_protocol_SEND* c = command(user, "send$0#post#", fields);
        tm_ws_post_file(*c);
        return output_of(*c);
    }
    // A data connection's notices since the last call, key -> values.
    std::map<std::string, std::vector<std::string>> notices() {
        // Takes changes batch by batch until the call reports no more, and gathers the values
        // under each key in the order they came. The limit of 100 rounds ends the loop even if the
        // call kept reporting changes, so a test would fail instead of hanging.
        std::map<std::string, std::vector<std::string>> out;
        std::map<std::string, std::string> one;
        for (int i = 0; i < 100 && tm_ws_take_file_changes(ws.get(), data_, one); ++i) {
            for (const auto& n : one) out[n.first].push_back(n.second);
            // Empties the batch so that a value already gathered cannot be added a second time in
            // the next round.
            one.clear();
        }
        return out;
    }
    // Must run before notices(), which passes data_ on and would otherwise pass null. The
    // connection goes into the shared list, while its registry stays in this fixture.
    void watch() {
        data_registry_.reset(new tm_ws_base_DATA(ws.get(), &web.log, &group));
        connections.emplace_back(data_registry_->create_connection("tm_data:127.0.0.1:5001 :"));
        data_ = static_cast<tm_ws_protocol_DATA*>(connections.back().get());
    }

    // As a member of the derived class it is destroyed before the destructor of Commands runs and
    // clears the connections. That is why ~ConfFiles has to clear them itself: otherwise the data
    // connection would outlive the registry that made it.
    std::unique_ptr<tm_ws_base> data_registry_;
    // Not owned: the connections list holds the object, so the pointer is good only until that
    // list is cleared.
    tm_ws_protocol_DATA* data_ = nullptr;
};

TEST_F(ConfFiles, GetSendsEveryTargetFromItsOffset) {
    write_file(tm_path_conf_back_xml(), "<back/>");
    write_file(tm_path_pats_xml(), "pats");
    write_file(tm_path_pats_base_xml(), "base");
    write_file(tm_path_all_cfg(), "HTTP_PORT=1\n");
    write_file(tm_path_sys_cfg(), "S=1\n");
    write_file(tm_path_conf_dir() + "clients.json", "{\"a\":1}");
    // Both files are removed on purpose: without conf.xml the first row has to fall back to
    // conf_back.xml, and without users.xml the later request has to write the default one.
    std::remove(tm_path_users_xml().c_str());
    std::remove(tm_path_conf_xml().c_str());
    // Offsets skip that many characters of the file: "<back/>" from 3 leaves "ck/>", framed as
    // "4#ck/>". An offset equal to the length, 4 for "pats", leaves nothing to send and is
    // answered as not found instead of with an empty text.
    struct row {
        const char* name;
        const char* user;
        std::string fields;
        std::string answer;
    } rows[] = {
        {"conf.xml missing: conf_back.xml", "tester", "conf.xml#0#", framed("<back/>")},
        {"from an offset", "tester", "conf_back.xml#3#", framed("ck/>")},
        {"without an offset field: 0", "tester", "conf_back.xml", framed("<back/>")},
        {"pats.xml", "tester", "pats.xml#0#", framed("pats")},
        {"pats_base.xml", "tester", "pats_base.xml#0#", framed("base")},
        {"all.cfg", "tester", "all.cfg#0#", framed("HTTP_PORT=1\n")},
        {"sys.cfg", "tester", "sys.cfg#1#", framed("=1\n")},
        {"CFG", "tester", "CFG#clients.json#1#", framed("\"a\":1}")},
        {"offset at the end", "tester", "pats.xml#4#", framed("ERR - not found pats.xml")},
        {"unknown target", "tester", "pats#0#", framed("ERR - UNKNOWN get")},
        {"CFG without a name", "tester", "CFG", framed("ERR - not found CFG")},
        {"without the configurator's right", "client", "conf.xml#0#", framed(k_no_right)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(get(r.user, r.fields), r.answer);
    }
    // conf.xml itself once it exists; missing files answer so.
    write_file(tm_path_conf_xml(), "<conf/>");
    EXPECT_EQ(get("tester", "conf.xml#0#"), framed("<conf/>"));
    std::remove(tm_path_conf_back_xml().c_str());
    // conf.xml exists by now, so this shows that the fall-back works one way only: a request for
    // conf_back.xml is not answered with conf.xml.
    EXPECT_EQ(get("tester", "conf_back.xml#0#"), framed("ERR - not found conf_back.xml"));
    // users.xml is written with its default first.
    const std::string users = get("tester", "users.xml#0#");
    ASSERT_TRUE(file_exists(tm_path_users_xml()));
    EXPECT_EQ(users, framed(read_file(tm_path_users_xml())));
    EXPECT_NE(users.find("n=\"admin\""), std::string::npos) << users;
    // A sent file closes the connection once it has gone; windows-1251 text
    // goes as UTF-8.
    write_file(tm_path_pats_xml(), "\xcf\xf0\xe8\xe2\xe5\xf2");
    tm_ws_protocol_SEND* c = command("admin", "send$0#get#", "pats.xml#0#");
    tm_ws_get_file(*c);
    // The file holds six bytes in windows-1251, which become twelve in UTF-8. The frame counts
    // characters, so the header is still "6#".
    EXPECT_EQ(output_of(*c), framed("Привет"));
    EXPECT_EQ(status_of(*c), -1);
}

// Puts each name through the name check, a get and a post, so that the three cannot come to
// disagree. The second part uses names that pass the check but stand for something other than a
// regular file.
TEST_F(ConfFiles, CfgNamesAreTheConfigurationFolderJsonFiles) {
    const std::string dir = tm_path_conf_dir();
    const std::string outside = inst.tmp.file("outside.json");
    write_file(outside, "outside");
    struct row {
        const char* name;
        bool allowed;
    } rows[] = {
        {"clients.json", true},
        {"x.json", true},
        {"A-b_1.2.json", true},
        {"users.cfg", false},
        {"sess", false},
        {"tm_gateway.key", false},
        {"tm_gateway.crt", false},
        {"vals.sqlite", false},
        {"conf.xml", false},
        {"all.cfg", false},
        {"tm_update.sh", false},
        {"pars_default.json", false},
        {"pars_replace.json", false},
        {"../x.json", false},
        {"sub/x.json", false},
        {".x.json", false},
        {".json", false},
        {"x.json ", false},
        {"x.JSON", false},
        {"", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string path = dir + r.name;
        // Only a non-empty name without '/' is created beforehand. The others would make the test
        // itself write to the folder or outside it.
        const bool file = *r.name && std::string(r.name).find('/') == std::string::npos;
        // With the file in place, a "not found" answer to a refused name comes from the name and
        // not from a missing file.
        if (file) write_file(path, "old");
        EXPECT_EQ(tm_ws_cfg_name_ok(r.name), r.allowed);
        // The get has to come before the post, because it expects the "old" content that the post
        // replaces for allowed names.
        EXPECT_EQ(get("conf", std::string("CFG#") + r.name + "#0#"),
                  r.allowed ? framed("old") : framed("ERR - not found CFG"));
        EXPECT_EQ(post("conf", std::string("CFG#") + r.name + "#new"), framed(r.allowed ? "OK" : "ERR"));
        // (The session store rewrites "sess" itself.)
        if (file) {
            // Compares with "new" and not with "old": a refused file need only be free of the
            // uploaded text, since "sess" may have been rewritten by its owner in the meantime.
            EXPECT_EQ(read_file(path) == "new", r.allowed);
        }
    }
    EXPECT_FALSE(file_exists(dir + "../x.json")) << "nothing was written beside the folder";

    // Allowed names, but no regular file reached directly: a link (to a
    // file outside), a folder, a FIFO (which must not block the worker).
    ASSERT_EQ(symlink(outside.c_str(), (dir + "link.json").c_str()), 0);
    ASSERT_TRUE(qvCODE::qv_MkDirs((dir + "dir.json").c_str()));
    ASSERT_EQ(mkfifo((dir + "fifo.json").c_str(), 0644), 0);
    // All three names end in ".json" and satisfy the name rule, so the refusal has to come from
    // the kind of file found at the path.
    for (const char* name : {"link.json", "dir.json", "fifo.json"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(get("conf", std::string("CFG#") + name + "#0#"), framed("ERR - not found CFG"));
        EXPECT_EQ(post("conf", std::string("CFG#") + name + "#new"), framed("ERR"));
    }
    // Had the post followed link.json, the text "new" would have ended up here.
    EXPECT_EQ(read_file(outside), "outside");
    // A new file is made; the right is the configurator's file right 9.
    EXPECT_EQ(post("conf", "CFG#new.json#{}"), framed("OK"));
    EXPECT_EQ(read_file(dir + "new.json"), "{}");
    // "tester" holds rights 8 and 21 only, so the upload is refused and the file keeps the "{}"
    // written just before.
    EXPECT_EQ(post("tester", "CFG#new.json#x"), framed(k_no_right));
    EXPECT_EQ(read_file(dir + "new.json"), "{}");
}

TEST_F(ConfFiles, PostWritesEveryTargetWithItsRight) {
    write_file(tm_path_conf_xml(), "<running/>");
    write_file(tm_path_scheme_dir() + "plain", "a file where a folder would go");
    const std::string id_head = "send$0#post#";
    // The rows run in order and build on one another. "conf" stores "p" in pats.xml, then the
    // refused upload of "q" must leave "p" there; likewise copy 1 of conf.xml exists when the next
    // row checks that no copy 2 appeared.
    struct row {
        const char* name;
        const char* user;
        std::string fields;
        std::string answer;
        std::string file;     // empty: none to look at
        std::string content;  // what the file holds afterwards; "-" missing
    } rows[] = {
        {"conf.xml: a stored copy", "conf", "conf.xml#<new/>", "OK", tm_path_confs_dir() + copy_name(1),
         "<new/>"},
        {"conf.xml needs right 9", "tester", "conf.xml#<no/>", k_no_right, tm_path_confs_dir() + copy_name(2),
         "-"},
        {"pats.xml", "conf", "pats.xml#p", "OK", tm_path_pats_xml(), "p"},
        {"pats.xml needs right 9", "tester", "pats.xml#q", k_no_right, tm_path_pats_xml(), "p"},
        {"all.cfg", "conf", "all.cfg#A=1\n", "OK", tm_path_all_cfg(), "A=1\n"},
        {"all.cfg needs right 10", "tester", "all.cfg#B=1\n", k_no_right, tm_path_all_cfg(), "A=1\n"},
        {"sys.cfg", "conf", "sys.cfg#S=1\n", "OK", tm_path_sys_cfg(), "S=1\n"},
        {"luauser", "conf", "luauser#mine#print(1)", "OK", tm_path_luauser_file("mine"), "print(1)"},
        {"luauser: tms scripts", "conf", "luauser#tmsMain#x", "ERR - 'tms' scripts read only",
         tm_path_luauser_file("tmsMain"), "-"},
        {"luauser: a '..' name", "conf", "luauser#../../mine#x", "ERR",
         tm_path_luauser_dir() + "../../mine.lua", "-"},
        {"luauser without a name", "conf", "luauser", "ERR", "", ""},
        {"luauser needs right 27", "tester", "luauser#other#x", k_no_right, tm_path_luauser_file("other"),
         "-"},
        {"CFG without a name", "conf", "CFG", "ERR", "", ""},
        {"scheme, in a sub-folder", "conf", "scheme#plan/one#<s/>", "OK",
         tm_path_scheme_dir() + "plan/one.xml", "<s/>"},
        {"scheme: a '..' name", "conf", "scheme#../one#<s/>", "ERR", tm_path_scheme_dir() + "../one.xml",
         "-"},
        {"scheme without a name", "conf", "scheme", "ERR", "", ""},
        {"scheme needs right 16, before any folder", "tester", "scheme#made/one#<s/>", "ERR",
         tm_path_scheme_dir() + "made", "-"},
        {"scheme whose folder cannot be made", "conf", "scheme#plain/one#<s/>", "ERR",
         tm_path_scheme_dir() + "plain/one.xml", "-"},
        {"maps", "conf", "maps#m#map", "OK", tm_path_maps_dir() + "m.map", "map"},
        {"unknown target", "conf", "other#x", "ERR - not found <post>", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(post(r.user, r.fields), framed(r.answer));
        if (!r.file.empty()) {
            if (r.content == "-") {
                // Looks for a path of any kind, because the row about right 16 names a folder: the
                // refusal must come before "made" is created.
                EXPECT_FALSE(qvCODE::qv_PathExists(r.file.c_str()));
            } else {
                EXPECT_EQ(read_file(r.file), r.content);
            }
        }
    }
    EXPECT_EQ(read_file(tm_path_conf_xml()), "<running/>") << "only an apply writes conf.xml";
    // "local": the file named by the connection's session id.
    tm_ws_protocol_SEND* c = command("conf", id_head, "local#text");
    tm_ws_post_file(*c);
    EXPECT_EQ(output_of(*c), framed("OK"));
    // command() builds the message as the session id, '*' and then the command, so the text before
    // the first '*' is the file's name.
    EXPECT_EQ(read_file(tm_path_temp_local_dir() + c->work.text.substr(0, c->work.text.find('*'))), "text");
    // users.xml needs right 12 and reloads the users.
    EXPECT_EQ(post("tester", "users.xml#" + users_xml("")), framed(k_no_right));
    // The refused upload carried an empty user list. That "tester" still has right 8 shows that it
    // was not loaded.
    EXPECT_TRUE(tm_users_buff::instance().has_right("tester", 8));
    EXPECT_EQ(post("conf", "users.xml#" + command_users()), framed("OK"));
}

TEST_F(ConfFiles, UploadsTellTheDataConnectionsWhatChanged) {
    watch();
    write_file(tm_path_users_xml(), command_users());
    tm_users_buff::instance().load(false);
    // The same users: no notice.
    EXPECT_EQ(post("conf", "users.xml#" + command_users()), framed("OK"));
    EXPECT_TRUE(notices().empty());
    // "tester" loses right 8 and "client" goes: both are named.
    std::string changed = command_users();
    // The text r="8,21" is eight characters long, so exactly that attribute is replaced and the
    // group keeps right 21.
    changed.replace(changed.find("r=\"8,21\""), 8, "r=\"21\"");
    // "client" is the last user before the groups, so erasing up to the first "<group" removes
    // that one line and leaves its group in place.
    changed.erase(changed.find("<user a=\"1\" n=\"client\""),
                  changed.find("<group") - changed.find("<user a=\"1\" n=\"client\""));
    EXPECT_EQ(post("conf", "users.xml#" + changed), framed("OK"));
    EXPECT_FALSE(tm_users_buff::instance().has_right("tester", 8));
    using notes = std::map<std::string, std::vector<std::string>>;
    // One upload gives one notice, with both names joined by a comma in a single value.
    EXPECT_EQ(notices(), (notes{{"(USR)", {"client,tester"}}}));

    EXPECT_EQ(post("conf", "scheme#plan/one#<s/>"), framed("OK"));
    EXPECT_EQ(post("conf", "maps#m#map"), framed("OK"));
    EXPECT_EQ(post("conf", "CFG#clients.json#[]"), framed("OK"));
    // Schemes and maps are named as in the upload, without the extension of the stored file, while
    // a "CFG" name keeps its ".json".
    EXPECT_EQ(notices(), (notes{{"(SCH)", {"plan/one"}}, {"(MAP)", {"m"}}, {"(CFG)", {"clients.json"}}}));
    // "(CFG)" follows the write whatever its result; a refused upload or a
    // refused name tells nobody.
    ASSERT_TRUE(qvCODE::qv_MkDirs((tm_path_conf_dir() + "busy.json").c_str()));
    // A folder already has this allowed name, so the name check passes and it is the write that
    // fails.
    EXPECT_EQ(post("conf", "CFG#busy.json#[]"), framed("ERR"));
    EXPECT_EQ(post("conf", "CFG#users.cfg#x"), framed("ERR"));
    EXPECT_EQ(post("tester", "scheme#plan/two#<s/>"), framed("ERR"));
    EXPECT_EQ(notices(), (notes{{"(CFG)", {"busy.json"}}}));
}

TEST_F(ConfFiles, StoredCopiesRollWithinConfMaxBack) {
    const std::string dir = tm_path_confs_dir();
    // The limit is 10 without a setting and is held between 10 and 100. With 100 copies and a
    // limit of 100, the upload adds 101 and copy 1 goes. With 150 copies and a limit of 10, 141
    // would have to go, but one upload deletes no more than 100, so 101 to 151 remain.
    struct row {
        const char* name;
        const char* setting;  // CONF_MAX_BACK, none when null
        int present;          // copies 1..present before the upload
        std::vector<int> after_first_last;
    } rows[] = {
        {"an empty folder starts at 1", nullptr, 0, {1, 1}},
        {"10 of 10: the oldest goes", nullptr, 10, {2, 11}},
        {"5 counts as 10", "5", 10, {2, 11}},
        {"500 counts as 100", "500", 100, {2, 101}},
        {"at most 100 deletions per upload", "10", 150, {101, 151}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Starts each row from an empty folder, since copies left by the row before would change
        // both the numbering and the deletions.
        tm_test::remove_tree(dir);
        qvCODE::qv_MkDirs(dir.c_str());
        write_file(tm_path_all_cfg(), r.setting ? std::string("CONF_MAX_BACK=") + r.setting + "\n" : "");
        for (int i = 1; i <= r.present; ++i) write_file(dir + copy_name(i), "old");
        EXPECT_EQ(post("conf", "conf.xml#<new/>"), framed("OK"));
        const std::vector<std::string> now = copies();
        ASSERT_FALSE(now.empty());
        EXPECT_EQ(now.front(), copy_name(r.after_first_last[0]));
        EXPECT_EQ(now.back(), copy_name(r.after_first_last[1]));
        // Together with the first and last names, the count proves that no copy between them is
        // missing: for {2, 11} it must be 10.
        EXPECT_EQ(now.size(), static_cast<size_t>(r.after_first_last[1] - r.after_first_last[0] + 1));
        EXPECT_EQ(read_file(dir + copy_name(r.after_first_last[1])), "<new/>");
    }
    // Numbering goes on from the newest copy left, gaps and all.
    tm_test::remove_tree(dir);
    qvCODE::qv_MkDirs(dir.c_str());
    write_file(dir + copy_name(3), "a");
    write_file(dir + copy_name(7), "b");
    EXPECT_TRUE(tm_ws_save_conf_copy("c"));
    EXPECT_EQ(copies(), (std::vector<std::string>{copy_name(3), copy_name(7), copy_name(8)}));
    // A copy that cannot be written: "ERR" and the main log's line.
    ASSERT_TRUE(qvCODE::qv_MkDirs((dir + copy_name(9)).c_str()));
    // The newest copy is 8, so this upload takes number 9, where a folder now stands in the way.
    EXPECT_EQ(post("conf", "conf.xml#<new/>"), framed("ERR"));
    EXPECT_EQ(log.count("ERR Не удалось сохранить файл " + dir + copy_name(9)), 1);
}

// A configuration with one signal, and one whose check fails.
const std::string k_good =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\"><ref tp=\"sig\" a=\"1\" var=\"B\"/>"
    "</ref></REFs>";
// Differs from the good text only by a second signal with the same variable "B", which is what the
// check rejects.
const std::string k_bad =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\"><ref tp=\"sig\" a=\"1\" var=\"B\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"B\"/></ref></REFs>";

// Runs the test and apply commands through run(), which also keeps the message text left in the
// connection, so that a test can look at it after the call.
class TestApply : public ConfFiles {
protected:
    // The output of a test or apply by the user.
    std::string run(const std::string& user, bool apply, const std::string& text) {
        // The head only imitates the command's words; what the handler does is chosen by the apply
        // flag passed to it on the next line.
        tm_ws_protocol_SEND* c = command(user, apply ? "apply$0#" : "test$0#", text);
        tm_ws_test_apply(*c, apply);
        EXPECT_EQ(status_of(*c), -1) << "closes once the output is sent";
        last_work = c->work.text;
        return output_of(*c);
    }
    // The test logs left in the temporary logs folder.
    std::vector<std::string> test_logs() {
        std::set<std::string> found;
        qvCODE::qv_ScanFiles(found, qvCODE::qv_ScanSpec{1, 100, tm_path_logs_dir(true), "*_test_*"});
        return std::vector<std::string>(found.begin(), found.end());
    }
    std::string last_work;
};

// "tester" may test but not apply, and "client" may do neither. The good configuration is used so
// that a refusal cannot be put down to a failed check.
TEST_F(TestApply, RightsComeFirst) {
    write_file(tm_path_conf_xml(), "<running/>");
    EXPECT_EQ(run("tester", true, k_good), framed(k_no_right));
    EXPECT_EQ(run("client", false, k_good), framed(k_no_right));
    EXPECT_EQ(read_file(tm_path_conf_xml()), "<running/>");
    EXPECT_EQ(server.restarts, 0);
}

TEST_F(TestApply, ATestStreamsItsCheckAndWritesNothing) {
    write_file(tm_path_conf_xml(), "<running/>");
    std::string out = run("tester", false, k_bad);
    EXPECT_EQ(last_work, k_bad) << "the configuration alone is kept";
    // The check's own lines, then the verdict, all as the test log wrote them.
    const size_t verdict = out.find(" | ERR | Ошибка инициализации.");
    ASSERT_NE(verdict, std::string::npos) << out;
    // The search goes backwards from just before the verdict, so it cannot find the verdict
    // itself, only an error line that came earlier.
    EXPECT_NE(out.rfind(" | ERR | ", verdict - 1), std::string::npos)
        << "the check's lines come first: " << out;
    EXPECT_EQ(out.find('\n'), 0u) << "log lines, without a frame header";
    EXPECT_EQ(log.count("ERR Ошибка инициализации."), 1);
    EXPECT_EQ(out.find("OK."), std::string::npos);

    out = run("tester", false, k_good);
    EXPECT_NE(out.find(" | MES | OK."), std::string::npos) << out;
    // The log is counted over the whole test, so a count of one also means that the failed run
    // before wrote no "OK.".
    EXPECT_EQ(log.count("MES OK."), 1);
    EXPECT_EQ(read_file(tm_path_conf_xml()), "<running/>");
    EXPECT_FALSE(file_exists(tm_path_conf_back_xml()));
    EXPECT_EQ(server.restarts, 0);
    EXPECT_TRUE(test_logs().empty()) << "the test log goes with the test";
}

// A user name never makes the test log's file name reach another folder:
// one that did could not be opened, and the check would not stream.
TEST_F(TestApply, TheTestLogIsNamedAfterAPlainUserName) {
    std::string users = command_users();
    // Inserted before the first group, so the new user stands among the users. Its group "test"
    // gives it the right to run a test.
    users.insert(users.find("<group"), "<user a=\"1\" n=\"no/such dir\" g=\"test\"/>\r\n");
    write_file(tm_path_users_xml(), users);
    tm_users_buff::instance().load(false);
    EXPECT_NE(run("no/such dir", false, k_good).find(" | MES | OK."), std::string::npos);
    EXPECT_TRUE(test_logs().empty());
}

TEST_F(TestApply, AnApplyInstallsTheTextAndRestarts) {
    write_file(tm_path_conf_xml(), "<running/>");
    // A configuration that fails its check is not installed.
    std::string out = run("conf", true, k_bad);
    EXPECT_NE(out.find("Ошибка инициализации."), std::string::npos);
    EXPECT_EQ(read_file(tm_path_conf_xml()), "<running/>");
    EXPECT_EQ(server.restarts, 0);
    // A reserve node refuses.
    server.reserve = true;
    out = run("conf", true, k_good);
    // Built from the message text, a colon, the words that fake_server::reserve_text gives, and a
    // full stop.
    const std::string refusal = tm_core_test::text("confApplyErr", "Failed to apply") + ": резерв сервер.";
    EXPECT_NE(out.find(" | MES | " + tm_core_test::text("confApply", "Configuration apply")),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" | ERR | " + refusal), std::string::npos) << out;
    EXPECT_EQ(log.count("ERR " + refusal), 1);
    EXPECT_EQ(read_file(tm_path_conf_xml()), "<running/>");
    EXPECT_EQ(server.restarts, 0);
    // A working node takes it: conf.xml, its copy, the restart.
    server.reserve = false;
    out = run("conf", true, k_good);
    EXPECT_NE(out.find(" | MES | OK."), std::string::npos) << out;
    EXPECT_EQ(out.find(" | ERR | "), std::string::npos) << out;
    EXPECT_EQ(read_file(tm_path_conf_xml()), k_good);
    // The copy holds the newly applied text, not the "<running/>" that it replaced.
    EXPECT_EQ(read_file(tm_path_conf_back_xml()), k_good);
    // The counter is not reset between the runs, so one restart in all means that the failed check
    // and the refusal asked for none.
    EXPECT_EQ(server.restarts, 1);
    EXPECT_TRUE(test_logs().empty());
}

// conf.xml that cannot be replaced stays whole, and the restart loads it.
TEST_F(TestApply, AFailedWriteLeavesTheOldConfXmlWhole) {
    if (tm_test::under_emulation()) GTEST_SKIP() << "no seccomp filters under an emulator";
    const std::string conf = tm_path_conf_xml();
    write_file(conf, "<running/>");
    std::string out;
    // A seccomp filter cannot be taken off again, so it is set in a child process and the rest of
    // the tests stay unaffected. Failed expectations in the child would not reach this process
    // either, so each check there reports through its own exit status.
    const int status = tm_test::run_in_child([&] {
#ifdef SYS_rename
        // Every form of rename is refused, so that the replacement of conf.xml fails whichever one
        // is used. Some platforms have no plain rename call, hence the second list. Exit status 1
        // means that the filter could not be set.
        if (!tm_test::refuse_syscalls({SYS_rename, SYS_renameat, SYS_renameat2}, EPERM)) _exit(1);
#else
        if (!tm_test::refuse_syscalls({SYS_renameat, SYS_renameat2}, EPERM)) _exit(1);
#endif
        out = run("conf", true, k_good);
        if (read_file(conf) != "<running/>") _exit(2);
        // The restart is still requested once although the write failed. This must be checked in
        // the child, because its change to the counter is not seen by the parent.
        if (server.restarts != 1) _exit(3);
        if (out.find(" | ERR | ") == std::string::npos || out.find(conf) == std::string::npos) _exit(4);
        if (file_exists(tm_path_conf_back_xml())) _exit(5);
        std::set<std::string> left;
        // The '?' asks for at least one character after "conf.xml", so the file itself does not
        // match, but a temporary file left beside it under a longer name does.
        qvCODE::qv_ScanFiles(left, qvCODE::qv_ScanSpec{1, 100, tm_path_conf_dir(), "conf.xml?*"});
        if (!left.empty()) _exit(6);
    });
    // The exit status has meaning only if the child ended by itself and not by a signal, so this
    // is settled first.
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(read_file(conf), "<running/>");
}

}  // namespace
