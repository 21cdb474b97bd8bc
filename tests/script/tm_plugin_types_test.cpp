#include "script/tm_plugin_types.h"

#include <gtest/gtest.h>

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
