#include <gtest/gtest.h>

#include <sys/stat.h>

#include "app/tm_sigs.h"
#include "core/tm_archive_query.h"
#include "core/tm_buff.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;
using tm_core_test::text;
using tm_test::write_file;

namespace {

class ClientsTest : public ::testing::Test {
protected:
    ClientsTest() {
        for (const char* id : {"a", "b", "c"}) core->add_raw_publisher(id, false);
    }

    std::string path() const { return inst.prog + "clients.json"; }

    // The ids the web side is subscribed to, in subscription order.
    std::vector<std::string> web_ids() {
        std::vector<std::string> out;
        const auto it = core->raw_sub_ids.find(core.get());
        if (it != core->raw_sub_ids.end()) out.assign(it->second.begin(), it->second.end());
        return out;
    }

    installation inst;
    std::unique_ptr<tm_buff> core = inst.core();
};

TEST_F(ClientsTest, WebClientSettingsPieces) {
    core->add_client_pars("{\"a\":1}");
    core->add_client_pars("{\"b\":2}");
    core->close_client_pars();
    EXPECT_EQ(core->client_pars(), "[{\"a\":1},{\"b\":2}]");
    auto empty = inst.core();
    empty->close_client_pars();
    EXPECT_EQ(empty->client_pars(), "[]");
}

TEST_F(ClientsTest, TheWebSideSubscribesWhatClientsJsonNames) {
    const std::string raw_a = "{\"tp\":\"clientInRaw\",\"pr\":{\"x\":{\"rawid\":\"c\"},\"rawid\":\"a\"}}";
    struct row {
        const char* name;
        std::string json;
        std::vector<std::string> ids;
    } rows[] = {
        {"raw-input client", "[" + raw_a + "]", {"a"}},
        {"every rawid of pr, bare and nested values skipped",
         "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"a\",\"n\":5,\"rawid\":\"b\"}}]",
         {"a", "b"}},
        {"switched off before pr", "[{\"tp\":\"clientInRaw\",\"L\":\"1\",\"pr\":{\"rawid\":\"a\"}}]", {}},
        {"switched off after pr", "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"a\"},\"L\":\"1\"}]", {"a"}},
        {"L other than 1", "[{\"tp\":\"clientInRaw\",\"L\":\"0\",\"pr\":{\"rawid\":\"a\"}}]", {"a"}},
        {"pr before tp", "[{\"pr\":{\"rawid\":\"a\"},\"tp\":\"clientInRaw\"}]", {}},
        {"not a raw-input client", "[{\"tp\":\"clientPars\",\"pr\":{\"rawid\":\"a\"}}]", {}},
        {"unknown type skips the children",
         "[{\"tp\":\"clientX\",\"__\":[" + raw_a + "]},{\"tp\":\"inRawFolder\",\"__\":[" + raw_a + "]}]",
         {"a"}},
        {"children of children",
         "[{\"tp\":\"clientsCfg\",\"__\":[{\"__\":[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"b\"}}]}," +
             raw_a + "]}]",
         {"b", "a"}},
        {"pr that is no object", "[{\"tp\":\"clientInRaw\",\"pr\":\"a\",\"__\":[" + raw_a + "]}]", {"a"}},
        {"a type that is no text", "[{\"tp\":{\"a\":1},\"__\":[" + raw_a + "]}," + raw_a + "]", {"a"}},
        {"elements that are no objects", "[1,\"x\",[" + raw_a + "]," + raw_a + "]", {"a"}},
        {"id without publisher",
         "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"zz\",\"rawid\":\"c\"}}]",
         {"c"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        write_file(path(), r.json);
        EXPECT_EQ(core->load_clients_json(), 1);
        EXPECT_EQ(web_ids(), r.ids);
    }
    EXPECT_EQ(inst.log().lines("ERR"), std::vector<std::string>());
    EXPECT_EQ(inst.log().lines("WAR"),
              std::vector<std::string>{text("queRDemptyPUB", "raw data 'zz' has no publishers")});
    // The subscriptions keep: a web connection starts with the last data.
    core->publish_raw("c", "last", 4);
    int connection = 0;
    std::list<tm_raw_rec> out;
    EXPECT_EQ(core->take_raw_web(&connection, out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.front().data, "last");
}

TEST_F(ClientsTest, AFileThatCannotBeUsedLeavesTheSubscriptions) {
    write_file(path(), "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"a\"}}]");
    ASSERT_EQ(core->load_clients_json(), 1);
    struct row {
        const char* name;
        void (*make)(const std::string& path);
        const char* level;
        std::string line;
    } rows[] = {
        {"missing", [](const std::string& p) { std::remove(p.c_str()); }, "", ""},
        {"empty", [](const std::string& p) { write_file(p, ""); }, "WAR", "empty "},
        {"unreadable", [](const std::string& p) { mkdir(p.c_str(), 0700); }, "ERR", "read "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::remove(path().c_str());
        r.make(path());
        const size_t lines = inst.log().lines().size();
        EXPECT_EQ(core->load_clients_json(), 0);
        EXPECT_EQ(web_ids(), std::vector<std::string>{"a"});
        const auto now = inst.log().lines();
        if (!*r.level) {
            EXPECT_EQ(now.size(), lines);
            continue;
        }
        ASSERT_EQ(now.size(), lines + 1);
        const std::string expected = std::string(r.level) + " " + r.line + path();
        EXPECT_EQ(now.back().compare(0, expected.size(), expected), 0) << now.back();
        if (std::string(r.name) == "unreadable") {
            EXPECT_NE(now.back().find(". strerror: "), std::string::npos) << now.back();
        }
    }
    rmdir(path().c_str());
}

TEST_F(ClientsTest, AJsonErrorKeepsWhatWasSubscribedBeforeIt) {
    write_file(path(), "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"c\"}}]");
    ASSERT_EQ(core->load_clients_json(), 1);
    write_file(
        path(),
        "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"a\"}},\n{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\"");
    EXPECT_EQ(core->load_clients_json(), 0);
    EXPECT_EQ(web_ids(), std::vector<std::string>{"a"});
    const auto errors = inst.log().lines("ERR");
    ASSERT_EQ(errors.size(), 1u);
    const std::string head = path() + "\njson: pos ";
    EXPECT_EQ(errors[0].compare(0, head.size(), head), 0) << errors[0];
    EXPECT_NE(errors[0].find("row 2"), std::string::npos) << errors[0];
}

TEST_F(ClientsTest, DeepNestingIsPassedOver) {
    std::string json;
    for (int i = 0; i < 5000; ++i) json += "[{\"__\":";
    json += "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"a\"}}]";
    for (int i = 0; i < 5000; ++i) json += "}]";
    write_file(path(), "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"b\"},\"__\":" + json + "}]");
    EXPECT_EQ(core->load_clients_json(), 1);
    EXPECT_EQ(web_ids(), std::vector<std::string>{"b"});
}

TEST_F(ClientsTest, TheFileManagerReloadsOnlyClientsJson) {
    write_file(path(), "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"b\"}}]");
    EXPECT_EQ(core->file_changed("(USR)", "clients.json"), 1);
    EXPECT_EQ(core->file_changed("(CFG)", "all.cfg"), 1);
    EXPECT_EQ(web_ids(), std::vector<std::string>());
    EXPECT_EQ(core->file_changed("(CFG)", "clients.json"), 1);
    EXPECT_EQ(web_ids(), std::vector<std::string>{"b"});
    std::remove(path().c_str());
    EXPECT_EQ(core->file_changed("(CFG)", "clients.json"), 0);
}

TEST_F(ClientsTest, ALoadedConfigurationReadsClientsJson) {
    write_file(path(), "[{\"tp\":\"clientInRaw\",\"pr\":{\"rawid\":\"cam\"}}]");
    auto loaded = inst.core();
    ASSERT_EQ(loaded->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\"/>"
                                  "<ref tp=\"testProbe\" a=\"1\" do=\"raw_pub\" arg=\"cam\"/></REFs>",
                                  false, false),
              1);
    EXPECT_EQ(loaded->raw_sub_ids.at(loaded.get()), std::list<std::string>{"cam"});
}

// ---- Acknowledgements and the archive hooks ----

// An archive that answers from these variables.
struct fake_archive {
    static inline bool acks_ok = true;
    static inline int acks_calls = 0;
    static inline std::vector<std::string> asked;

    static bool last_acks_json(tm_dbits*, const std::string& user, std::string& out) {
        ++acks_calls;
        out = acks_ok ? "[[\"" + user + "\"," + std::to_string(acks_calls) + "]]" : "partial";
        return acks_ok;
    }
    static bool last_value(tm_dbi* archive, tm_sig* s, long long time, muDS& out) {
        asked.push_back(std::string(archive == ti() ? "ti" : "ts") + " last " + s->name);
        out = muDS{1.0, 0, time};
        return true;
    }
    static bool first_value(tm_dbi* archive, tm_sig* s, long long time, muDS& out) {
        asked.push_back(std::string(archive == ti() ? "ti" : "ts") + " first " + s->name);
        out = muDS{2.0, 0, time};
        return false;
    }
    static int query_series(tm_dbi* archive, tm_archive_query& q) {
        asked.push_back(std::string(archive == ti() ? "ti" : "ts") + " series " + q.sig->name);
        q.result.push_back(muDS{3.0, 0, q.from});
        return 1;
    }
    static std::string copy_file(tm_db* files, const std::string& source, const std::string& target,
                                 qvCODE::i_backupdb_progress*) {
        return std::string(files == ti_files() ? "ti" : "ts") + " " + source + ">" + target;
    }
    static void list_files(tm_db* files, std::list<std::string>& out) {
        out.push_back(files == ti_files() ? "ti.sqlite" : "ts.sqlite");
    }

    // Addresses that stand for the archives; never dereferenced.
    static tm_dbi* ts() { return reinterpret_cast<tm_dbi*>(&tags[0]); }
    static tm_dbi* ti() { return reinterpret_cast<tm_dbi*>(&tags[1]); }
    static tm_db* ts_files() { return reinterpret_cast<tm_db*>(&tags[2]); }
    static tm_db* ti_files() { return reinterpret_cast<tm_db*>(&tags[3]); }
    static tm_dbits* ts_query() { return reinterpret_cast<tm_dbits*>(&tags[4]); }
    static inline int tags[5];
};

const tm_archive_calls fake_calls{fake_archive::last_value,   fake_archive::first_value,
                                  fake_archive::query_series, fake_archive::copy_file,
                                  fake_archive::list_files,   fake_archive::last_acks_json};

// Installs the fake archive for one case.
class ArchiveTest : public ClientsTest {
protected:
    ArchiveTest() {
        fake_archive::acks_ok = true;
        fake_archive::acks_calls = 0;
        fake_archive::asked.clear();
        tm_set_archive_calls(&fake_calls);
    }
    // The core owns and stops real archives: the stand-in addresses go first.
    ~ArchiveTest() override {
        core->archive_ts = nullptr;
        core->archive_ti = nullptr;
        core->archive_ts_files = nullptr;
        core->archive_ti_files = nullptr;
        core->archive_ts_query = nullptr;
        core->archive_ti_query = nullptr;
        tm_set_archive_calls(nullptr);
    }

    void attach() {
        core->archive_ts = fake_archive::ts();
        core->archive_ti = fake_archive::ti();
        core->archive_ts_files = fake_archive::ts_files();
        core->archive_ti_files = fake_archive::ti_files();
        core->archive_ts_query = fake_archive::ts_query();
    }
};

TEST_F(ArchiveTest, AcknowledgementVersionsFollowTheRebuilds) {
    std::string out = "x";
    // No archive yet: the text is built empty and the version stays.
    EXPECT_EQ(core->cvit_version("u"), 1);
    core->cvit_add_ref("u");
    EXPECT_EQ(core->cvit_text("u", out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fake_archive::acks_calls, 0);

    attach();
    core->cvit_add_ref("u");
    core->cvit_refresh("u");
    EXPECT_EQ(core->cvit_version("u"), 2);
    EXPECT_EQ(core->cvit_text("u", out), 2);
    EXPECT_EQ(out, "[[\"u\",1]]");
    core->cvit_refresh("u");
    EXPECT_EQ(core->cvit_text("u", out), 3);
    EXPECT_EQ(out, "[[\"u\",2]]");
    // A failed rebuild leaves the version and an empty text.
    fake_archive::acks_ok = false;
    core->cvit_refresh("u");
    EXPECT_EQ(core->cvit_text("u", out), 3);
    EXPECT_EQ(out, "");
    // Users without an entry are not asked for.
    core->cvit_refresh("nobody");
    EXPECT_EQ(fake_archive::acks_calls, 3);
    EXPECT_EQ(core->cvit_text("nobody", out), 0);

    // A new entry is built on first use.
    fake_archive::acks_ok = true;
    core->cvit_add_ref("w");
    EXPECT_EQ(core->cvit_text("w", out), 2);
    EXPECT_EQ(out, "[[\"w\",4]]");

    // The entry goes with its last reference; a release of a user without one
    // leaves nothing behind.
    core->cvit_release("u");
    EXPECT_EQ(core->cvit_version("u"), 3);
    core->cvit_release("u");
    EXPECT_EQ(core->cvit_version("u"), 1);
    core->cvit_release("x");
    EXPECT_EQ(core->acks.count("x"), 0u);
    EXPECT_EQ(core->acks.size(), 1u);
}

TEST_F(ArchiveTest, HooksAskTheArchiveOfTheSignalsKind) {
    tm_ref_sig ts(nullptr), ti(nullptr), ti_int(nullptr), plain(nullptr);
    ts.name = "ts";
    ti.name = "ti";
    ti_int.name = "ti_int";
    plain.name = "plain";
    ti.kind = tm_sig_kind_ti;
    ti_int.kind = tm_sig_kind_ti_int;
    for (tm_sig* s : {static_cast<tm_sig*>(&ts), static_cast<tm_sig*>(&ti), static_cast<tm_sig*>(&ti_int)})
        s->archive_id.reset(new std::string);
    for (tm_sig* s : {static_cast<tm_sig*>(&ts), static_cast<tm_sig*>(&ti), static_cast<tm_sig*>(&ti_int),
                      static_cast<tm_sig*>(&plain)})
        core->signals[s->name] = s;
    muDS v{0, 0, 0};
    tm_archive_query q;
    q.name = "ti";
    std::list<std::string> files;

    // Before the archives attach nothing is asked.
    EXPECT_EQ(core->archive_last(&ts, 10, v), 0);
    EXPECT_EQ(core->query_archive(q), 0);
    EXPECT_EQ(core->backup_ts_file("s", "t", nullptr), "no archive");
    core->list_ti_files(files);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(fake_archive::asked.empty());

    attach();
    EXPECT_EQ(core->archive_last(&ts, 10, v), 1);
    EXPECT_EQ(v.time, 10);
    EXPECT_EQ(core->archive_last(&ti, 11, v), 1);
    EXPECT_EQ(core->archive_first(&ti_int, 12, v), 0);
    EXPECT_EQ(core->archive_last(&plain, 13, v), 0);
    EXPECT_EQ(core->archive_last_by_name("ts", 14, v), 1);
    EXPECT_EQ(core->archive_last_by_name("none", 15, v), 0);
    EXPECT_EQ(core->query_archive(q), 1);
    EXPECT_EQ(q.sig, &ti);
    EXPECT_EQ(q.result.size(), 1u);
    q.name = "plain";
    EXPECT_EQ(core->query_archive(q), 0);
    EXPECT_EQ(q.sig, &plain);
    q.name = "none";
    EXPECT_EQ(core->query_archive(q), 2);
    EXPECT_EQ(fake_archive::asked, (std::vector<std::string>{"ts last ts", "ti last ti", "ti first ti_int",
                                                             "ts last ts", "ti series ti"}));

    EXPECT_EQ(core->backup_ts_file("s", "t", nullptr), "ts s>t");
    EXPECT_EQ(core->backup_ti_file("s", "t", nullptr), "ti s>t");
    core->list_ts_files(files);
    core->list_ti_files(files);
    EXPECT_EQ(files, (std::list<std::string>{"ts.sqlite", "ti.sqlite"}));
    EXPECT_EQ(tm_backup_server_stub(), 1);
}

TEST_F(ClientsTest, LuaSourceNames) {
    auto* first = reinterpret_cast<tm_luasource*>(&inst);
    EXPECT_EQ(core->add_lua_source("s", first), 1);
    EXPECT_EQ(core->add_lua_source("s", nullptr), 0);
    EXPECT_EQ(core->find_lua_source("s"), first);
    EXPECT_EQ(core->find_lua_source("t"), nullptr);
    EXPECT_FALSE(core->has_user_lua_source("s"));
    core->add_user_lua_source("s");
    EXPECT_TRUE(core->has_user_lua_source("s"));
}

}  // namespace
