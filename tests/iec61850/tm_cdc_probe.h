// Whether the IEC 61850 class registry exists while a configuration is
// read: a probe type notes it at its load. For the folder's tests and the
// program's.
#pragma once

#include <string>

#include "app/tm_registry.h"
#include "iec61850/tm_mmssvr_cdc_map.h"
#include "tests/core/tm_core_test.h"

namespace tm_cdc_test {

inline bool registry_seen = false;

class cdc_probe : public tm_ref {
public:
    explicit cdc_probe(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "testCdcProbe"; }
    void load(qvCODE::qv_xml_elem* elem) override {
        tm_ref::load(elem);
        registry_seen = mmssvr_cdc_map() != nullptr;
    }
};

inline const tm_type_registrar probe_types({{"testCdcProbe", tm_creator<cdc_probe>}});

// Loads a configuration with one probe in a new installation: true when the
// load succeeded and the probe saw the registry.
inline bool registry_during_load() {
    tm_core_test::installation inst;
    auto core = inst.core();
    registry_seen = false;
    const int loaded = core->load_config(
        "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\"/><ref tp=\"testCdcProbe\" a=\"1\"/></REFs>",
        false, false);
    return loaded == 1 && registry_seen;
}

}  // namespace tm_cdc_test
