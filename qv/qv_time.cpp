#include "qv/qv_time.h"

#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "qv/qv_clock.h"
#include "qv/qv_str.h"

// Dates past 2038 must survive localtime_r and mktime: 32-bit targets build
// with -D_TIME_BITS=64.
static_assert(sizeof(time_t) >= 8, "time_t must have 64 bits");

namespace qvCODE {

namespace {

constexpr long long ms_per_day = 86400000LL;

long long floor_div(long long a, long long b) {
    long long q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
long long floor_mod(long long a, long long b) {
    return a - floor_div(a, b) * b;
}

// The whole second that holds the date, or false when time_t cannot hold it.
bool to_time_t(long long date, time_t& out) {
    long long s = floor_div(date, 1000);
    out = static_cast<time_t>(s);
    return static_cast<long long>(out) == s;
}

// mktime of local parts; dst -1 lets the zone rules decide (wall-clock time),
// 0 takes the parts as standard time.
long long local_date(long long year, long long month, long long day, int hour, int minute, int second, int ms,
                     int dst) {
    struct tm t = {};
    t.tm_year = static_cast<int>(year - 1900);
    t.tm_mon = static_cast<int>(month - 1);
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    t.tm_isdst = dst;
    return static_cast<long long>(mktime(&t)) * 1000 + ms;
}

long long local_midnight(const struct tm& t, int day_offset) {
    return local_date(t.tm_year + 1900LL, t.tm_mon + 1LL, t.tm_mday + static_cast<long long>(day_offset), 0,
                      0, 0, 0, -1);
}

int days_in_month(long long year, int month) {
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month == 2 && qv_IsLeapYear(static_cast<int>(year))) return 29;
    return days[month - 1];
}

// strftime of pattern with every "%V" standing for the milliseconds.
std::string& format_tm(std::string& out, const char* pattern, const struct tm& t, int ms) {
    if (!pattern) throw std::logic_error("date pattern is null");
    std::string pat(pattern);
    if (pat.find("%V") != std::string::npos) {
        char msbuf[50];
        qv_ReplaceAll(pat, "%V", qv_FormatBuf(msbuf, sizeof msbuf, "%03d", ms));
    }
    constexpr size_t limit = 128;
    char buf[limit];
    size_t n = strftime(buf, limit, pat.c_str(), &t);
    if (n > 0 || pat.empty()) {
        out.assign(buf, n);
        return out;
    }
    // strftime gives nothing when the text does not fit: cut it to the limit.
    std::vector<char> big(limit + pat.size() * 64);
    n = strftime(big.data(), big.size(), pat.c_str(), &t);
    out.assign(big.data(), n < limit ? n : limit - 1);
    return out;
}

// Civil date of a day number counted from 1970-01-01, on 400-year eras that
// begin on 1 March.
void civil_from_days(long long z, int& year, int& month, int& day) {
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
}

long long days_from_civil(long long year, int month, long long day) {
    long long y = year - (month <= 2 ? 1 : 0);
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long mp = month > 2 ? month - 3 : month + 9;
    long long doy = (153 * mp + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

}  // namespace

// ---- Clocks -----------------------------------------------------------------

namespace {
std::atomic<i_clock*> g_clock{nullptr};
}  // namespace

i_clock* qv_SetClock(i_clock* clock) {
    return g_clock.exchange(clock);
}

i_clock* qv_GetClock() {
    return g_clock.load(std::memory_order_acquire);
}

long long qv_NowMs() {
    if (i_clock* c = qv_GetClock()) return c->wall_ms();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

long long qv_MonotonicNs() {
    if (i_clock* c = qv_GetClock()) return c->mono_ns();
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

bool qv_SetSystemTimeMs(long long date) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(floor_div(date, 1000));
    tv.tv_usec = static_cast<suseconds_t>(floor_mod(date, 1000) * 1000);
    return settimeofday(&tv, nullptr) == 0;
}

// ---- Local time ---------------------------------------------------------------

struct tm* qv_TmFromDate(const long long* date, struct tm* out) {
    if (!date || !out) return nullptr;
    time_t t;
    if (!to_time_t(*date, t)) return nullptr;
    return localtime_r(&t, out);
}

std::string& qv_DateToText(std::string& out, const char* pattern, long long date) {
    if (date <= 0) {
        out = " ERROR dt_frm";
        return out;
    }
    struct tm t;
    if (!qv_TmFromDate(&date, &t)) {
        out = " ERROR qv_TmFromDate";
        return out;
    }
    return format_tm(out, pattern, t, static_cast<int>(floor_mod(date, 1000)));
}

std::string& qv_DateToTextZone(std::string& out, const char* pattern, long long date, int zone) {
    if (date <= 0) {
        out = " ERROR dt_frm";
        return out;
    }
    // The zone's own clock is UTC moved by a fixed offset, so it is read with
    // gmtime: the local daylight-saving rules must not leak into it.
    long long shifted = date - zone * 1000LL;
    time_t s;
    struct tm t;
    if (!to_time_t(shifted, s) || !gmtime_r(&s, &t)) {
        out = " ERROR qv_TmFromDate";
        return out;
    }
    t.tm_gmtoff = -zone;
    t.tm_zone = zone == 0 ? "UTC" : "";
    return format_tm(out, pattern, t, static_cast<int>(floor_mod(shifted, 1000)));
}

long long qv_DateToZone(long long date, int zone) {
    return date + (static_cast<long long>(timezone) - zone) * 1000;
}

long long qv_DateFromParts(int year, int month, int day, int hour, uint16_t minute, uint16_t second,
                           uint16_t ms) {
    return local_date(year, month, day, hour, minute, second, ms, 0);
}

qv_DateParts qv_DateToParts(long long date) {
    qv_DateParts p = {};
    struct tm t;
    if (!qv_TmFromDate(&date, &t)) return p;
    p.year = static_cast<int16_t>(t.tm_year + 1900);
    p.month = static_cast<int16_t>(t.tm_mon + 1);
    p.day = static_cast<int16_t>(t.tm_mday);
    p.hour = static_cast<int16_t>(t.tm_hour);
    p.minute = static_cast<int16_t>(t.tm_min);
    p.second = static_cast<int16_t>(t.tm_sec);
    p.weekday = static_cast<int16_t>(t.tm_wday);
    p.ms = static_cast<int16_t>(floor_mod(date, 1000));
    p.dst = static_cast<int16_t>(t.tm_isdst);
    return p;
}

int qv_DaysInMonth(long long date) {
    struct tm t;
    if (!qv_TmFromDate(&date, &t)) return 0;
    return days_in_month(t.tm_year + 1900LL, t.tm_mon + 1);
}

long long qv_MsFromTimeT(time_t seconds) {
    return static_cast<long long>(seconds) * 1000;
}

long long qv_DayStartMs(long long date) {
    struct tm t;
    if (!qv_TmFromDate(&date, &t)) return date;
    return local_midnight(t, 0);
}

long long qv_NextDayStartMs(long long date) {
    // The next midnight by the calendar: a day with a zone change has 23 or 25 hours.
    struct tm t;
    if (!qv_TmFromDate(&date, &t)) return date + ms_per_day;
    return local_midnight(t, 1);
}

long long qv_MonthStartMs(long long date, int& months) {
    struct tm t;
    if (!qv_TmFromDate(&date, &t)) return date;
    long long m0 = static_cast<long long>(t.tm_mon) + months;
    long long year = t.tm_year + 1900LL + floor_div(m0, 12);
    int month = static_cast<int>(floor_mod(m0, 12)) + 1;
    months = month;
    return local_date(year, month, 1, 0, 0, 0, 0, -1);
}

long long qv_AlignToPeriod(long long date, long long period, long long (*unit)(long long)) {
    if (period < 1) return date;
    long long u = unit ? unit(period) : period;
    if (u < 1) return date;
    long long s = qv_DayStartMs(date);
    return s + u * ((date - s) / u);
}

long long qv_AlignToPeriodFromDayEnd(long long date, long long period, long long (*unit)(long long)) {
    if (period < 1) return date;
    long long u = unit ? unit(period) : period;
    if (u < 1) return date;
    long long w = qv_NextDayStartMs(date);
    return w - u * ((w - date) / u);
}

std::string qv_DateToIsoText(long long date) {
    std::string out;
    return qv_DateToText(out, "%Y-%m-%d %H:%M:%S.%V", date);
}

long long qv_DateFromIsoText(const std::string& text) {
    size_t n = text.size();
    if (n < 4) return 0;
    auto part = [&](size_t at, size_t len, size_t needed, int missing) {
        return n >= needed ? std::atoi(text.substr(at, len).c_str()) : missing;
    };
    return local_date(part(0, 4, 4, 0), part(5, 2, 7, 1), part(8, 2, 10, 1), part(11, 2, 13, 0),
                      part(14, 2, 16, 0), part(17, 2, 18, 0), part(20, 3, 23, 0), -1);
}

// ---- UTC parts ----------------------------------------------------------------

long long qv_UtcDays(long long date) {
    return floor_div(date, ms_per_day);
}

void qv_UtcYmd(long long date, int& year, int& month, int& day) {
    civil_from_days(qv_UtcDays(date), year, month, day);
}

int qv_UtcYear(long long date) {
    int y, m, d;
    qv_UtcYmd(date, y, m, d);
    return y;
}

int qv_UtcMonth(long long date) {
    int y, m, d;
    qv_UtcYmd(date, y, m, d);
    return m;
}

int qv_UtcDay(long long date) {
    int y, m, d;
    qv_UtcYmd(date, y, m, d);
    return d;
}

int qv_UtcHour(long long date) {
    return static_cast<int>(floor_mod(date, ms_per_day) / 3600000);
}
int qv_UtcMinute(long long date) {
    return static_cast<int>(floor_mod(date, 3600000) / 60000);
}
int qv_UtcSecond(long long date) {
    return static_cast<int>(floor_mod(date, 60000) / 1000);
}
int qv_MsPart(long long date) {
    return static_cast<int>(floor_mod(date, 1000));
}

int qv_UtcWeekday(long long date) {
    // Day 0, 1970-01-01, was a Thursday.
    return static_cast<int>(floor_mod(qv_UtcDays(date) + 3, 7)) + 1;
}

bool qv_IsLeapYear(int year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

long long qv_DateFromPartsUtc(int year, int month, int day, int hour, int minute, int second, int ms) {
    long long m0 = static_cast<long long>(month) - 1;
    long long y = year + floor_div(m0, 12);
    int m = static_cast<int>(floor_mod(m0, 12)) + 1;
    long long days = days_from_civil(y, m, day);
    return days * ms_per_day + hour * 3600000LL + minute * 60000LL + second * 1000LL + ms;
}

void qv_SleepMs(int ms) {
    if (ms <= 0) return;
    if (i_clock* c = qv_GetClock()) return c->sleep_ms(ms);
    // A signal ends nanosleep early; the rest is slept.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace qvCODE
