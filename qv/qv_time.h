// Dates and clocks. A date is a signed 64-bit count of milliseconds since
// 1970-01-01 00:00:00 UTC (always long long, never long: the router's long is 32
// bits). This is where dates are read from the clocks, split into local parts
// (through the C library's zone rules) and UTC parts (pure integer arithmetic),
// built back from parts and printed. Every pattern may hold "%V", which stands
// for the three-digit milliseconds and never reaches strftime.
//
// A date before 1970 is read by floor division like any other: -1 is
// 1969-12-31 23:59:59.999. Every function is reentrant; the C library's zone
// setting (TZ, tzset) is read, never written.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace qvCODE {

// Local calendar parts of a date.
struct qv_DateParts {
    int16_t year;     // e.g. 2024
    int16_t month;    // 1-12
    int16_t day;      // 1-31
    int16_t hour;     // 0-23
    int16_t minute;   // 0-59
    int16_t second;   // 0-60
    int16_t weekday;  // 0-6, Sunday 0
    int16_t ms;       // 0-999
    int16_t dst;      // the C library's daylight-saving flag of the time
};

// ---- Clocks -----------------------------------------------------------------
// Wall clock: gettimeofday seconds * 1000 + microseconds / 1000.
long long qv_NowMs();
// CLOCK_MONOTONIC in nanoseconds; meaningful only as differences.
long long qv_MonotonicNs();
// Sets the system clock to the date; false when settimeofday fails (errno set).
bool qv_SetSystemTimeMs(long long date);

// ---- Local time ---------------------------------------------------------------
// localtime_r of the whole second that holds *date; null when that fails.
struct tm* qv_TmFromDate(const long long* date, struct tm* out);
// The date printed by pattern in local time into out (at most 127 characters);
// returns out. A date of 0 or less gives " ERROR dt_frm", a failed conversion
// " ERROR qv_TmFromDate". pattern must not be null.
std::string& qv_DateToText(std::string& out, const char* pattern, long long date);
// The same in the fixed zone given in seconds west of UTC (the sign of the C
// library's timezone): zone 0 prints UTC, -10800 prints UTC+3, whatever the
// local daylight-saving rules say.
std::string& qv_DateToTextZone(std::string& out, const char* pattern, long long date, int zone);
// date + (timezone - zone) * 1000: the shift after which local printing shows the
// time of that zone, counted with the C library's standard-time offset (no
// daylight saving).
long long qv_DateToZone(long long date, int zone);
// Local date from parts taken as standard time (daylight-saving flag 0): the
// zone corrections of the protocols rely on mktime(parts) - timezone being the
// parts read as UTC. Out-of-range parts carry over as mktime does. A mktime
// failure passes through: -1000 + ms.
long long qv_DateFromParts(int year, int month, int day, int hour, uint16_t minute, uint16_t second,
                           uint16_t ms);
// Local parts of the date; all zero when the conversion fails.
qv_DateParts qv_DateToParts(long long date);
// Days (28-31) of the local month that holds the date.
int qv_DaysInMonth(long long date);
// time_t seconds as a date: seconds * 1000.
long long qv_MsFromTimeT(time_t seconds);
// 00:00:00.000 local wall time of the day that holds the date.
long long qv_DayStartMs(long long date);
// 00:00:00.000 local of the next day: 86400000 ms after qv_DayStartMs, or 23 or
// 25 hours on a day when daylight saving starts or ends.
long long qv_NextDayStartMs(long long date);
// 00:00 local of the first day of the date's month shifted by months (-12 to 12);
// the resulting month (1-12) is written back into months.
long long qv_MonthStartMs(long long date, int& months);
// The date truncated to a whole number of periods counted from its local
// midnight: s + u * ((date - s) / u), s = qv_DayStartMs(date), u = unit(period)
// in ms (e.g. seconds * 1000). A period below 1 (or u below 1) returns the date.
long long qv_AlignToPeriod(long long date, long long period, long long (*unit)(long long));
// The same counted back from the next day's start:
// w - u * ((w - date) / u), w = qv_NextDayStartMs(date).
long long qv_AlignToPeriodFromDayEnd(long long date, long long period, long long (*unit)(long long));
// "%Y-%m-%d %H:%M:%S.%V" of the date (qv_DateToText).
std::string qv_DateToIsoText(long long date);
// Reads that form by fixed positions (year at 0, month 5, day 8, hour 11, minute
// 14, second 17, ms 20) as local wall time; a part is read only when the text
// reaches it; a missing month or day is 1, a missing time part 0. A text shorter
// than 4 characters gives 0.
long long qv_DateFromIsoText(const std::string& text);

// ---- UTC parts (integer arithmetic only, no zone database) --------------------
// Day number since 1970-01-01 (floor division, so -1 ms is day -1).
long long qv_UtcDays(long long date);
int qv_UtcYear(long long date);
int qv_UtcMonth(long long date);  // 1-12
int qv_UtcDay(long long date);    // 1-31
void qv_UtcYmd(long long date, int& year, int& month, int& day);
int qv_UtcHour(long long date);     // 0-23
int qv_UtcMinute(long long date);   // 0-59
int qv_UtcSecond(long long date);   // 0-59
int qv_MsPart(long long date);      // 0-999
int qv_UtcWeekday(long long date);  // 1-7, Monday 1 ... Sunday 7
bool qv_IsLeapYear(int year);
// Sleeps ms milliseconds, whatever signals arrive; nothing for 0 or less.
void qv_SleepMs(int ms);
// UTC date from parts; out-of-range parts (month 13, day 0, hour 25) carry into
// the neighbouring units. The inverse of the part functions above.
long long qv_DateFromPartsUtc(int year, int month, int day, int hour, int minute, int second, int ms);

}  // namespace qvCODE
