// What tm_gateway's folders register before main, linked as the program links
// them: one registration per folder that must be there (a link change that
// drops a folder's static initialisers shows here), and every registered
// type tag creating its object.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_registry.h"
#include "app/tm_server_parts.h"
#include "archive/tm_dbts.h"
#include "core/tm_archive.h"
#include "script/tm_plugin_types.h"
#include "tests/iec61850/tm_cdc_probe.h"

namespace {

bool has_type(const char* tag) {
    return tm_type_registry().count(tag) != 0;
}

TEST(Registrations, EveryFolderRegistersWhatTheProgramNeeds) {
    const struct {
        const char* folder;
        std::function<bool()> registered;
    } rows[] = {
        {"app", [] { return has_type("port") && has_type("canalTCP"); }},
        {"core", [] { return has_type("SIGS") && has_type("automate"); }},
        {"modbus", [] { return has_type("MBclient") && has_type("MBRegW") && has_type("MBsvr"); }},
        {"devices",
         [] {
             return has_type("PC6806") && has_type("MS1218C") && has_type("xx3020") && has_type("Mercury") &&
                    has_type("CRQsvr") && has_type("CRQch");
         }},
        {"archive",
         [] { return tm_archive_factory_installed() == tm_make_archive && tm_reserve_factory_installed(); }},
        {"web", [] { return tm_web_factory_installed() != nullptr; }},
        {"script", [] { return tm_plugin_registry_installed().load == tm_plugin_types_load; }},
        {"iec61850", tm_cdc_test::registry_during_load},
        {"dnp3",
         [] {
             const std::vector<const char*>& names = tm_protocol_names();
             const bool named = std::any_of(names.begin(), names.end(),
                                            [](const char* n) { return std::string(n) == "dnp3"; });
             return named && has_type("DNP3master") && has_type("DNP3INstation") && has_type("DNP3INreg") &&
                    has_type("DNP3OUTreg");
         }},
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
