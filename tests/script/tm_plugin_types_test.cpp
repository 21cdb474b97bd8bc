#include "script/tm_plugin_types.h"

#include <gtest/gtest.h>

#include "app/tm_paths.h"
#include "app/tm_server_parts.h"
#include "qv/qv_file.h"
#include "tests/app/tm_default_log.h"
#include "tests/core/tm_core_test.h"

namespace {

TEST(TmPluginTypes, ClearEmptiesTheRegistryAndFreesTheFolders) {
    auto* folder = new tm_plugin_folder;
    folder->name = "dlms";
    tm_plugin_folders().push_back(folder);
    tm_plugin_types()["tmTestMeter"] = folder;
    tm_plugin_types()["tmTestMeterServer"] = folder;
    tm_plugin_types_clear();
    EXPECT_TRUE(tm_plugin_types().empty());
    EXPECT_TRUE(tm_plugin_folders().empty());
}

}  // namespace

namespace {

// Folders of the installation's "plugins" folder with their descriptions.
TEST(TmPluginTypes, LoadRegistersTheTypesOfEveryFolder) {
    tm_core_test::installation inst;
    tm_test::temp_dir logs;
    tm_default_log log(logs.file("main.log"));
    const std::string plugins = tm_path_plugins_dir();
    const struct {
        const char* folder;
        const char* pars;  // null: no description
    } folders[] = {
        {"dlms", "{\"run\": 1, \"name\": \"DLMS\", \"types\": [\"tmDlms\", \"tmDlmsServer\"]}"},
        {"echo", "{\"types\": [\"tmEcho\", \"tmDlms\"], \"more\": {\"a\": [1, 2]}}"},
        {"broken", "{\"run\": 1, \"types\": [\"tmBroken\""},
        {"empty", ""},
        {"notes", nullptr},
    };
    for (const auto& f : folders) {
        ASSERT_TRUE(qvCODE::qv_MkDirs((plugins + f.folder).c_str()));
        if (f.pars) tm_test::write_file(plugins + f.folder + "/pars.json", f.pars);
    }
    tm_test::write_file(plugins + "pars.json", "{\"types\": [\"tmTop\"]}");
    tm_plugin_types_load();

    std::map<std::string, std::string> types;
    for (const auto& t : tm_plugin_types()) types[t.first] = t.second->name;
    EXPECT_EQ(types, (std::map<std::string, std::string>{
                         {"tmDlms", "dlms"}, {"tmDlmsServer", "dlms"}, {"tmEcho", "echo"}}));
    ASSERT_EQ(tm_plugin_folders().size(), 2u);
    EXPECT_EQ(tm_plugin_types().at("tmDlms")->run, 1);
    EXPECT_EQ(tm_plugin_types().at("tmEcho")->run, 0);
    EXPECT_EQ(log.count("ERR tmDlms type already exists"), 1);
    EXPECT_EQ(log.count_prefix("ERR " + plugins + "broken/pars.json\njson: "), 1);
    EXPECT_EQ(log.count_prefix("ERR <.FileReadErr>: could not read file: " + plugins + "empty/pars.json"), 1);
    tm_plugin_types_clear();
    EXPECT_TRUE(tm_plugin_types().empty());
}

TEST(TmPluginTypes, RegisteredWithTheServer) {
    const tm_plugin_registry_hooks hooks = tm_plugin_registry_installed();
    EXPECT_EQ(hooks.load, tm_plugin_types_load);
    EXPECT_EQ(hooks.clear, tm_plugin_types_clear);
}

}  // namespace
