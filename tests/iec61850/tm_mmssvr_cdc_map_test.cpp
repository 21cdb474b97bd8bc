// The IEC 61850 server's class registry exists exactly while a configuration
// is read: this folder hooks it into the loader of the runtime core.
#include "iec61850/tm_mmssvr_cdc_map.h"

#include <gtest/gtest.h>

#include "tests/iec61850/tm_cdc_probe.h"

namespace {

TEST(CdcMap, ExistsWhileTheDocumentIsRead) {
    EXPECT_EQ(mmssvr_cdc_map(), nullptr);
    EXPECT_TRUE(tm_cdc_test::registry_during_load());
    EXPECT_EQ(mmssvr_cdc_map(), nullptr);
}

}  // namespace
