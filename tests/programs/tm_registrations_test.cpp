// What tm_gateway's folders register before main, linked as the program links
// them: one registration per folder that must be there (a link change that
// drops a folder's static initialisers shows here), and every registered
// type tag creating its object.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/tm_registry.h"
#include "app/tm_server_parts.h"
#include "archive/tm_dbts.h"
#include "core/tm_archive.h"
#include "iec61850/tm_mmssvr_cdc_map.h"
#include "script/tm_plugin_types.h"
#include "tests/core/tm_core_test.h"

namespace {

bool has_type(const char* tag) {
    return tm_type_registry().count(tag) != 0;
}

// Notes at its load whether the IEC 61850 class registry is there.
bool cdc_map_seen = false;
class cdc_probe : public tm_ref {
public:
    explicit cdc_probe(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "testProgramCdcProbe"; }
    void load(qvCODE::qv_xml_elem* elem) override {
        tm_ref::load(elem);
        cdc_map_seen = mmssvr_cdc_map() != nullptr;
    }
};
const tm_type_registrar probe_types({{"testProgramCdcProbe", tm_creator<cdc_probe>}});

bool cdc_map_during_load() {
    tm_core_test::installation inst;
    auto core = inst.core();
    cdc_map_seen = false;
    core->load_config(
        "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\"/>"
        "<ref tp=\"testProgramCdcProbe\" a=\"1\"/></REFs>",
        false, false);
    return cdc_map_seen;
}

TEST(Registrations, EveryFolderRegistersWhatTheProgramNeeds) {
    const struct {
        const char* folder;
        std::function<bool()> registered;
    } rows[] = {
        {"app", [] { return has_type("port") && has_type("canalTCP"); }},
        {"core", [] { return has_type("SIGS") && has_type("automate"); }},
        {"modbus", [] { return has_type("MBclient") && has_type("MBRegW"); }},
        {"archive",
         [] { return tm_archive_factory_installed() == tm_make_archive && tm_reserve_factory_installed(); }},
        {"web", [] { return tm_web_factory_installed() != nullptr; }},
        {"script", [] { return tm_plugin_registry_installed().load == tm_plugin_types_load; }},
        {"iec61850", cdc_map_during_load},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.folder);
        EXPECT_TRUE(r.registered());
    }
}

class test_unit : public tm_ref {
public:
    explicit test_unit(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "tmTestUnit"; }
};

// Every tag linked into the program, from every folder: the object comes
// out, knows its parent, and its tag() is registered with the same creator
// (an alias shares its type's creator).
TEST(Registrations, EveryRegisteredTagCreatesItsObject) {
    test_unit parent(nullptr);
    const auto registry = tm_type_registry();
    ASSERT_FALSE(registry.empty());
    for (const auto& entry : registry) {
        SCOPED_TRACE(entry.first);
        std::unique_ptr<tm_ref> object(tm_type_registry_create(&parent, entry.first));
        ASSERT_TRUE(object);
        EXPECT_EQ(object->parent, &parent);
        const auto own = registry.find(object->tag());
        ASSERT_NE(own, registry.end());
        EXPECT_EQ(own->second, entry.second);
        std::unique_ptr<tm_ref> top(entry.second(nullptr));
        EXPECT_EQ(top->parent, nullptr);
    }
}

}  // namespace
