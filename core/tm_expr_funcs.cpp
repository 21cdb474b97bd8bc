#include "core/tm_expr_funcs.h"

#include <cmath>
#include <cstdint>
#include <ctime>

#include "app/tm_sig.h"
#include "muParser/tm_expr_parser.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_time.h"

// ---- context ----

namespace {

// Constant-initialised and trivially destroyed, so no thread pays for it
// before it evaluates.
thread_local tm_expr_context* current_context = nullptr;
thread_local tm_expr_context empty_context;

}  // namespace

tm_expr_context& tm_expr_current() {
    return current_context ? *current_context : empty_context;
}

long long tm_expr_now(const tm_expr_context& ctx) {
    return ctx.now_ms ? ctx.now_ms() : qvCODE::qv_NowMs();
}

tm_expr_scope::tm_expr_scope(tm_expr_context& ctx) : previous_(current_context) {
    current_context = &ctx;
}

tm_expr_scope::~tm_expr_scope() {
    current_context = previous_;
}

// ---- run mode ----

namespace {

constexpr muDS zero{0.0, 0, 0};

// Integer views of a value: truncated toward zero, then taken modulo 2^32,
// so that -1 reads as all bits set and nothing is undefined.
uint32_t to_u32(double v) {
    return static_cast<uint32_t>(static_cast<unsigned long long>(muds_int64(v)));
}
int32_t to_i32(double v) {
    return static_cast<int32_t>(to_u32(v));
}

bool is_true(const muDS& x) {
    return x.value != 0;
}

muDS with_value(muDS x, double v) {
    x.value = v;
    return x;
}

muDS normalised(const muDS& x) {
    return with_value(x, is_true(x) ? 1.0 : 0.0);
}

using mu::Merged;

// v normalised; when true, merged with w and set to w normalised.
muDS and2(const muDS& v, const muDS& w) {
    muDS r = normalised(v);
    if (!is_true(r)) return r;
    return Merged(r, w, is_true(w) ? 1.0 : 0.0);
}

// The first true of v, w normalised with its own flags and time; else 0
// merged: the "or" operator.
constexpr auto or2 = mu::OperatorOr;

const muDS& self_value() {
    const tm_sig* s = tm_expr_current().sig;
    return s ? s->value : zero;
}

muDS f_self() {
    return self_value();
}
muDS f_old() {
    return tm_expr_current().old;
}

muDS f_key(const muDS& reset, const muDS& set) {
    if (is_true(reset)) return with_value(reset, 0.0);
    if (is_true(set)) return with_value(set, 1.0);
    return tm_expr_current().old;
}

muDS f_ts2make(const muDS& x) {
    muDS r = with_value(x, x.value > 1 ? 1.0 : 0.0);
    if (x.value < 1 || x.value > 2) {
        r.flags |= aUNC;
    } else {
        r.flags &= ~aUNC;
    }
    return r;
}

muDS f_ts2self() {
    return f_ts2make(self_value());
}

muDS f_tson(const muDS& x) {
    muDS r = x;
    r.flags &= ~aUNC;
    return r;
}

muDS f_tsof(const muDS& x) {
    if (x.flags & aUNC) return f_tson(x);
    return with_value(x, x.value == 0 ? 1.0 : 0.0);
}

muDS f_ts2not() {
    const muDS& s = self_value();
    if (s.flags & aUNC) return s;
    return with_value(s, s.value == 0 ? 1.0 : 0.0);
}

// Holds the last result while x stands uncertain and off (both contacts
// open) for up to t seconds; the inner pause is fed the negated result, as
// that is what the expression under the final negation held.
muDS f_rel(const muDS& t, const muDS& x) {
    const muDS s = f_tson(x);
    const muDS n = f_tsof(x);
    const muDS open = and2(tm_expr_not(s), tm_expr_not(n));
    const muDS held = tm_expr_pause_true_holding(t, open, tm_expr_not(tm_expr_current().old));
    return tm_expr_valid(tm_expr_not(or2(and2(s, n), held)));
}

constexpr muDS one{1.0, 0, 0};

// Command functions: self is the command value, 0 off, else on.
muDS f_tu1(const muDS& x) {
    const muDS& self = self_value();
    return or2(and2(tm_expr_not(self), one), and2(self, x));
}

muDS f_tu0(const muDS& x) {
    const muDS& self = self_value();
    return or2(and2(tm_expr_not(self), x), and2(self, one));
}

muDS f_tu(const muDS& off, const muDS& on) {
    const muDS& self = self_value();
    return or2(and2(tm_expr_not(self), off), and2(self, on));
}

muDS f_bit(const muDS& x, const muDS& n) {
    return Merged(x, n, (to_u32(x.value) >> (to_u32(n.value) & 31)) & 1u);
}

muDS f_ibit(const muDS* a, int count) {
    muDS r = with_value(a[0], 0.0);
    for (int i = 0; i < count; ++i) {
        muds_merge(r, a[i]);
        if (is_true(a[i])) r.value += std::ldexp(1.0, i);
    }
    return r;
}

muDS f_byte(const muDS& x, const muDS& n) {
    return Merged(x, n, (to_u32(x.value) >> ((to_u32(n.value) * 8u) & 31)) & 255u);
}

muDS f_ibyte(const muDS* a, int count) {
    muDS r = a[0];
    uint32_t packed = 0;
    for (int i = 0; i < count; ++i) {
        muds_merge(r, a[i]);
        // A fifth byte would lie outside the 32-bit word.
        if (i < 4) packed |= (to_u32(a[i].value) & 255u) << (8 * i);
    }
    r.value = packed;
    return r;
}

muDS f_word(const muDS& x, const muDS& n) {
    return Merged(x, n, (to_u32(x.value) >> ((to_u32(n.value) * 16u) & 31)) & 65535u);
}

muDS f_iword(const muDS& lo, const muDS& hi) {
    return Merged(lo, hi, static_cast<uint32_t>((to_u32(lo.value) & 65535u) + (to_u32(hi.value) << 16)));
}

bool out_of_range(const muDS& v, const muDS* limits, int count) {
    return v.value > limits[0].value || (count >= 2 && v.value < limits[1].value);
}

muDS f_filtr(const muDS* limits, int count) {
    muDS r = self_value();
    if (out_of_range(r, limits, count)) r.flags |= aBAD;
    return r;
}

muDS f_ignor(const muDS* limits, int count) {
    const muDS& s = self_value();
    return out_of_range(s, limits, count) ? tm_expr_current().old : s;
}

muDS f_round(const muDS& x, const muDS& n) {
    return Merged(x, n, x.value == 0 ? 0.0 : qvCODE::qv_RoundTo(x.value, to_i32(n.value)));
}

muDS f_ceil(const muDS& x) {
    return with_value(x, std::ceil(x.value));
}
muDS f_floor(const muDS& x) {
    return with_value(x, std::floor(x.value));
}

muDS f_aget(const muDS& m, const muDS& x) {
    muDS r = Merged(x, m, 0.0);
    r.value = (r.flags & to_u32(m.value)) != 0 ? 1.0 : 0.0;
    return r;
}

muDS f_aset(const muDS& c, const muDS& m, const muDS& x) {
    muDS r = Merged(x, m, x.value);
    muds_merge(r, c);
    if (is_true(c)) {
        r.flags |= to_u32(m.value);
    } else {
        r.flags &= ~to_u32(m.value);
    }
    return r;
}

muDS f_aadd(const muDS& m, const muDS& x) {
    muDS r = Merged(x, m, x.value);
    r.flags |= to_u32(m.value);
    return r;
}

muDS f_adel(const muDS& m, const muDS& x) {
    muDS r = Merged(x, m, x.value);
    r.flags &= ~to_u32(m.value);
    return r;
}

// Stops at the first false argument; flags and time over those examined.
muDS f_and(const muDS* a, int count) {
    muDS r = a[0];
    for (int i = 0;; ++i) {
        r.value = is_true(a[i]) ? 1.0 : 0.0;
        if (r.value == 0 || i + 1 >= count) return r;
        muds_merge(r, a[i + 1]);
    }
}

// The first true argument decides alone, with its own flags and time.
muDS f_or(const muDS* a, int count) {
    muDS r = zero;
    for (int i = 0; i < count; ++i) {
        if (is_true(a[i])) return normalised(a[i]);
        muds_merge(r, a[i]);
    }
    return r;
}

muDS f_pow(const muDS& a, const muDS& b) {
    return Merged(a, b, std::pow(a.value, b.value));
}

muDS f_dt_utc(const muDS& x) {
    return with_value(x, static_cast<double>(x.time));
}

// Standard time of the zone, as the archives and protocols count it.
muDS f_dt_loc(const muDS& x) {
    return with_value(x, static_cast<double>(x.time - 1000LL * static_cast<long long>(timezone)));
}

muDS f_dt_set(const muDS& x, const muDS& t) {
    muDS r = Merged(x, t, x.value);
    r.time = muds_int64(t.value);
    return r;
}

muDS f_dt_cur() {
    return muDS{static_cast<double>(tm_expr_now(tm_expr_current())), 0, 0};
}

template <int (*part)(long long)>
muDS f_dt_part(const muDS& x) {
    return with_value(x, part(muds_int64(x.value)));
}

template <long long unit>
muDS f_ms(const muDS& x) {
    return with_value(x, static_cast<double>(muds_int64(x.value)) * static_cast<double>(unit));
}

// Missing month and day are the first, missing time parts 0.
muDS f_dt_build(const muDS* a, int count) {
    int parts[7] = {0, 1, 1, 0, 0, 0, 0};
    muDS r = zero;
    for (int i = 0; i < count; ++i) {
        muds_merge(r, a[i]);
        if (i < 7) parts[i] = to_i32(a[i].value);
    }
    r.value = static_cast<double>(
        qvCODE::qv_DateFromPartsUtc(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5], parts[6]));
    return r;
}

muDS f_rgb(const muDS& red, const muDS& green, const muDS& blue) {
    const uint32_t v = ((to_u32(red.value) & 255u) << 16) | ((to_u32(green.value) & 255u) << 8) |
                       (to_u32(blue.value) & 255u);
    muDS r = Merged(red, green, v);
    muds_merge(r, blue);
    return r;
}

// The choice by the index rounded to a whole number, clamped to the choices.
muDS f_switch(const muDS* a, int count) {
    if (count < 2) return a[0];
    long long k = to_i32(qvCODE::qv_RoundTo(a[0].value, 0));
    if (k < 0) k = 0;
    if (k > count - 2) k = count - 2;
    muDS r = a[1 + k];
    muds_merge(r, a[0]);
    return r;
}

// ---- check mode ----

constexpr muDS dummy{1.0, 0, 0};

void check_count(const char* name, int count, int least, int most) {
    if (count < least) throw mu::ParserError(mu::ecTOO_FEW_PARAMS, 0, name);
    if (count > most) throw mu::ParserError(mu::ecTOO_MANY_PARAMS, 0, name);
}

// One pause-type function per signal: two would share one pause state.
void check_pause() {
    tm_expr_context& ctx = tm_expr_current();
    if (ctx.pause_mark) {
        throw mu::ParserError(qvCODE::qv_LocMsg().text(
            "queExpPauseErr", "in the expression, only one pause function is allowed"));
    }
    ctx.pause_mark = true;
}

muDS c0() {
    return dummy;
}
muDS c1(const muDS&) {
    return dummy;
}
muDS c2(const muDS&, const muDS&) {
    return dummy;
}

muDS c_pause(const muDS&, const muDS&) {
    check_pause();
    return dummy;
}

muDS c_ts2(const muDS*, int count) {
    check_count("ts2", count, 2, 3);
    if (count == 3) check_pause();
    return dummy;
}

template <int least, int most>
struct counted {
    template <const char* name>
    static muDS check(const muDS*, int count) {
        check_count(name, count, least, most);
        return dummy;
    }
};

constexpr char n_ibit[] = "ibit";
constexpr char n_ibyte[] = "ibyte";
constexpr char n_filtr[] = "filtr";
constexpr char n_ignor[] = "ignor";
constexpr char n_and[] = "AND";
constexpr char n_or[] = "OR";
constexpr char n_dtbuild[] = "dtBuild";
constexpr char n_switch[] = "switch";
constexpr int any = 1 << 30;

template <class F>
void define(mu::Parser& p, bool check_mode, const char* name, F run, F twin) {
    p.AddFunction(name, check_mode && twin ? twin : run, false);
}

}  // namespace

void tm_expr_define_functions(mu::Parser& p, bool check_mode) {
    // "dtLOC" reads the zone offset that tzset fills.
    tzset();
    using mu::fun_type0;
    using mu::fun_type1;
    using mu::fun_type2;
    using mu::fun_type3;
    using mu::multfun_type;
    const bool m = check_mode;
    define<fun_type0>(p, m, "self", f_self, c0);
    define<fun_type0>(p, m, "old", f_old, c0);
    define<fun_type2>(p, m, "key", f_key, c2);
    define<multfun_type>(p, m, "ts2", tm_expr_ts2, c_ts2);
    define<fun_type1>(p, m, "ts2make", f_ts2make, nullptr);
    define<fun_type0>(p, m, "ts2self", f_ts2self, nullptr);
    define<fun_type1>(p, m, "tson", f_tson, c1);
    define<fun_type1>(p, m, "tsof", f_tsof, c1);
    define<fun_type2>(p, m, "rel", f_rel, c_pause);
    define<fun_type0>(p, m, "ts2not", f_ts2not, c0);
    define<fun_type1>(p, m, "TU1", f_tu1, c1);
    define<fun_type1>(p, m, "TU0", f_tu0, c1);
    define<fun_type2>(p, m, "TU", f_tu, c2);
    define<fun_type2>(p, m, "bit", f_bit, c2);
    define<multfun_type>(p, m, "ibit", f_ibit, counted<2, 32>::check<n_ibit>);
    define<fun_type2>(p, m, "byte", f_byte, c2);
    define<multfun_type>(p, m, "ibyte", f_ibyte, counted<2, 4>::check<n_ibyte>);
    define<fun_type2>(p, m, "word", f_word, c2);
    define<fun_type2>(p, m, "iword", f_iword, c2);
    define<multfun_type>(p, m, "filtr", f_filtr, counted<1, 2>::check<n_filtr>);
    define<multfun_type>(p, m, "ignor", f_ignor, counted<1, 2>::check<n_ignor>);
    define<fun_type2>(p, m, "round", f_round, nullptr);
    define<fun_type1>(p, m, "ceil", f_ceil, nullptr);
    define<fun_type1>(p, m, "floor", f_floor, nullptr);
    define<fun_type2>(p, m, "pause", tm_expr_pause_all, c_pause);
    define<fun_type2>(p, m, "pause1", tm_expr_pause_true, c_pause);
    define<fun_type2>(p, m, "pause0", tm_expr_pause_false, c_pause);
    define<fun_type2>(p, m, "aget", f_aget, nullptr);
    define<fun_type2>(p, m, "aadd", f_aadd, nullptr);
    define<fun_type2>(p, m, "adel", f_adel, nullptr);
    define<fun_type3>(p, m, "aset", f_aset, nullptr);
    define<multfun_type>(p, m, "AND", f_and, counted<1, any>::check<n_and>);
    define<multfun_type>(p, m, "OR", f_or, counted<1, any>::check<n_or>);
    define<fun_type2>(p, m, "pow", f_pow, nullptr);
    define<fun_type1>(p, m, "dtUTC", f_dt_utc, nullptr);
    define<fun_type1>(p, m, "dtLOC", f_dt_loc, nullptr);
    define<fun_type2>(p, m, "dtSet", f_dt_set, c2);
    define<fun_type0>(p, m, "dtCur", f_dt_cur, nullptr);
    define<fun_type1>(p, m, "dtYear", f_dt_part<qvCODE::qv_UtcYear>, nullptr);
    define<fun_type1>(p, m, "dtMon", f_dt_part<qvCODE::qv_UtcMonth>, nullptr);
    define<fun_type1>(p, m, "dtDay", f_dt_part<qvCODE::qv_UtcDay>, nullptr);
    define<fun_type1>(p, m, "dtwDay", f_dt_part<qvCODE::qv_UtcWeekday>, nullptr);
    define<fun_type1>(p, m, "dtHour", f_dt_part<qvCODE::qv_UtcHour>, nullptr);
    define<fun_type1>(p, m, "dtMin", f_dt_part<qvCODE::qv_UtcMinute>, nullptr);
    define<fun_type1>(p, m, "dtSec", f_dt_part<qvCODE::qv_UtcSecond>, nullptr);
    define<fun_type1>(p, m, "dtmSec", f_dt_part<qvCODE::qv_MsPart>, nullptr);
    define<fun_type1>(p, m, "msDay", f_ms<86400000LL>, nullptr);
    define<fun_type1>(p, m, "msHour", f_ms<3600000LL>, nullptr);
    define<fun_type1>(p, m, "msMin", f_ms<60000LL>, nullptr);
    define<fun_type1>(p, m, "msSec", f_ms<1000LL>, nullptr);
    define<multfun_type>(p, m, "dtBuild", f_dt_build, counted<1, 7>::check<n_dtbuild>);
    define<fun_type3>(p, m, "rgb", f_rgb, nullptr);
    define<multfun_type>(p, m, "switch", f_switch, counted<3, any>::check<n_switch>);
}
