#include "dnplib/stats.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "tests/dnplib/dnp_test_support.h"
#include "tests/support/tm_test_support.h"

using dnp::Stats;

namespace {

Stats::Element entry(int index, const char* name, int type, int initial) {
    Stats::Element e{};
    e.index = static_cast<uint8_t>(index);
    std::snprintf(e.name, sizeof e.name, "%s", name);
    e.type = type;
    e.initialValue = initial;
    e.value = 12345;
    return e;
}

TEST(DnpStats, ConstructionRegistersEveryEntryAndSetsInitialValues) {
    dnp_test::Events ev;
    int level = 1;
    Stats::Element x[3] = {entry(0, "Rx Frames", 1, 0), entry(1, "CRC Errors", 0, 0),
                           entry(2, "State", 2, 4)};
    Stats s("MS (3)", 3, &level, x, 3, &ev, 8);
    ASSERT_EQ(ev.names.size(), 3u);
    EXPECT_EQ(ev.names[0].name, "Rx Frames");
    EXPECT_EQ(ev.names[0].pointType, 9);
    EXPECT_EQ(ev.names[1].pointType, 8);
    EXPECT_EQ(ev.names[2].pointType, 10);
    EXPECT_EQ(ev.names[2].initial, 4);
    EXPECT_EQ(ev.names[2].addr, 3);
    EXPECT_EQ(s.get(0), 0u);
    EXPECT_EQ(s.get(2), 4u);
    EXPECT_TRUE(ev.points.empty());
    EXPECT_STREQ(s.name(), "MS (3)");
}

TEST(DnpStats, NameKeepsTenCharacters) {
    int level = 1;
    Stats s("0123456789abc", 0, &level, nullptr, 0, nullptr, 0);
    EXPECT_STREQ(s.name(), "0123456789");
}

TEST(DnpStats, ReportRulesByTypeBasePointTypeAndValue) {
    struct Row {
        int type, base;
        uint32_t from, to;
        bool asInfo;
    };
    const Row rows[] = {
        {0, 8, 0, 1, false}, {0, 10, 0, 1, false}, {0, 12, 0, 1, false}, {1, 8, 0, 1, true},
        {1, 10, 0, 1, true}, {1, 12, 0, 1, false}, {2, 8, 0, 1, true},   {2, 8, 1, 0, false},
        {2, 10, 0, 3, true}, {2, 12, 0, 1, true},  {2, 12, 1, 0, false}, {1, 8, 5, 0, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("type " + std::to_string(r.type) + " base " + std::to_string(r.base) + " value " +
                     std::to_string(r.to));
        dnp_test::Events ev;
        int level = 1;
        Stats::Element x[1] = {entry(0, "Entry", r.type, static_cast<int>(r.from))};
        Stats s("T", 7, &level, x, 1, &ev, r.base);
        s.set(0, r.to);
        ASSERT_EQ(ev.points.size(), 1u);
        EXPECT_EQ(ev.points[0].addr, 7);
        EXPECT_EQ(ev.points[0].pointType, r.type + r.base);
        EXPECT_EQ(ev.points[0].value, r.to);
        const std::string line = r.asInfo ? "T Info: Entry = " : "T Warn: Entry = ";
        const auto& lines = r.asInfo ? ev.infos : ev.errors;
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], line + std::to_string(r.to));
        EXPECT_EQ((r.asInfo ? ev.errors : ev.infos).size(), 0u);
    }
}

TEST(DnpStats, DebugLevelChoosesTheLines) {
    for (int level : {-1, 0, 1, 2}) {
        SCOPED_TRACE(level);
        dnp_test::Events ev;
        int lv = level;
        Stats s("T", 0, &lv, nullptr, 0, &ev, 0);
        s.logInfo("i %d", 1);
        s.logWarn(false, "w %d", 2);
        EXPECT_EQ(ev.infos.size(), level >= 1 ? 1u : 0u);
        EXPECT_EQ(ev.errors.size(), level >= 0 ? 1u : 0u);
        if (level >= 1) {
            EXPECT_EQ(ev.infos[0], "T Info: i 1");
        }
        if (level >= 0) {
            EXPECT_EQ(ev.errors[0], "T Warn: w 2");
        }
    }
}

TEST(DnpStats, WarningWithErrnoAndLineCut) {
    dnp_test::Events ev;
    int level = 0;
    Stats s("DL 1 ", 1, &level, nullptr, 0, &ev, 10);
    errno = ENOENT;
    s.logWarn(true, "open %s", "x");
    ASSERT_EQ(ev.errors.size(), 1u);
    EXPECT_EQ(ev.errors[0], std::string("DL 1  Warn: open x: ") + std::strerror(ENOENT));

    const std::string lng(7000, 'a');
    s.logWarn(false, "%s", lng.c_str());
    ASSERT_EQ(ev.errors.size(), 2u);
    EXPECT_EQ(ev.errors[1].size(), 6144u);
    EXPECT_EQ(ev.errors[1].compare(0, 12, "DL 1  Warn: "), 0);
}

TEST(DnpStats, IncrementResetAndNoEvents) {
    dnp_test::Events ev;
    int level = 1;
    Stats::Element x[2] = {entry(0, "A", 1, 2), entry(1, "B", 0, 0)};
    Stats s("T", 0, &level, x, 2, &ev, 8);
    s.increment(0);
    s.increment(1);
    s.increment(1);
    EXPECT_EQ(s.get(0), 3u);
    EXPECT_EQ(s.get(1), 2u);
    ev.clear();
    s.reset(1);
    EXPECT_EQ(s.get(1), 0u);
    EXPECT_EQ(s.get(0), 3u);
    s.reset(-1);
    EXPECT_EQ(s.get(0), 2u);
    EXPECT_TRUE(ev.points.empty());
    EXPECT_TRUE(ev.infos.empty());
    EXPECT_TRUE(ev.errors.empty());

    // Without an event interface the lines are made and dropped.
    Stats::Element y[1] = {entry(0, "A", 0, 0)};
    Stats quiet("Q", 0, &level, y, 1, nullptr, 8);
    quiet.increment(0);
    quiet.logWarn(false, "w");
    EXPECT_EQ(quiet.get(0), 1u);
}

TEST(DnpStatsDeath, ContractsStopTheProgram) {
    GTEST_FLAG_SET(death_test_style, tm_test::death_test_style());
    int level = 1;
    Stats::Element bad[2] = {entry(0, "A", 1, 0), entry(0, "B", 1, 0)};
    EXPECT_DEATH(Stats("T", 0, &level, bad, 2, nullptr, 8), "x\\[i\\].index == i");
    Stats::Element x[1] = {entry(0, "A", 1, 0)};
    Stats s("T", 0, &level, x, 1, nullptr, 8);
    EXPECT_DEATH(s.increment(1), "index < num");
    EXPECT_DEATH(s.set(0, 0), "x\\[index\\].value != v");
    Stats empty;
    EXPECT_DEATH(empty.increment(0), "index < num");
}

}  // namespace
