#include "qv/qv_time.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "tests/support/tm_test_zone.h"

using namespace qvCODE;

namespace {

using tm_test::tz_guard;

const char* const CET = "CET-1CEST,M3.5.0,M10.5.0/3";
const char* const MSK = "MSK-3";

long long seconds(long long n) {
    return n * 1000;
}

struct local_row {
    const char* tz;
    const char* name;
    long long date;
    int year, month, day, hour, minute, second, ms, weekday, dst;
    const char* text;      // "%Y-%m-%d %H:%M:%S.%V %z"
    long long from_parts;  // qv_DateFromParts of the parts (taken as standard time)
};

void check_local(const local_row& r) {
    SCOPED_TRACE(std::string(r.tz) + ": " + r.name);
    tz_guard tz(r.tz);
    qv_DateParts p = qv_DateToParts(r.date);
    EXPECT_EQ(p.year, r.year);
    EXPECT_EQ(p.month, r.month);
    EXPECT_EQ(p.day, r.day);
    EXPECT_EQ(p.hour, r.hour);
    EXPECT_EQ(p.minute, r.minute);
    EXPECT_EQ(p.second, r.second);
    EXPECT_EQ(p.ms, r.ms);
    EXPECT_EQ(p.weekday, r.weekday);
    EXPECT_EQ(p.dst != 0, r.dst != 0);
    std::string text;
    qv_DateToText(text, "%Y-%m-%d %H:%M:%S.%V %z", r.date);
    EXPECT_EQ(text, r.date > 0 ? r.text : " ERROR dt_frm");
    EXPECT_EQ(qv_DateFromParts(r.year, r.month, r.day, r.hour, static_cast<uint16_t>(r.minute),
                               static_cast<uint16_t>(r.second), static_cast<uint16_t>(r.ms)),
              r.from_parts);
}

}  // namespace

// ---- UTC parts ------------------------------------------------------------------

TEST(QvTimeUtc, PartsOfDatesAndBackAgreeWithPython) {
    // Reference: datetime(1970, 1, 1) + timedelta(milliseconds=date) in Python.
    struct row {
        const char* name;
        long long date;
        int year, month, day, hour, minute, second, ms, weekday;
    } rows[] = {
        {"epoch", 0LL, 1970, 1, 1, 0, 0, 0, 0, 4},
        {"one ms before the epoch", -1LL, 1969, 12, 31, 23, 59, 59, 999, 3},
        {"one hour before the epoch", -3600000LL, 1969, 12, 31, 23, 0, 0, 0, 3},
        {"47 hours before the epoch", -169200000LL, 1969, 12, 30, 1, 0, 0, 0, 2},
        {"Sunday 1969-12-28", -345600000LL, 1969, 12, 28, 0, 0, 0, 0, 7},
        {"leap day 1968 (negative)", -58037384750LL, 1968, 2, 29, 6, 30, 15, 250, 4},
        {"1900 is no leap year", -2203891200000LL, 1900, 3, 1, 0, 0, 0, 0, 4},
        {"last ms of 1899", -2208988800001LL, 1899, 12, 31, 23, 59, 59, 999, 7},
        {"leap day 1600", -11670955199999LL, 1600, 2, 29, 12, 0, 0, 1, 2},
        {"year 1", -62135596800000LL, 1, 1, 1, 0, 0, 0, 0, 1},
        {"leap day 2000", 951825600000LL, 2000, 2, 29, 12, 0, 0, 0, 2},
        {"day after leap day 2000", 951868800000LL, 2000, 3, 1, 0, 0, 0, 0, 3},
        {"leap day 2024", 1709251199999LL, 2024, 2, 29, 23, 59, 59, 999, 4},
        {"last 32-bit second", 2147483647999LL, 2038, 1, 19, 3, 14, 7, 999, 2},
        {"first second past 32 bits", 2147483648000LL, 2038, 1, 19, 3, 14, 8, 0, 2},
        {"2100 is no leap year", 4107542400000LL, 2100, 3, 1, 0, 0, 0, 0, 1},
        {"last ms of Feb 2100", 4107542399999LL, 2100, 2, 28, 23, 59, 59, 999, 7},
        {"leap day 2400", 13574566923004LL, 2400, 2, 29, 1, 2, 3, 4, 2},
        {"last ms of 9999", 253402300799999LL, 9999, 12, 31, 23, 59, 59, 999, 5},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        int y = 0, mo = 0, d = 0;
        qv_UtcYmd(r.date, y, mo, d);
        EXPECT_EQ(y, r.year);
        EXPECT_EQ(mo, r.month);
        EXPECT_EQ(d, r.day);
        EXPECT_EQ(qv_UtcYear(r.date), r.year);
        EXPECT_EQ(qv_UtcMonth(r.date), r.month);
        EXPECT_EQ(qv_UtcDay(r.date), r.day);
        EXPECT_EQ(qv_UtcHour(r.date), r.hour);
        EXPECT_EQ(qv_UtcMinute(r.date), r.minute);
        EXPECT_EQ(qv_UtcSecond(r.date), r.second);
        EXPECT_EQ(qv_MsPart(r.date), r.ms);
        EXPECT_EQ(qv_UtcWeekday(r.date), r.weekday);
        EXPECT_EQ(qv_DateFromPartsUtc(r.year, r.month, r.day, r.hour, r.minute, r.second, r.ms), r.date);
    }
    EXPECT_EQ(qv_UtcDays(-1), -1);
    EXPECT_EQ(qv_UtcDays(86399999), 0);
    EXPECT_EQ(qv_UtcDays(-86400000), -1);
    EXPECT_EQ(qv_UtcDays(-86400001), -2);
}

TEST(QvTimeUtc, OutOfRangePartsCarryIntoNeighbouringUnits) {
    struct row {
        int year, month, day, hour, minute, second, ms;
        long long date;
    } rows[] = {
        {2023, 13, 1, 0, 0, 0, 0, 1704067200000LL},       // 2024-01-01
        {2024, 0, 1, 0, 0, 0, 0, 1701388800000LL},        // 2023-12-01
        {2024, 3, 0, 0, 0, 0, 0, 1709164800000LL},        // 2024-02-29
        {2023, 12, 31, 25, 0, 0, 0, 1704070800000LL},     // 2024-01-01 01:00
        {2024, 1, 1, 0, 0, 0, -1, 1704067199999LL},       // 2023-12-31 23:59:59.999
        {2024, -13, 15, 0, 0, 0, 0, 1668470400000LL},     // 2022-11-15
        {2024, 27, 1, 0, 0, 0, 0, 1772323200000LL},       // 2026-03-01
        {1969, 12, 31, 24, 0, 0, 0, 0LL},                 // 1970-01-01
        {2024, 2, 30, 0, 61, 61, 1001, 1709254922001LL},  // 2024-03-01 01:02:02.001
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.year << "-" << r.month << "-" << r.day << " " << r.hour);
        EXPECT_EQ(qv_DateFromPartsUtc(r.year, r.month, r.day, r.hour, r.minute, r.second, r.ms), r.date);
    }
}

TEST(QvTimeUtc, EveryDayFrom1900To2500MatchesACalendarCountedByHand) {
    int y = 1900, m = 1, d = 1, wd = 1;  // 1900-01-01 was a Monday
    const int month_days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    int failures = 0;
    for (long long day = -25567; y < 2500 && failures < 5; ++day) {
        long long noon = day * 86400000LL + 43200000LL;
        int gy, gm, gd;
        qv_UtcYmd(noon, gy, gm, gd);
        if (gy != y || gm != m || gd != d || qv_UtcWeekday(noon) != wd || qv_UtcDays(noon) != day ||
            qv_DateFromPartsUtc(y, m, d, 12, 0, 0, 0) != noon) {
            ADD_FAILURE() << "day " << day << ": expected " << y << "-" << m << "-" << d << " weekday " << wd
                          << ", got " << gy << "-" << gm << "-" << gd << " weekday " << qv_UtcWeekday(noon);
            ++failures;
        }
        bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
        if (++d > month_days[m - 1] + (m == 2 && leap ? 1 : 0)) {
            d = 1;
            if (++m > 12) {
                m = 1;
                ++y;
            }
        }
        wd = wd % 7 + 1;
    }
    EXPECT_EQ(y, 2500);
}

TEST(QvTimeUtc, LeapYears) {
    EXPECT_FALSE(qv_IsLeapYear(1900));
    EXPECT_TRUE(qv_IsLeapYear(2000));
    EXPECT_TRUE(qv_IsLeapYear(2024));
    EXPECT_FALSE(qv_IsLeapYear(2023));
    EXPECT_FALSE(qv_IsLeapYear(2100));
    EXPECT_TRUE(qv_IsLeapYear(2400));
}

// ---- Local time -------------------------------------------------------------------

TEST(QvTimeLocal, PartsTextAndBackInPosixZonesAgreeWithPython) {
    // Reference: Python's datetime with zoneinfo for the zone each TZ string
    // describes (UTC, Europe/Moscow, Europe/Berlin, America/New_York,
    // Australia/Sydney, Asia/Kolkata). from_parts is the date plus its
    // daylight-saving amount: the parts read as standard time.
    const local_row rows[] = {
        {"UTC0", "epoch + 1 ms", 1LL, 1970, 1, 1, 0, 0, 0, 1, 4, 0, "1970-01-01 00:00:00.001 +0000", 1LL},
        {"UTC0", "one ms before the epoch", -1LL, 1969, 12, 31, 23, 59, 59, 999, 3, 0, "", -1LL},
        {"UTC0", "leap day 2024", 1709208000007LL, 2024, 2, 29, 12, 0, 0, 7, 4, 0,
         "2024-02-29 12:00:00.007 +0000", 1709208000007LL},
        {"UTC0", "past 32-bit time_t", 2147483648001LL, 2038, 1, 19, 3, 14, 8, 1, 2, 0,
         "2038-01-19 03:14:08.001 +0000", 2147483648001LL},
        {MSK, "winter", 1705354200005LL, 2024, 1, 16, 0, 30, 0, 5, 2, 0, "2024-01-16 00:30:00.005 +0300",
         1705354200005LL},
        {MSK, "new year in Moscow, old year in UTC", 1704056400000LL, 2024, 1, 1, 0, 0, 0, 0, 1, 0,
         "2024-01-01 00:00:00.000 +0300", 1704056400000LL},
        {MSK, "one hour before the epoch", -3600000LL, 1970, 1, 1, 2, 0, 0, 0, 4, 0, "", -3600000LL},
        {MSK, "2100", 4107535200999LL, 2100, 3, 1, 1, 0, 0, 999, 1, 0, "2100-03-01 01:00:00.999 +0300",
         4107535200999LL},
        {CET, "winter", 1705316400123LL, 2024, 1, 15, 12, 0, 0, 123, 1, 0, "2024-01-15 12:00:00.123 +0100",
         1705316400123LL},
        {CET, "summer", 1719830096789LL, 2024, 7, 1, 12, 34, 56, 789, 1, 1, "2024-07-01 12:34:56.789 +0200",
         1719833696789LL},
        {CET, "last ms before spring change", 1711846799999LL, 2024, 3, 31, 1, 59, 59, 999, 0, 0,
         "2024-03-31 01:59:59.999 +0100", 1711846799999LL},
        {CET, "first ms after spring change", 1711846800000LL, 2024, 3, 31, 3, 0, 0, 0, 0, 1,
         "2024-03-31 03:00:00.000 +0200", 1711850400000LL},
        {CET, "last ms of summer time", 1729990799999LL, 2024, 10, 27, 2, 59, 59, 999, 0, 1,
         "2024-10-27 02:59:59.999 +0200", 1729994399999LL},
        {CET, "repeated hour, standard time", 1729990800000LL, 2024, 10, 27, 2, 0, 0, 0, 0, 0,
         "2024-10-27 02:00:00.000 +0100", 1729990800000LL},
        {CET, "one ms before the epoch", -1LL, 1970, 1, 1, 0, 59, 59, 999, 4, 0, "", -1LL},
        {CET, "summer 2040", 2224756800000LL, 2040, 7, 1, 14, 0, 0, 0, 0, 1, "2040-07-01 14:00:00.000 +0200",
         2224760400000LL},
        {"EST5EDT,M3.2.0,M11.1.0", "one ms before the epoch", -1LL, 1969, 12, 31, 18, 59, 59, 999, 3, 0, "",
         -1LL},
        {"EST5EDT,M3.2.0,M11.1.0", "last ms before spring change", 1710053999999LL, 2024, 3, 10, 1, 59, 59,
         999, 0, 0, "2024-03-10 01:59:59.999 -0500", 1710053999999LL},
        {"EST5EDT,M3.2.0,M11.1.0", "first ms after spring change", 1710054000000LL, 2024, 3, 10, 3, 0, 0, 0,
         0, 1, "2024-03-10 03:00:00.000 -0400", 1710057600000LL},
        {"EST5EDT,M3.2.0,M11.1.0", "summer 2050", 2544192000500LL, 2050, 8, 15, 12, 0, 0, 500, 1, 1,
         "2050-08-15 12:00:00.500 -0400", 2544195600500LL},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "southern summer", 1705276800000LL, 2024, 1, 15, 11, 0, 0, 0, 1, 1,
         "2024-01-15 11:00:00.000 +1100", 1705280400000LL},
        {"AEST-10AEDT,M10.1.0,M4.1.0/3", "southern winter", 1719792000000LL, 2024, 7, 1, 10, 0, 0, 0, 1, 0,
         "2024-07-01 10:00:00.000 +1000", 1719792000000LL},
        {"<+0530>-5:30", "half-hour zone", 1714933799999LL, 2024, 5, 5, 23, 59, 59, 999, 0, 0,
         "2024-05-05 23:59:59.999 +0530", 1714933799999LL},
        {"<+0530>-5:30", "a year before the epoch", -31536000000LL, 1969, 1, 1, 5, 30, 0, 0, 3, 0, "",
         -31536000000LL},
    };
    for (const auto& r : rows) {
        check_local(r);
        // The protocols' zone correction: local-date(parts) - timezone is the
        // parts read as UTC.
        tz_guard tz(r.tz);
        EXPECT_EQ(qv_DateFromParts(r.year, r.month, r.day, r.hour, static_cast<uint16_t>(r.minute),
                                   static_cast<uint16_t>(r.second), static_cast<uint16_t>(r.ms)) -
                      timezone * 1000LL,
                  qv_DateFromPartsUtc(r.year, r.month, r.day, r.hour, r.minute, r.second, r.ms))
            << r.tz << ": " << r.name;
    }
}

TEST(QvTimeLocal, ZoneDatabaseRuleChangesOfMoscow) {
    if (access("/usr/share/zoneinfo/Europe/Moscow", R_OK) != 0) GTEST_SKIP() << "no zone database";
    // Summer time until 2011, permanent +4 until October 2014, +3 since.
    const local_row rows[] = {
        {"Europe/Moscow", "summer 2010, MSD", 1277971200000LL, 2010, 7, 1, 12, 0, 0, 0, 4, 1,
         "2010-07-01 12:00:00.000 +0400", 1277974800000LL},
        {"Europe/Moscow", "summer 2012, permanent +4", 1341129600000LL, 2012, 7, 1, 12, 0, 0, 0, 0, 0,
         "2012-07-01 12:00:00.000 +0400", 1341129600000LL},
        {"Europe/Moscow", "winter 2013, permanent +4", 1357027200000LL, 2013, 1, 1, 12, 0, 0, 0, 2, 0,
         "2013-01-01 12:00:00.000 +0400", 1357027200000LL},
        {"Europe/Moscow", "winter 2015, back to +3", 1420099200000LL, 2015, 1, 1, 11, 0, 0, 0, 4, 0,
         "2015-01-01 11:00:00.000 +0300", 1420099200000LL},
    };
    for (const auto& r : rows) check_local(r);
}

TEST(QvTimeLocal, ChangingTzInTheProcessMovesLocalPartsOnly) {
    const char* before = std::getenv("TZ");
    const std::string before_text = before ? before : "(unset)";
    const long long date = 1719830096789LL;  // 2024-07-01 10:34:56.789 UTC
    struct row {
        const char* tz;
        int hour;
        int dst;
    } rows[] = {
        {"UTC0", 10, 0}, {MSK, 13, 0}, {CET, 12, 1}, {"EST5EDT,M3.2.0,M11.1.0", 6, 1}, {"UTC0", 10, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tz);
        tz_guard tz(r.tz);
        qv_DateParts p = qv_DateToParts(date);
        EXPECT_EQ(p.hour, r.hour);
        EXPECT_EQ(p.dst != 0, r.dst != 0);
        EXPECT_EQ(qv_UtcHour(date), 10);
        EXPECT_EQ(p.minute, 34);
    }
    const char* after = std::getenv("TZ");
    EXPECT_EQ(after ? after : "(unset)", before_text);
}

TEST(QvTimeText, PercentVIsTheMilliseconds) {
    tz_guard tz(MSK);
    const long long date = 1705354200005LL;  // 2024-01-16 00:30:00.005 local
    struct row {
        const char* pattern;
        const char* text;
    } rows[] = {
        {"%H:%M:%S.%V", "00:30:00.005"},
        {"%V|%V", "005|005"},
        {"%y.%m.%d %H:%M:%S.%V", "24.01.16 00:30:00.005"},
        {"%Y.%m.%d %H:%M:%S.%V", "2024.01.16 00:30:00.005"},
        {"-%y%m%d-%H%M%S", "-240116-003000"},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.pattern);
        std::string out = "previous";
        EXPECT_EQ(qv_DateToText(out, r.pattern, date), r.text);
    }
    std::string out;
    EXPECT_EQ(qv_DateToText(out, "%H:%M:%S.%V", 0), " ERROR dt_frm");
    EXPECT_EQ(qv_DateToText(out, "%H:%M:%S.%V", -5), " ERROR dt_frm");
    EXPECT_EQ(qv_DateToText(out, "%V", 1705354200999LL), "999");
    EXPECT_EQ(qv_DateToIsoText(1705354200005LL), "2024-01-16 00:30:00.005");

    // Texts beyond 127 characters are cut there.
    EXPECT_EQ(qv_DateToText(out, (std::string(124, 'x') + "%V").c_str(), date),
              std::string(124, 'x') + "005");
    EXPECT_EQ(qv_DateToText(out, (std::string(125, 'x') + "%V").c_str(), date), std::string(125, 'x') + "00");
    EXPECT_EQ(qv_DateToText(out, (std::string(300, 'y') + "%Y").c_str(), date), std::string(127, 'y'));
    EXPECT_THROW(qv_DateToText(out, nullptr, date), std::logic_error);
}

TEST(QvTimeText, FixedZoneIgnoresLocalSummerTime) {
    tz_guard tz(CET);
    const long long date = 1719830096789LL;  // 2024-07-01 10:34:56.789 UTC, summer time in CET
    struct row {
        int zone;
        const char* text;
    } rows[] = {
        {0, "2024-07-01 10:34:56.789 +0000"},     {-10800, "2024-07-01 13:34:56.789 +0300"},
        {18000, "2024-07-01 05:34:56.789 -0500"}, {-19800, "2024-07-01 16:04:56.789 +0530"},
        {-3600, "2024-07-01 11:34:56.789 +0100"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.zone);
        std::string out;
        EXPECT_EQ(qv_DateToTextZone(out, "%Y-%m-%d %H:%M:%S.%V %z", date, r.zone), r.text);
    }
    std::string out;
    EXPECT_EQ(qv_DateToTextZone(out, "%V", 0, 0), " ERROR dt_frm");

    // The value shift counts with the standard offset only.
    EXPECT_EQ(timezone, -3600);
    EXPECT_EQ(qv_DateToZone(date, -10800), date + 7200000LL);
    EXPECT_EQ(qv_DateToZone(date, 0), date - 3600000LL);
}

TEST(QvTimeText, ZoneShiftMakesLocalPrintingShowThatZoneWithoutSummerTime) {
    tz_guard tz(MSK);
    const long long date = 1705316400123LL;  // 2024-01-15 11:00:00.123 UTC
    std::string out;
    EXPECT_EQ(qv_DateToText(out, "%H:%M:%S.%V", qv_DateToZone(date, 0)), "11:00:00.123");
    EXPECT_EQ(qv_DateToText(out, "%H:%M:%S.%V", qv_DateToZone(date, 18000)), "06:00:00.123");
    EXPECT_EQ(qv_DateToZone(date, -10800), date);
}

TEST(QvTimeLocal, DaysInMonthByTheLocalCalendar) {
    tz_guard tz(CET);
    struct row {
        long long date;
        int days;
        const char* name;
    } rows[] = {
        {1707562800000LL, 29, "February 2024"},
        {1676026800000LL, 28, "February 2023"},
        {4105119600000LL, 28, "February 2100"},
        {951865199999LL, 29, "last ms of 2000-02-29"},
        {1735685999999LL, 31, "last ms of December 2024"},
        {1714428000000LL, 30, "April 2024"},
        {1718487000000LL, 30, "23:30 in June, summer time"},
        {1711841400000LL, 31, "00:30 on the day summer time starts"},
        {1730413800000LL, 31, "23:30 on 31 October"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qv_DaysInMonth(r.date), r.days);
    }
}

TEST(QvTimeLocal, DayStartsFollowTheLocalCalendar) {
    tz_guard tz(CET);
    struct row {
        const char* name;
        long long date, start, next;
    } rows[] = {
        {"summer day", 1719830096789LL, 1719784800000LL, 1719871200000LL},
        {"23-hour day", 1711879200000LL, 1711839600000LL, 1711922400000LL},
        {"25-hour day", 1730026800000LL, 1729980000000LL, 1730070000000LL},
        {"midnight itself", 1705273200000LL, 1705273200000LL, 1705359600000LL},
        {"last ms of a day in 2040", 2224792799999LL, 2224706400000LL, 2224792800000LL},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qv_DayStartMs(r.date), r.start);
        EXPECT_EQ(qv_NextDayStartMs(r.date), r.next);
    }
    EXPECT_EQ(qv_MsFromTimeT(1719830096), 1719830096000LL) << "summer time must not shift it";
}

TEST(QvTimeLocal, MonthStartsShiftAndWriteTheMonthBack) {
    tz_guard tz(CET);
    struct row {
        long long date;
        int shift;
        long long start;
        int month;
    } rows[] = {
        {1705309200000LL, -1, 1701385200000LL, 12},  // January 2024 - 1: 2023-12-01
        {1721462400000LL, 6, 1735686000000LL, 1},    // July 2024 + 6: 2025-01-01
        {1721462400000LL, 0, 1719784800000LL, 7},    // 2024-07-01, summer time
        {1721462400000LL, 12, 1751320800000LL, 7},   // 2025-07-01
        {1721462400000LL, -12, 1688162400000LL, 7},  // 2023-07-01
        {1735682400000LL, 1, 1735686000000LL, 1},    // 2024-12-31 23:00 + 1: 2025-01-01
        {1711879200000LL, 1, 1711922400000LL, 4},    // from winter into summer time
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.date << " " << r.shift);
        int months = r.shift;
        EXPECT_EQ(qv_MonthStartMs(r.date, months), r.start);
        EXPECT_EQ(months, r.month);
    }
}

TEST(QvTimeLocal, AlignToPeriodsCountedFromMidnight) {
    tz_guard tz(MSK);
    const long long date = 1715670451500LL;                            // 2024-05-14 10:07:31.500 local
    EXPECT_EQ(qv_AlignToPeriod(date, 300, seconds), 1715670300000LL);  // 10:05:00.000
    EXPECT_EQ(qv_AlignToPeriodFromDayEnd(date, 300, seconds), 1715670600000LL);  // 10:10:00.000
    // 7 s does not divide a day: the grids from both ends differ.
    EXPECT_EQ(qv_AlignToPeriod(date, 7, seconds), 1715670449000LL);
    EXPECT_EQ(qv_AlignToPeriodFromDayEnd(date, 7, seconds), 1715670455000LL);
    EXPECT_EQ(qv_AlignToPeriod(date, 0, seconds), date);
    EXPECT_EQ(qv_AlignToPeriodFromDayEnd(date, -5, seconds), date);
    EXPECT_EQ(qv_AlignToPeriod(date, 5, [](long long) { return 0LL; }), date) << "unit of 0 ms";
}

TEST(QvTimeLocal, IsoTextReadsBackAsLocalWallTime) {
    tz_guard tz(CET);
    struct row {
        const char* text;
        long long date;
    } rows[] = {
        {"2024-07-01 12:34:56.789", 1719830096789LL},
        {"2024-07-01", 1719784800000LL},
        {"2024-07-01 12", 1719828000000LL},
        {"2024-07-01 12:34:5", 1719830045000LL},
        {"2024-07", 1719784800000LL},
        {"2024", 1704063600000LL},
        {"", 0},
        {"abc", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(qv_DateFromIsoText(r.text), r.date);
    }
    EXPECT_EQ(qv_DateToIsoText(1719830096789LL), "2024-07-01 12:34:56.789");
    for (long long d : {1711846799999LL, 1711846800000LL, 2224756800000LL, 1705316400123LL})
        EXPECT_EQ(qv_DateFromIsoText(qv_DateToIsoText(d)), d) << d;
}

TEST(QvClock, WallClockAndMonotonicClock) {
    static_assert(sizeof(long long) == 8, "dates are 64-bit");
    long long now = qv_NowMs();
    long long t = static_cast<long long>(time(nullptr)) * 1000;
    EXPECT_LE(std::llabs(now - t), 2000);
    long long a = qv_MonotonicNs();
    long long b = qv_MonotonicNs();
    EXPECT_GT(a, 0);
    EXPECT_GE(b, a);
}
