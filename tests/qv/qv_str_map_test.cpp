#include "qv/qv_str_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace qvCODE;

namespace {

TEST(StrMap, GetFindsValuesAndReadsAbsentKeysAsEmptyWithoutInserting) {
    qv_str_map m;
    m["PORT"] = "8081";
    m["EMPTY"] = "";
    EXPECT_EQ(m.get("PORT"), "8081");
    EXPECT_EQ(m.get("EMPTY"), "");
    const std::string& absent = m.get("NONE");
    EXPECT_EQ(absent, "");
    EXPECT_EQ(m.size(), 2u);
    EXPECT_EQ(m.count("NONE"), 0u);
    // Absent keys all refer to the map's own empty text, which outlives inserts.
    m["OTHER"] = "x";
    EXPECT_EQ(&m.get("NONE"), &absent);
    EXPECT_EQ(absent, "");
}

TEST(StrMap, KeysAreOrderedByteWise) {
    qv_str_map m;
    m["\xD0\x90"] = "1";  // bytes above 0x7F sort after ASCII
    m["b"] = "2";
    m["B"] = "3";
    m["a"] = "4";
    std::vector<std::string> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xD0\x90"}));
}

}  // namespace
