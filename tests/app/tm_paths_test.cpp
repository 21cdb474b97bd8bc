#include "app/tm_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <thread>

#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_json.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

using namespace qvCODE;
using tm_test::file_exists;
using tm_test::read_file;
using tm_test::write_file;

namespace {

struct path_case {
    const char* name;
    std::function<std::string()> get;
    std::string expected;
};

void expect_paths(const std::vector<path_case>& cases) {
    for (const path_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.get(), c.expected);
    }
}

bool is_dir(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An installation in a fresh folder: the program "tm_gateway" in prog(), the
// layout started over as in a new process, the real one restored at the end.
class LayoutTest : public ::testing::Test {
protected:
    void SetUp() override { saved_exe_ = qv_GetExePath(); }
    void TearDown() override {
        qv_SetExePath(saved_exe_.c_str());
        tm_paths::reset();
        if (!own_root_.empty() && own_root_ != tmp_.path() + "/") tm_test::remove_tree(own_root_);
    }

    void install(const std::string& prog) {
        prog_ = prog;
        ASSERT_TRUE(qv_MkDirs(prog_.c_str()));
        qv_SetExePath((prog_ + "tm_gateway").c_str());
        tm_paths::reset();
    }
    // An installation named like the test's folder, so that the default
    // temporary root "/tmp/<name>/" is that folder itself (or a fresh one,
    // removed at the end). Returns that root.
    std::string install_own() {
        const std::string base = qv_PathPart(tmp_.path().c_str(), 12);
        install(tmp_.path() + "/" + base + "/");
        own_root_ = "/tmp/" + base + "/";
        return own_root_;
    }
    // The usual installation: <tmp>/opt/tm/, with its temporary root and
    // memory card kept inside the test's folder.
    void install_usual(const std::string& more_dirs = "") {
        install(dir("opt/tm"));
        write_file(prog_ + "pars_default.json", "{\"dirs\": {\"TMP\": \"" + dir("ram") + "\", \"DB\": \"" +
                                                    dir("card") + "\"" + more_dirs + "}}");
    }
    std::string dir(const std::string& name) const { return tmp_.path() + "/" + name + "/"; }
    bool load() { return tm_load_parameters(report_); }

    tm_test::temp_dir tmp_;
    std::string prog_;
    std::string report_;
    std::string saved_exe_;
    std::string own_root_;
};

TEST_F(LayoutTest, WithoutParameterFilesEverythingLivesInTheProgramFolder) {
    const std::string root = install_own();
    EXPECT_TRUE(load());
    EXPECT_EQ(report_, "Loading parameters\n");
    const std::string p = prog_;
    expect_paths({
        {"conf.xml", tm_path_conf_xml, p + "conf.xml"},
        {"conf dir", tm_path_conf_dir, p},
        {"conf_back.xml", tm_path_conf_back_xml, p + "conf_back.xml"},
        {"pats.xml", tm_path_pats_xml, p + "pats.xml"},
        {"all.cfg", tm_path_all_cfg, p + "all.cfg"},
        {"sys.cfg", tm_path_sys_cfg, p + "sys.cfg"},
        {"users.xml", tm_path_users_xml, p + "users.xml"},
        {"users.cfg", tm_path_users_cfg, p + "users.cfg"},
        {"vals.sqlite", tm_path_vals_db, p + "vals.sqlite"},
        {"tls key", tm_path_tls_key, p + "tm_gateway.key"},
        {"tls crt", tm_path_tls_crt, p + "tm_gateway.crt"},
        {"sess", tm_path_sess_file, p + "sess"},
        {"config dir", tm_path_config_dir, p},
        {"confs", tm_path_confs_dir, p + "confs/"},
        {"scheme", tm_path_scheme_dir, p + "scheme/"},
        {"luauser file", [] { return tm_path_luauser_file("s"); }, p + "luauser/s.lua"},
        {"audiouser file", [] { return tm_path_audiouser_file("a.wav"); }, p + "audiouser/a.wav"},
        {"sigs.sqlite", tm_path_sigs_db, p + "sigs.sqlite"},
        {"sigs_back.sqlite", tm_path_sigs_back_db, p + "sigs_back.sqlite"},
        {"sigs_create.sqlite", tm_path_sigs_create_db, p + "sigs_create.sqlite"},
        {"logs", [] { return tm_path_logs_dir(false); }, p + "logs/"},
        {"logarh", tm_path_logarh_dir, p + "logarh/"},
        {"log a:b", [] { return tm_path_log_file("a:b", false); }, p + "logs/a.b.log"},
        {"users log", tm_path_users_log, p + "logs/users.log"},
        {"logarh log", tm_path_logarh_log, p + "logs/logarh.log"},
        {"html", tm_path_html_dir, p + "html/"},
        {"loc", tm_path_loc_dir, p + "html/loc/"},
        {"loc cfg", [] { return tm_path_loc_cfg("svr", "RU"); }, p + "html/loc/svr_RU.cfg"},
        {"loc json", [] { return tm_path_loc_json("aliases"); }, p + "html/loc/aliases.json"},
        {"loc name json", [] { return tm_path_loc_name_json("svr", "RU"); }, p + "html/loc/svr_RU.json"},
        {"client plugins", tm_path_web_client_plugins, p + "html/plugins/client/"},
        {"client plugin json", [] { return tm_path_web_client_plugin_json("x", "EN"); },
         p + "html/plugins/client/x/x_EN.json"},
        {"conf plugin json", [] { return tm_path_web_conf_plugin_json("x", "RU"); },
         p + "html/plugins/conf/x/x_RU.json"},
        {"plugins", tm_path_plugins_dir, p + "plugins/"},
        {"luascript file", [] { return tm_path_luascript_file("lib"); }, p + "luascript/lib.lua"},
        {"audio file", [] { return tm_path_audio_file("_bell.wav"); }, p + "audio/_bell.wav"},
        {"pats_base.xml", tm_path_pats_base_xml, p + "pats_base.xml"},
        {"lim.cfg", tm_path_lim_cfg, p + "lim.cfg"},
        {"temp root", tm_path_temp_root, root},
        {"temp dir", tm_path_temp_dir, root + "temp/"},
        {"plug-in exchange", tm_path_temp_pl_dir, root + "temp/pl/"},
        {"local", tm_path_temp_local_dir, root + "temp/local/"},
        {"dbtest", tm_path_dbtest, root + "temp/dbtest"},
        {"temporary logs", [] { return tm_path_logs_dir(true); }, root + "logs/"},
        {"main log", [] { return tm_path_main_log_file(true); }, root + "logs/tm_gateway.log"},
        {"mostls", tm_path_mostls_dir, root + "mostls/"},
        {"card", tm_path_card_db_dir, "/mnt/mmcblk0p1/tm_db/"},
        {"db dir", tm_path_db_dir, "/mnt/mmcblk0p1/tm_db/"},
        {"ts", tm_path_ts_db, "/mnt/mmcblk0p1/tm_db/ts/ts.sqlite"},
        {"ti", tm_path_ti_db, "/mnt/mmcblk0p1/tm_db/ti/ti.sqlite"},
        {"dis", tm_path_dis_dir, "/mnt/mmcblk0p1/tm_db/dis/"},
    });
    for (const char* folder : {"logs/", "confs/", "scheme/"}) EXPECT_TRUE(is_dir(p + folder)) << folder;
    for (const char* folder : {"logs/", "mostls/", "temp/"}) EXPECT_TRUE(is_dir(root + folder)) << folder;
    // The web root belongs to the installation and is never made by the program.
    EXPECT_FALSE(file_exists(p + "html"));
    EXPECT_FALSE(file_exists(p + "plugins"));

    std::string device, partition;
    tm_db_card_devices(device, partition);
    EXPECT_EQ(device, "/dev/mmcblk0");
    EXPECT_EQ(partition, "/dev/mmcblk0p1");

    const std::string olds = tm_path_olds_backup_dir("admin");
    EXPECT_EQ(olds.rfind(tmp_.path() + "/tm_olds/", 0), 0u) << olds;
    EXPECT_EQ(olds.size(), tmp_.path().size() + std::string("/tm_olds/yymmdd_HHMMSS_admin/").size()) << olds;
    EXPECT_EQ(olds.substr(olds.size() - 7), "_admin/");
}

TEST_F(LayoutTest, ConfigMovesTheConfigurationButNotTheCurrentValues) {
    const std::string x = dir("etc/x");
    install_usual(", \"CONFIG\": \"" + tmp_.path() + "/etc/x\"");
    EXPECT_TRUE(load());
    EXPECT_NE(report_.find("=== " + prog_ + "pars_default.json\n"), std::string::npos) << report_;
    EXPECT_NE(report_.find("\nCONFIG: " + x + "\n"), std::string::npos) << report_;
    const std::string p = prog_;
    expect_paths({
        {"conf.xml", tm_path_conf_xml, x + "conf.xml"},
        {"conf dir", tm_path_conf_dir, x},
        {"conf_back.xml", tm_path_conf_back_xml, x + "conf_back.xml"},
        {"all.cfg", tm_path_all_cfg, x + "all.cfg"},
        {"sys.cfg", tm_path_sys_cfg, x + "sys.cfg"},
        {"users.xml", tm_path_users_xml, x + "users.xml"},
        {"users.cfg", tm_path_users_cfg, x + "users.cfg"},
        {"vals.sqlite", tm_path_vals_db, x + "vals.sqlite"},
        {"tls key", tm_path_tls_key, x + "tm_gateway.key"},
        {"config dir", tm_path_config_dir, x},
        {"confs", tm_path_confs_dir, x + "confs/"},
        {"scheme", tm_path_scheme_dir, x + "scheme/"},
        {"maps", tm_path_maps_dir, x + "maps/"},
        {"img", tm_path_img_dir, x + "img/"},
        {"brand", tm_path_brand_dir, x + "brand/"},
        {"luauser", tm_path_luauser_dir, x + "luauser/"},
        {"audiouser", tm_path_audiouser_dir, x + "audiouser/"},
        {"mostls", tm_path_mostls_dir, x + "mostls/"},
        // The current values have their own group, SIGS.
        {"sigs.sqlite", tm_path_sigs_db, p + "sigs.sqlite"},
        {"sigs_back.sqlite", tm_path_sigs_back_db, p + "sigs_back.sqlite"},
        {"sess", tm_path_sess_file, p + "sess"},
        {"logs", [] { return tm_path_logs_dir(false); }, p + "logs/"},
        {"html", tm_path_html_dir, p + "html/"},
        {"temp root", tm_path_temp_root, dir("ram")},
        {"card", tm_path_card_db_dir, dir("card") + "tm_db/"},
    });
    for (const char* folder : {"", "confs/", "scheme/", "mostls/"}) EXPECT_TRUE(is_dir(x + folder)) << folder;
    EXPECT_FALSE(file_exists(p + "confs"));
}

TEST_F(LayoutTest, FileKeysWinOverTheirGroup) {
    install_usual(", \"CONFIG\": \"" + dir("cfg") + "\", \"conf.xml\": \"" + dir("c") + "\", \"SIGS\": \"" +
                  dir("s") + "\", \"sigs_back.sqlite\": \"" + dir("b") + "\", \"logs\": \"" + dir("l") +
                  "\", \"drv\": \"" + dir("d") + "\", \"TMPLOGS\": \"" + dir("tl") + "\", \"ts\": \"" +
                  dir("t") + "\", \"sigs_mem.sqlite\": \"" + dir("m") + "\", \"tm_gateway.key\": \"" +
                  dir("k") + "\", \"sess\": \"" + dir("w") + "\"");
    // The archives' folders are made one level only: "ts" names a folder that exists.
    ASSERT_TRUE(qv_MkDirs(dir("t").c_str()));
    EXPECT_TRUE(load()) << report_;
    expect_paths({
        {"conf.xml", tm_path_conf_xml, dir("c") + "conf.xml"},
        {"conf dir", tm_path_conf_dir, dir("c")},
        {"all.cfg", tm_path_all_cfg, dir("cfg") + "all.cfg"},
        {"sigs.sqlite", tm_path_sigs_db, dir("s") + "sigs.sqlite"},
        {"sigs_create.sqlite", tm_path_sigs_create_db, dir("s") + "sigs_create.sqlite"},
        {"sigs_back.sqlite", tm_path_sigs_back_db, dir("b") + "sigs_back.sqlite"},
        {"sigs_mem.sqlite", tm_path_sigs_mem_db, dir("m") + "sigs_mem.sqlite"},
        {"tls key", tm_path_tls_key, dir("k") + "tm_gateway.key"},
        {"tls crt", tm_path_tls_crt, dir("k") + "tm_gateway.crt"},
        {"sess", tm_path_sess_file, dir("w") + "sess"},
        {"logs", [] { return tm_path_logs_dir(false); }, dir("l") + "logs/"},
        {"log of an object", [] { return tm_path_log_file("drv", false); }, dir("d") + "drv.log"},
        {"same log, temporary", [] { return tm_path_log_file("drv", true); }, dir("d") + "drv.log"},
        {"other log", [] { return tm_path_log_file("drv:2", true); }, dir("tl") + "logs/drv.2.log"},
        {"main log", [] { return tm_path_main_log_file(true); }, dir("tl") + "logs/tm_gateway.log"},
        {"ts", tm_path_ts_db, dir("t") + "ts/ts.sqlite"},
    });
    for (const char* folder : {"c", "s", "b", "m", "l/logs", "d", "tl/logs", "t/ts"})
        EXPECT_TRUE(is_dir(dir(folder))) << folder;
}

TEST_F(LayoutTest, SubdirPlaceholdersStandForTheProgramFolderFromItsEnd) {
    install_usual(", \"logs\": \"" + dir("data") + "%subdir1%\", \"img\": \"" + dir("data") +
                  "%subdir2%/%subdir1%\", \"maps\": \"" + dir("data") + "%subdir3%\", \"brand\": \"" +
                  dir("data") + "%subdir9%\"");
    EXPECT_TRUE(load()) << report_;
    const std::string base = qv_PathPart(tmp_.path().c_str(), 12);
    expect_paths({
        {"K = 1, the installation folder", [] { return tm_path_logs_dir(false); }, dir("data") + "tm/logs/"},
        {"K = 2 and 1", tm_path_img_dir, dir("data") + "opt/tm/img/"},
        {"K = 3", tm_path_maps_dir, dir("data") + base + "/maps/"},
        {"beyond the components", tm_path_brand_dir, dir("data") + "%subdir9%/brand/"},
    });
    EXPECT_NE(report_.find("\nlogs: " + dir("data") + "tm/\n"), std::string::npos) << report_;
}

TEST_F(LayoutTest, TheSecondFileWinsAndTheReportSaysSo) {
    install_usual(", \"logs\": \"" + dir("a") + "\", \"img\": \"" + dir("i") + "\"");
    write_file(prog_ + "pars_replace.json",
               "{\"dirs\": {\"logs\": \"" + dir("b") + "\", \"img\": \"" + dir("i") +
                   "\"}, \"files\": {\"dbdev\": \"/dev/sdz\", \"dbpart\": \"\"}}");
    EXPECT_TRUE(load());
    EXPECT_EQ(tm_path_logs_dir(false), dir("b") + "logs/");
    EXPECT_NE(report_.find("\n| war | logs: " + dir("a") + " replaced\nlogs: " + dir("b") + "\n"),
              std::string::npos)
        << report_;
    EXPECT_NE(report_.find("=== " + prog_ + "pars_replace.json\n"), std::string::npos) << report_;
    // The same value again says nothing; an empty value is ignored.
    EXPECT_EQ(report_.find("img: "), report_.rfind("img: ")) << report_;
    EXPECT_EQ(report_.find("dbpart"), std::string::npos) << report_;
    // "files" values are taken as they are, without a trailing "/".
    std::string device, partition;
    tm_db_card_devices(device, partition);
    EXPECT_EQ(device, "/dev/sdz");
    EXPECT_EQ(partition, "/dev/mmcblk0p1");
}

TEST_F(LayoutTest, CardDevicesAreLookedUpWithoutCreatingAnything) {
    install_usual();
    write_file(prog_ + "pars_replace.json", "{\"files\": {\"dbdev\": \"" + tmp_.path() +
                                                "/dev/mmc\", \"dbpart\": \"" + tmp_.path() +
                                                "/dev/mmcp1\"}}");
    EXPECT_TRUE(load());
    std::string device, partition;
    tm_db_card_devices(device, partition);
    EXPECT_EQ(device, tmp_.path() + "/dev/mmc");
    EXPECT_EQ(partition, tmp_.path() + "/dev/mmcp1");
    EXPECT_FALSE(file_exists(tmp_.path() + "/dev"));
}

TEST_F(LayoutTest, BadParameterFilesLeaveTheDefaultsAndSayWhy) {
    struct row {
        const char* name;
        std::string text;
        bool ok;
        std::string said;  // in the report after the "===" line
        bool logs_moved;   // "logs" read before anything went wrong
    };
    const std::string l = "\"logs\": \"" + dir("l") + "\"";
    const std::string base = qv_PathPart(tmp_.path().c_str(), 12);
    const std::string path = dir(base) + "pars_default.json";
    const std::vector<row> rows = {
        {"unknown member", "{\"colour\": \"red\", \"dirs\": {" + l + "}}", true, "| war | colour: skip\n",
         true},
        {"members of the wrong kind",
         "{\"dirs\": \"x\", \"files\": [1, 2], \"version\": {\"a\": 1}, \"dirs\": {" + l + "}}", true,
         "| war | dirs: skip\n| war | files: skip\n| war | version: skip\n", true},
        {"nested entry", "{\"dirs\": {\"a\": {\"b\": \"c\"}, " + l + "}}", true, "| war | a: skip\n", true},
        // A folder that is no text would be a folder "5/" under the working one.
        {"folders that are no text", "{\"dirs\": {\"TMP\": 5, \"DB\": true, " + l + "}}", true,
         "| war | TMP: skip\n| war | DB: skip\n", true},
        {"a version that is no number", "{\"version\": \"abc\", \"dirs\": {" + l + "}}", true,
         "| war | " + path + ": version=abc is not a number\n", true},
        {"empty value", "{\"dirs\": {\"logs\": \"\"}}", true, "", false},
        {"missing colon", "{\"dirs\": {" + l + ", \"x\" 5}}", false,
         "| err | " + path + "\njson: pos " + std::to_string(16 + l.size()) + ", row 1, col " +
             std::to_string(17 + l.size()) + ". next_value: ':' not found\n",
         true},
        {"not an object", "[1, 2]", false, "obj_begin: '{' not found\n", false},
        {"cut short", "{\"dirs\": {" + l + ", \"x\": \"", false, "next_value: unexpected end json\n", true},
        {"bad escape", "{\"dirs\": {\"lo\\gs\": \"a\"}}", false, "escape err \\\n", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        install_own();
        const int built_in = tm_version_builtin();
        write_file(path, r.text);
        report_.clear();
        EXPECT_EQ(load(), r.ok) << report_;
        const std::string head = "Loading parameters\n=== " + path + "\n";
        ASSERT_EQ(report_.substr(0, head.size()), head);
        const std::string rest = report_.substr(head.size());
        EXPECT_NE(rest.find(r.said), std::string::npos) << rest;
        EXPECT_EQ(tm_path_logs_dir(false), r.logs_moved ? dir("l") + "logs/" : prog_ + "logs/");
        EXPECT_EQ(tm_path_conf_xml(), prog_ + "conf.xml");
        EXPECT_EQ(tm_paths::parameters().count("TMP"), 0u);
        EXPECT_EQ(tm_version_builtin(), built_in);
    }
}

TEST_F(LayoutTest, EmptyAndUnreadableParameterFiles) {
    install_own();
    write_file(prog_ + "pars_default.json", "");
    ASSERT_TRUE(qv_MkDirs((prog_ + "pars_replace.json").c_str()));
    EXPECT_FALSE(load());
    EXPECT_EQ(report_.substr(0, report_.find(". strerror")), "Loading parameters\n| war | empty " + prog_ +
                                                                 "pars_default.json\n| err | read " + prog_ +
                                                                 "pars_replace.json")
        << report_;
    EXPECT_EQ(report_.back(), '\n');
    EXPECT_EQ(tm_path_logs_dir(false), prog_ + "logs/");
}

TEST_F(LayoutTest, VersionFileRaisesTheVersionBySmallSteps) {
    struct row {
        const char* name;
        const char* ver;   // content of "ver", null for none
        const char* pars;  // the JSON value of "version" in pars_default, null for none
        int builtin;
        int current;
    };
    const row rows[] = {
        {"no file", nullptr, nullptr, 15600, 15600},
        {"one step", "15601", nullptr, 15601, 15601},
        {"fifty steps", "15650\n", nullptr, 15650, 15650},
        {"the largest step", "15699", nullptr, 15699, 15699},
        {"too far", "15700", nullptr, 15600, 15600},
        {"the same", "15600", nullptr, 15600, 15600},
        {"lower", "15599", nullptr, 15600, 15600},
        {"not a number", "abc", nullptr, 15600, 15600},
        {"negative", "-5", nullptr, 15600, 15600},
        {"empty", "", nullptr, 15600, 15600},
        {"parameter file alone", nullptr, "\"16000\"", 16000, 15600},
        {"parameter file and ver", "15650", "\"20000\"", 20000, 20000},
        {"parameter number without quotes", nullptr, "15800", 15800, 15600},
        {"empty parameter", nullptr, "\"\"", 15600, 15600},
    };
    int n = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        install(dir("v" + std::to_string(++n) + "/tm"));
        if (r.ver) write_file(prog_ + "ver", r.ver);
        if (r.pars) {
            write_file(prog_ + "pars_default.json",
                       "{\"dirs\": {\"TMP\": \"" + dir("ram") + "\"}, \"version\": " + r.pars + "}");
            EXPECT_TRUE(load()) << report_;
        }
        EXPECT_EQ(tm_version_current(), 15600) << "the file is read by the first version text";
        const std::string text = tm_version_text();
        EXPECT_EQ(tm_version_builtin(), r.builtin);
        EXPECT_EQ(tm_version_current(), r.current);
        EXPECT_EQ(text, std::to_string(r.builtin));
        // Read once: a new file changes nothing until the next start.
        write_file(prog_ + "ver", "15601");
        EXPECT_EQ(tm_version_text(), text);
        EXPECT_EQ(tm_version_current(), r.current);
    }
    EXPECT_EQ(tm_conf_xml_format(), 5);
}

TEST_F(LayoutTest, DatabasesMoveToTheTemporaryFolderWithoutACard) {
    install_usual();
    EXPECT_TRUE(load());
    const std::string card = dir("card") + "tm_db/";
    const std::string temp_db = dir("ram") + "temp/db/";
    ASSERT_FALSE(tm_db_in_temp());
    // On the card the archive folders are made one level only, so a missing
    // card is never replaced by folders on the router's flash.
    EXPECT_EQ(tm_path_ts_db(), card + "ts/ts.sqlite");
    EXPECT_EQ(tm_path_sigs_mem_db(), card + "mem/sigs_mem.sqlite");
    EXPECT_FALSE(file_exists(dir("card")));

    tm_db_location_select(false);
    EXPECT_TRUE(tm_db_in_temp());
    expect_paths({
        {"db dir", tm_path_db_dir, temp_db},
        {"ts", tm_path_ts_db, temp_db + "ts/ts.sqlite"},
        {"ti", tm_path_ti_db, temp_db + "ti/ti.sqlite"},
        {"dis", tm_path_dis_dir, temp_db + "dis/"},
        {"sigs_mem.sqlite", tm_path_sigs_mem_db, temp_db + "mem/sigs_mem.sqlite"},
        {"card stays", tm_path_card_db_dir, card},
        {"current values stay", tm_path_sigs_db, prog_ + "sigs.sqlite"},
    });
    for (const char* folder : {"", "ts/", "ti/", "dis/", "mem/"})
        EXPECT_TRUE(is_dir(temp_db + folder)) << folder;

    ASSERT_TRUE(qv_MkDirs(card.c_str()));
    tm_db_location_select(false);
    EXPECT_FALSE(tm_db_in_temp());
    EXPECT_EQ(tm_path_db_dir(), card);
    EXPECT_EQ(tm_path_ts_db(), card + "ts/ts.sqlite");
    EXPECT_TRUE(is_dir(card + "ts/"));

    tm_db_location_select(true);
    EXPECT_TRUE(tm_db_in_temp());
    EXPECT_EQ(tm_path_db_dir(), temp_db);
}

TEST_F(LayoutTest, DisturbanceLimits) {
    struct row {
        const char* name;
        const char* settings;  // all.cfg before
        bool in_temp;
        int size;
        int count;
        const char* saved;  // all.cfg after
    };
    const int mb = 1048576;
    const row rows[] = {
        {"defaults", "", false, 100 * mb, 200, "DIS_DIR_SIZE=100\nDIS_FILE_COUNT=100\n"},
        {"too few files", "DIS_DIR_SIZE=5\nDIS_FILE_COUNT=3\n", false, 5 * mb, 16,
         "DIS_DIR_SIZE=5\nDIS_FILE_COUNT=8\n"},
        {"eight files", "DIS_DIR_SIZE=5\nDIS_FILE_COUNT=8\n", false, 5 * mb, 16,
         "DIS_DIR_SIZE=5\nDIS_FILE_COUNT=8\n"},
        {"no size", "DIS_DIR_SIZE=0\nDIS_FILE_COUNT=10\n", false, mb, 20,
         "DIS_DIR_SIZE=1\nDIS_FILE_COUNT=10\n"},
        {"negative size", "DIS_DIR_SIZE=-4\nDIS_FILE_COUNT=10\n", false, mb, 20,
         "DIS_DIR_SIZE=1\nDIS_FILE_COUNT=10\n"},
        {"beyond int", "DIS_DIR_SIZE=4096\nDIS_FILE_COUNT=2000000000\n", false, INT_MAX, INT_MAX,
         "DIS_DIR_SIZE=4096\nDIS_FILE_COUNT=2000000000\n"},
        {"databases in RAM", "DIS_DIR_SIZE=50\nDIS_FILE_COUNT=10\n", true, 1, 20,
         "DIS_DIR_SIZE=50\nDIS_FILE_COUNT=10\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        install_usual();
        ASSERT_TRUE(load());
        ASSERT_TRUE(qv_MkDirs((dir("card") + "tm_db").c_str()));
        write_file(prog_ + "all.cfg", r.settings);
        tm_db_location_select(r.in_temp);
        ASSERT_EQ(tm_db_in_temp(), r.in_temp);
        int size = 0, count = 0;
        tm_dis_limits_load(nullptr, size, count);
        EXPECT_EQ(size, r.size);
        EXPECT_EQ(count, r.count);
        EXPECT_EQ(read_file(prog_ + "all.cfg"), r.saved);
    }
    // A settings object of the caller's is filled and saved as well.
    const std::string other = tmp_.path() + "/other.cfg";
    write_file(other, "DIS_FILE_COUNT=1\n");
    qv_cfg settings(other.c_str());
    int size = 0, count = 0;
    tm_dis_limits_load(&settings, size, count);
    EXPECT_EQ(count, 16);
    EXPECT_EQ(read_file(other), "DIS_DIR_SIZE=100\nDIS_FILE_COUNT=8\n");
}

TEST_F(LayoutTest, FixedPathsAndTheDatabaseFlagFromManyThreads) {
    install_usual();
    ASSERT_TRUE(qv_MkDirs((dir("card") + "tm_db").c_str()));
    write_file(prog_ + "ver", "15602");
    ASSERT_TRUE(load());
    std::vector<std::string> seen[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &seen] {
            for (int i = 0; i < 50; ++i) {
                tm_db_location_select(i % 2 == 0);
                seen[t].push_back(tm_path_temp_dir() + tm_path_sigs_db() + tm_path_users_log() +
                                  tm_version_text());
                tm_path_db_dir();
                tm_db_in_temp();
            }
        });
    }
    for (std::thread& th : threads) th.join();
    const std::string expected =
        dir("ram") + "temp/" + prog_ + "sigs.sqlite" + prog_ + "logs/users.log" + "15602";
    for (const auto& list : seen)
        for (const std::string& s : list) ASSERT_EQ(s, expected);
}

TEST(TextOneLine, TrimsCutsAndRefusesBrokenText) {
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } rows[] = {
        {"script header", "-- Pump control --\r\nlocal x = 1", "Pump control"},
        {"LF only", "--- first\nsecond", "first"},
        {"CR only", "x - \r y", "x"},
        {"blanks and tabs", " \t\vplain\t ", "plain"},
        {"inner tab stays", "a\tb - c", "a\tb - c"},
        {"Cyrillic", "-- Управление насосом\n", "Управление насосом"},
        {"only dashes", "-----", ""},
        {"empty", "", ""},
        {"invalid UTF-8", "-- \xff\xfe name", ""},
        {"cut inside a character", "-- насос\xd0", ""},
        {"control byte", "a\x01 b", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string text = r.text;
        tm_text_one_line(text);
        EXPECT_EQ(text, r.expected);
    }
}

// The temporary root holds the PID file, plug-in mailboxes and scratch files:
// private to the program's user.
TEST_F(LayoutTest, TemporaryRootIsPrivate) {
    install_usual();
    ASSERT_TRUE(load());
    std::string root = tm_path_temp_root();
    struct stat st;
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string error;
    EXPECT_TRUE(tm_temp_root_private(error)) << error;

    ASSERT_EQ(chmod(root.c_str(), 0775), 0);
    EXPECT_FALSE(tm_temp_root_private(error));
    EXPECT_NE(error.find("is writable by others"), std::string::npos) << error;

    if (geteuid() == 0) {
        ASSERT_EQ(chmod(root.c_str(), 0700), 0);
        ASSERT_EQ(chown(root.c_str(), 65534, 65534), 0);
        EXPECT_FALSE(tm_temp_root_private(error));
        EXPECT_NE(error.find("belongs to user 65534"), std::string::npos) << error;
    }

    // A link planted in its place is refused, not followed.
    tm_test::remove_tree(root);
    qv_StripSlash(root);
    ASSERT_TRUE(qv_MkDirs(dir("elsewhere").c_str()));
    ASSERT_EQ(symlink(dir("elsewhere").c_str(), root.c_str()), 0);
    EXPECT_FALSE(tm_temp_root_private(error));
    EXPECT_NE(error.find("is no folder"), std::string::npos) << error;
}

TEST(JsonErrorPosition, AppendsWhereTheReaderStopped) {
    const char text[] = "{\n  \"a\" x}";
    qv_json_read reader(text, 100, 100);
    reader.obj_begin();
    reader.next_param();
    EXPECT_THROW(reader.next_value(), qv_exception_json);
    std::string out = "file\njson: ";
    tm_json_error_position(reader, out);
    EXPECT_EQ(out, "file\njson: pos 8, row 2, col 7. ");
}

}  // namespace
