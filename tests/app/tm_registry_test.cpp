#include "app/tm_registry.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_ref.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

using tm_test::temp_dir;
using tm_test::write_file;

namespace {

class test_unit : public tm_ref {
public:
    explicit test_unit(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "tmTestUnit"; }
};

class test_other : public tm_ref {
public:
    explicit test_other(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "tmTestOther"; }
};

const tm_type_registrar test_types({{"tmTestUnit", tm_creator<test_unit>},
                                    {"tmTestOther", tm_creator<test_other>}},
                                   {"tmTestProtoA", "tmTestProtoB"});

TEST(TmRegistry, TagsAreCaseSensitiveAndTheFirstRegistrationWins) {
    EXPECT_EQ(tm_type_registry_create(nullptr, "Folder"), nullptr);
    EXPECT_EQ(tm_type_registry_create(nullptr, "FOLDER"), nullptr);
    EXPECT_EQ(tm_type_registry_create(nullptr, ""), nullptr);
    EXPECT_EQ(tm_type_registry_create(nullptr, "noSuchType"), nullptr);

    tm_type_registry_add("tmTestUnit", tm_creator<test_other>);
    std::unique_ptr<tm_ref> unit(tm_type_registry_create(nullptr, "tmTestUnit"));
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->tag(), "tmTestUnit");

    std::unique_ptr<tm_ref> folder(tm_type_registry_create(nullptr, "folder"));
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->tag(), "folder");
}

TEST(TmRegistry, AliasRules) {
    struct row {
        const char* name;
        const char* type;
        const char* alias;
        const char* creates;  // tag of the object the alias creates, or null
    } rows[] = {
        {"an alias of a registered type", "tmTestUnit", "tmTestAliasUnit", "tmTestUnit"},
        {"an empty alias", "tmTestUnit", "", nullptr},
        {"an empty type", "", "tmTestAliasEmptyType", nullptr},
        {"an unregistered type", "tmTestNoSuchType", "tmTestAliasOfNothing", nullptr},
        {"an alias equal to an existing tag", "tmTestUnit", "tmTestOther", "tmTestOther"},
        {"an alias registered before", "tmTestOther", "tmTestAliasUnit", "tmTestUnit"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_type_registry_add_alias(r.type, r.alias);
        std::unique_ptr<tm_ref> object(tm_type_registry_create(nullptr, r.alias));
        if (r.creates) {
            ASSERT_TRUE(object);
            EXPECT_EQ(object->tag(), r.creates);
        } else {
            EXPECT_FALSE(object);
        }
    }
    EXPECT_EQ(tm_type_registry().count(""), 0u);
}

TEST(TmRegistry, AliasFile) {
    temp_dir tmp;
    const std::string path = tmp.file("aliases.json");
    write_file(path,
               "{\"tmTestAliasFile\": \"tmTestOther\", \"tmTestAliasFileNothing\": \"noSuchType\",\n"
               " \"folder\": \"tmTestUnit\", \"tmTestAliasFileObj\": {\"x\": \"tmTestUnit\"}}");
    tm_load_aliases_file(path);
    std::unique_ptr<tm_ref> object(tm_type_registry_create(nullptr, "tmTestAliasFile"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->tag(), "tmTestOther");
    EXPECT_EQ(tm_type_registry().count("tmTestAliasFileNothing"), 0u);
    EXPECT_EQ(tm_type_registry().count("tmTestAliasFileObj"), 0u);
    std::unique_ptr<tm_ref> folder(tm_type_registry_create(nullptr, "folder"));
    EXPECT_EQ(folder->tag(), "folder");
}

TEST(TmRegistry, BadAliasFilesThrowWithThePath) {
    temp_dir tmp;
    struct row {
        const char* name;
        const char* text;  // null: no file
        std::string message_start;
    } rows[] = {
        {"missing", nullptr, tmp.file("a.json")},
        {"empty", "", tmp.file("a.json")},
        {"not an object", "[1, 2]", tmp.file("a.json") + "\njson: pos "},
        {"cut short", "{\"tmTestAliasCut\": \"tmTestUnit\", \"x\": ", tmp.file("a.json") + "\njson: pos "},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        ::unlink(tmp.file("a.json").c_str());
        if (r.text) write_file(tmp.file("a.json"), r.text);
        try {
            tm_load_aliases_file(tmp.file("a.json"));
            ADD_FAILURE() << "no exception";
        } catch (const qvCODE::qv_exception& e) {
            const std::string what = e.what();
            EXPECT_EQ(what.compare(0, r.message_start.size(), r.message_start), 0) << what;
            if (r.message_start.size() == tmp.file("a.json").size()) {
                EXPECT_EQ(what, r.message_start);
            }
        }
    }
    // Aliases read before the error stay.
    std::unique_ptr<tm_ref> object(tm_type_registry_create(nullptr, "tmTestAliasCut"));
    ASSERT_TRUE(object);
    EXPECT_EQ(object->tag(), "tmTestUnit");
}

TEST(TmRegistry, ProtocolNamesInRegistrationOrder) {
    const auto& names = tm_protocol_names();
    const auto a = std::find_if(names.begin(), names.end(),
                                [](const char* n) { return std::string(n) == "tmTestProtoA"; });
    ASSERT_NE(a, names.end());
    ASSERT_NE(a + 1, names.end());
    EXPECT_STREQ(*(a + 1), "tmTestProtoB");
    EXPECT_EQ(std::count_if(names.begin(), names.end(),
                            [](const char* n) { return std::string(n) == "tmTestProtoA"; }),
              1);
}

// ---- Name tables ----

// Empties the keys a test puts into the name tables.
class TmTypeNames : public ::testing::Test {
protected:
    void TearDown() override {
        for (const char* k : {"port", "folder", "tmTestUnit", "tmTestPlugin", "tmTestLate"}) {
            tm_component_names().erase(k);
        }
        for (const char* k : {"nm", "var_ok", "ip", "tmTestPar", "tmTestBare"}) tm_param_names().erase(k);
    }
    temp_dir tmp_;
};

TEST_F(TmTypeNames, DescriptionFilesFillBothTables) {
    const std::string components = tmp_.file("components_RU.json");
    const std::string params = tmp_.file("params_RU.json");
    write_file(components,
               "{\"VERSION\": {\"port\": {\"nm\": \"ignored\"}},\n"
               " \"COMPONENT\": {\"port\": {\"nm\": \"Порт\", \"ln\": \"x\"},\n"
               "                \"folder\": {\"ds\": \"Папка\", \"nm\": \"Папка\"},\n"
               "                \"tmTestUnit\": \"no object\", \"tmTestLate\": {\"nm\": {\"deep\": 1}}},\n"
               " \"PARAM\": {\"nm\": {\"ln\": \"Имя\"}}}");
    // Bare values before objects: the look-ahead must not take the next
    // member's object for theirs.
    write_file(
        params,
        "{\"COMPONENT\": 5, \"PARAM\": {\"var_ok\": {\"ln\": \"Сигнал исправности\"}, \"nm\": {\"ln\": "
        "\"Название\"},\n"
        " \"tmTestBare\": 1, \"tmTestPar\": {\"ln\": 7, \"x\": {\"ln\": \"no\"}}}}");
    EXPECT_TRUE(tm_type_names_load_files({components, params}));
    EXPECT_EQ(tm_component_name("port"), "Порт");
    EXPECT_EQ(tm_component_name("folder"), "Папка");
    EXPECT_EQ(tm_component_name("tmTestUnit"), "tmTestUnit");
    EXPECT_EQ(tm_component_name("tmTestLate"), "tmTestLate");
    EXPECT_EQ(tm_component_names().count("tmTestUnit"), 0u);
    EXPECT_EQ(tm_param_names()["var_ok"], "Сигнал исправности");
    // A later file overwrites an earlier entry.
    EXPECT_EQ(tm_param_names()["nm"], "Название");
    EXPECT_EQ(tm_param_names()["tmTestPar"], "7");
    EXPECT_EQ(tm_param_names().count("tmTestBare"), 0u);
}

TEST_F(TmTypeNames, LoadingStopsAtAMissingOrBrokenFile) {
    const std::string components = tmp_.file("components_RU.json");
    write_file(components, "{\"COMPONENT\": {\"port\": {\"nm\": \"Порт\"}}}");
    const std::string plugin = tmp_.file("plugin_RU.json");
    write_file(plugin, "{\"COMPONENT\": {\"tmTestPlugin\": {\"nm\": \"Модуль\"}}}");

    // No params file: the component names resolve, the plug-in file is never read.
    EXPECT_FALSE(tm_type_names_load_files({components, tmp_.file("params_RU.json"), plugin}));
    EXPECT_EQ(tm_component_name("port"), "Порт");
    EXPECT_EQ(tm_component_name("tmTestPlugin"), "tmTestPlugin");
    std::string nm = "nm";
    EXPECT_EQ(tm_param_display_name(nm), "nm");

    const std::string empty = tmp_.file("empty_RU.json");
    write_file(empty, "");
    EXPECT_FALSE(tm_type_names_load_files({empty, plugin}));
    EXPECT_EQ(tm_component_name("tmTestPlugin"), "tmTestPlugin");

    // A file that does not parse keeps what came before the error.
    const std::string broken = tmp_.file("broken_RU.json");
    write_file(
        broken,
        "{\"COMPONENT\": {\"tmTestLate\": {\"nm\": \"Поздний\"}, \"tmTestUnit\": {\"nm\": \"x\\q\"}}}");
    EXPECT_FALSE(tm_type_names_load_files({broken, plugin}));
    EXPECT_EQ(tm_component_name("tmTestLate"), "Поздний");
    EXPECT_EQ(tm_component_name("tmTestUnit"), "tmTestUnit");
    EXPECT_EQ(tm_component_name("tmTestPlugin"), "tmTestPlugin");

    EXPECT_TRUE(tm_type_names_load_files({plugin}));
    EXPECT_EQ(tm_component_name("tmTestPlugin"), "Модуль");
}

TEST_F(TmTypeNames, LongNamesAndValuesAreCut) {
    const std::string file = tmp_.file("long_RU.json");
    const std::string long_value(300, 'v');
    write_file(file, "{\"COMPONENT\": {\"tmTestUnit\": {\"nm\": \"" + long_value + "\"}}}");
    EXPECT_TRUE(tm_type_names_load_files({file}));
    EXPECT_EQ(tm_component_name("tmTestUnit"), long_value.substr(0, 255));
}

TEST_F(TmTypeNames, NameLookups) {
    tm_component_names()["port"] = "Порт";
    EXPECT_EQ(tm_component_name_quoted("port"), "'Порт'");
    EXPECT_EQ(tm_component_name_quoted("tmTestUnit"), "'tmTestUnit'");
    EXPECT_EQ(tm_component_names().count("tmTestUnit"), 0u);

    // A missing key maps to itself and stays in the table.
    EXPECT_EQ(tm_name_map_get(tm_param_names(), "tmTestPar"), "tmTestPar");
    EXPECT_EQ(tm_param_names().count("tmTestPar"), 1u);

    struct row {
        const char* name;
        const char* mapped;  // null: no entry
        const char* shown;
    } rows[] = {
        {"a human name", "Name", " 'Name'(nm)"},
        {"no entry", nullptr, "nm"},
        {"an entry equal to the name", "nm", "nm"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_param_names().erase("nm");
        if (r.mapped) tm_param_names()["nm"] = r.mapped;
        std::string name = "nm";
        EXPECT_EQ(tm_param_display_name(name), r.shown);
        EXPECT_EQ(name, r.shown);
    }
}

// The file list comes from the installation: the locale's components and
// params files, then the configurator's files of that locale, those in the
// plug-ins' own folders included, sorted by path.
TEST_F(TmTypeNames, FilesOfTheInstallation) {
    const std::string saved = qvCODE::qv_GetExePath();
    const std::string prog = tmp_.path() + "/opt/tm/";
    ASSERT_TRUE(qvCODE::qv_MkDirs((prog + "html/plugins/conf/b").c_str()));
    ASSERT_TRUE(qvCODE::qv_MkDirs((prog + "html/plugins/conf/a/deep").c_str()));
    write_file(prog + "html/plugins/conf/b/b_RU.json", "{}");
    write_file(prog + "html/plugins/conf/a/a_RU.json", "{}");
    write_file(prog + "html/plugins/conf/a/a_EN.json", "{}");
    write_file(prog + "html/plugins/conf/a/deep/deep_RU.json", "{}");
    write_file(prog + "html/plugins/conf/top_RU.json", "{}");
    qvCODE::qv_SetExePath((prog + "tm_gateway").c_str());
    tm_paths::reset();
    const std::vector<std::string> files = tm_type_names_files("RU");
    const std::vector<std::string> expected{
        prog + "html/loc/components_RU.json", prog + "html/loc/params_RU.json",
        prog + "html/plugins/conf/a/a_RU.json", prog + "html/plugins/conf/b/b_RU.json",
        prog + "html/plugins/conf/top_RU.json"};
    qvCODE::qv_SetExePath(saved.c_str());
    tm_paths::reset();
    EXPECT_EQ(files, expected);
}

}  // namespace
