// demo/conf.xml, the configuration of the demonstration installation, read
// with the catalogue texts shipped beside it: it loads without a single
// error as the server loads it and as the web configurator's test checks it,
// and the time and system signals its expressions read are the ones the
// core keeps moving; the simulated Modbus device has its master, which polls
// it at a plant's pace.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/tm_buff.h"
#include "modbus/tm_mb_master.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/core/tm_core_test.h"

namespace {

std::string demo_file(const std::string& name) {
    return tm_test::read_file(std::string(TM_SOURCE_DIR) + "/demo/" + name);
}

TEST(DemoConf, LoadsWithoutErrorsAsServerAndAsCheck) {
    const tm_test_catalog catalogue(demo_file("html/loc/svr_RU.cfg"), demo_file("html/loc/svr_RU.json"));
    for (const bool check_mode : {false, true}) {
        SCOPED_TRACE(check_mode ? "check mode" : "run mode");
        tm_core_test::installation inst;
        tm_test::write_file(inst.prog + "conf.xml", demo_file("conf.xml"));
        auto core = inst.core();
        EXPECT_EQ(core->load_config("", check_mode, true), 1);
        tm_core_test::captured_log& log = inst.log();
        EXPECT_EQ(log.lines("ERR"), std::vector<std::string>());
        EXPECT_TRUE(log.has("MES Всего ошибок в сигналах 0"));
        EXPECT_TRUE(log.has("MES Всего ошибок инициализации 0"));
        for (const char* name : {"_SEC", "_mSECmin", "_CPU"}) {
            SCOPED_TRACE(name);
            tm_sig* s = core->find_signal(name, false);
            ASSERT_NE(s, nullptr);
            EXPECT_NE(core->is_signal_used(s), nullptr);
        }
        int masters = 0;
        for (tm_ref* r : core->objects) {
            tm_mb_master* m = r->as_mb_master();
            if (!m) continue;
            ++masters;
            // Polled as a plant would be, not as fast as the device answers.
            EXPECT_GE(m->params().mbpause, 100);
        }
        EXPECT_EQ(masters, 1) << "the simulated Modbus device";
    }
}

}  // namespace
