// The IEC 61850 server's class registry exists exactly while a configuration
// is read: this folder hooks it into the loader of the runtime core.
#include "iec61850/tm_mmssvr_cdc_map.h"

#include <gtest/gtest.h>

#include "app/tm_registry.h"
#include "tests/core/tm_core_test.h"

namespace {

// Notes at its load whether the registry is there.
class cdc_probe : public tm_ref {
public:
    explicit cdc_probe(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "testCdcProbe"; }
    void load(qvCODE::qv_xml_elem* elem) override {
        tm_ref::load(elem);
        registry_seen = mmssvr_cdc_map() != nullptr;
    }
    bool registry_seen = false;
};

const tm_type_registrar types({{"testCdcProbe", tm_creator<cdc_probe>}});

TEST(CdcMap, ExistsWhileTheDocumentIsRead) {
    tm_core_test::installation inst;
    auto core = inst.core();
    EXPECT_EQ(mmssvr_cdc_map(), nullptr);
    ASSERT_EQ(core->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\"/>"
                                "<ref tp=\"testCdcProbe\" a=\"1\"/></REFs>",
                                false, false),
              1);
    ASSERT_EQ(core->objects.size(), 2u);
    EXPECT_TRUE(static_cast<cdc_probe*>(core->objects[1])->registry_seen);
    EXPECT_EQ(mmssvr_cdc_map(), nullptr);
}

}  // namespace
