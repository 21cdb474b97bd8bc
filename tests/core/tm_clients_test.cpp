#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>

#include "app/tm_sigs.h"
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

    // The ids the web side is subscribed to, in subscription order: each id
    // publishes its name, and a new web connection starts with the last data
    // of every id the web side holds.
    std::vector<std::string> web_ids() { return web_ids_of(*core); }
    static std::vector<std::string> web_ids_of(tm_buff& c) {
        for (const char* id : {"a", "b", "c", "cam"})
            c.publish_raw(id, id, static_cast<int>(std::strlen(id)));
        int connection = 0;
        std::list<tm_raw_rec> out;
        c.take_raw_web(&connection, out);
        c.remove_web_raw(&connection);
        std::vector<std::string> ids;
        for (const tm_raw_rec& r : out) ids.push_back(r.id);
        return ids;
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
    EXPECT_EQ(web_ids_of(*loaded), std::vector<std::string>{"cam"});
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
