#include "core/tm_expr_pause.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_sig.h"
#include "core/tm_expr_funcs.h"
#include "muParser/tm_expr_parser.h"
#include "tests/muParser/mu_test_env.h"

namespace {

long long now_ms = 0;
long long test_clock() {
    return now_ms;
}

using mu_test::show;

// One calculated signal s with a single statement over the inputs x, a and b,
// evaluated the way CALC does it: on an input change, and when its pause
// falls due in CALC's timer step; the clock is the test's.
class ExprPause : public ::testing::Test {
protected:
    ExprPause() : scope_(ctx_), core_(tm_parser_create(false, 100, nullptr, tm_expr_define_functions)) {
        core_->AddVariable("x", &x_);
        core_->AddVariable("a", &a_);
        core_->AddVariable("b", &b_);
        ctx_.sig = &s_;
        ctx_.pause = &state_;
        ctx_.now_ms = test_clock;
        now_ms = 1700000000000LL;
    }

    // s's statement, first evaluated in CALC's first cycle after START.
    void expression(const char* text) {
        stmt_.reset(new mu::Parser(core_->Definitions()));
        stmt_->AssignText(text);
        ctx_.first_cycle = true;
        evaluate();
        ctx_.first_cycle = false;
    }

    const muDS& evaluate() {
        ctx_.old = s_.value;
        s_.value = stmt_->Compute();
        return s_.value;
    }

    // An input takes v (with flags) now, and s is evaluated.
    void set(muDS& input, double v, uint32_t flags = 0) {
        input = muDS{v, flags, now_ms};
        evaluate();
    }

    // The clock runs ms on in CALC turns of 100 ms; s is evaluated whenever its
    // pause falls due. How many times it fell due.
    int run(long long ms) {
        int fell = 0;
        for (long long end = now_ms + ms; now_ms < end;) {
            now_ms += 100;
            std::vector<tm_sig*> due;
            state_.take_due(now_ms, [&due](tm_sig* sig) { due.push_back(sig); });
            for (tm_sig* sig : due) {
                EXPECT_EQ(sig, &s_);
                EXPECT_TRUE(state_.due(sig));
                ++fell;
                evaluate();
            }
        }
        return fell;
    }

    muDS x_{0, 0, 0}, a_{0, 0, 0}, b_{0, 0, 0};
    tm_sig s_;
    tm_expr_pause state_;
    tm_expr_context ctx_;
    tm_expr_scope scope_;
    std::unique_ptr<mu::Parser> core_;
    std::unique_ptr<mu::Parser> stmt_;
};

TEST_F(ExprPause, PauseWaitsForTheInputToRest) {
    expression("pause(5, x)");
    EXPECT_EQ(s_.value.value, 0);
    for (int v = 1; v <= 5; ++v) {
        set(x_, v);
        EXPECT_EQ(s_.value.value, 0) << "x = " << v;
        EXPECT_EQ(state_.timer(&s_), now_ms + 5000);
        EXPECT_EQ(run(2000), 0);
    }
    // x last changed 2 s ago.
    EXPECT_EQ(run(2900), 0);
    EXPECT_EQ(s_.value.value, 0);
    EXPECT_EQ(run(100), 1);
    EXPECT_EQ(show(s_.value), show(x_));
    EXPECT_FALSE(state_.running(&s_));
    EXPECT_FALSE(state_.due(&s_));
    EXPECT_EQ(run(10000), 0);
}

TEST_F(ExprPause, OneSidedPauses) {
    const struct {
        const char* text;
        double from, to;
        bool held;
    } rows[] = {
        {"pause1(3, x)", 0, 1, true},  {"pause1(3, x)", 1, 0, false}, {"pause0(3, x)", 1, 0, true},
        {"pause0(3, x)", 0, 1, false}, {"pause(3, x)", 1, 0, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.text) + " " + std::to_string(r.from) + " -> " + std::to_string(r.to));
        state_.clear();
        x_ = muDS{r.from, 0, now_ms};
        expression(r.text);
        EXPECT_EQ(s_.value.value, r.from);
        set(x_, r.to);
        if (!r.held) {
            EXPECT_EQ(s_.value.value, r.to);
            EXPECT_FALSE(state_.running(&s_));
            continue;
        }
        EXPECT_EQ(s_.value.value, r.from);
        EXPECT_EQ(run(2900), 0);
        EXPECT_EQ(s_.value.value, r.from);
        EXPECT_EQ(run(100), 1);
        EXPECT_EQ(show(s_.value), show(x_));
    }
}

TEST_F(ExprPause, FirstCyclePassesAtOnce) {
    const struct {
        const char* text;
        double want;
    } rows[] = {{"pause(3, x)", 1}, {"pause1(3, x)", 1}, {"pause0(3, 1 - x)", 0}, {"ts2(1 - x, 0, 3)", 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        state_.clear();
        s_.value = muDS{5, 0, 0};
        x_ = muDS{1, 0, now_ms};
        expression(r.text);
        EXPECT_EQ(s_.value.value, r.want);
        EXPECT_FALSE(state_.running(&s_));
    }
}

TEST_F(ExprPause, Pause1TimerRunsOnAfterAZero) {
    expression("pause1(3, x)");
    set(x_, 1);
    EXPECT_EQ(run(1000), 0);
    set(x_, 0);
    EXPECT_EQ(s_.value.value, 0);
    // The timer still falls due; the evaluation then passes the value of
    // that moment.
    EXPECT_EQ(run(2000), 1);
    EXPECT_EQ(s_.value.value, 0);
    EXPECT_FALSE(state_.running(&s_));
}

TEST_F(ExprPause, DoublePointToleratesTheIntermediatePosition) {
    a_ = muDS{1, 0, now_ms};
    expression("ts2(a, b, 10)");
    EXPECT_EQ(show(s_.value), show(muDS{1, 0, now_ms}));
    // Both contacts open: the last position stands for 10 s.
    set(a_, 0);
    EXPECT_EQ(s_.value.value, 1);
    EXPECT_EQ(s_.value.flags, 0u);
    EXPECT_EQ(run(9900), 0);
    EXPECT_EQ(s_.value.value, 1);
    EXPECT_EQ(run(100), 1);
    EXPECT_EQ(s_.value.value, 0);
    EXPECT_EQ(s_.value.flags, aUNC);
    // Both closed: uncertain at once.
    set(a_, 1);
    set(b_, 1);
    EXPECT_EQ(show(s_.value), show(muDS{1, aUNC, now_ms}));
    set(b_, 0);
    EXPECT_EQ(show(s_.value), show(muDS{1, 0, now_ms}));

    // A position reached within the tolerance ends it: the next opening has
    // its full 10 s again.
    set(a_, 0);
    EXPECT_EQ(run(2000), 0);
    set(b_, 1);
    EXPECT_EQ(show(s_.value), show(muDS{0, 0, now_ms}));
    EXPECT_FALSE(state_.running(&s_));
    EXPECT_EQ(state_.timer(&s_), LLONG_MIN);
    EXPECT_EQ(run(3000), 0);
    set(b_, 0);
    EXPECT_EQ(run(9900), 0);
    EXPECT_EQ(show(s_.value), show(muDS{0, 0, s_.value.time}));
    EXPECT_EQ(run(100), 1);
    EXPECT_EQ(s_.value.flags, aUNC);

    // Without a tolerance nothing is held back.
    state_.clear();
    expression("ts2(a, b)");
    EXPECT_EQ(show(s_.value), show(muDS{0, aUNC, b_.time}));
    EXPECT_FALSE(state_.running(&s_));
}

TEST_F(ExprPause, RelayHoldsItsStateWhileBothContactsAreOpen) {
    x_ = muDS{1, 0, now_ms};
    expression("rel(5, x)");
    EXPECT_EQ(s_.value.value, 1);
    // Open (intermediate, off): 1 stays for 5 s, then 0.
    set(x_, 0, aUNC);
    EXPECT_EQ(s_.value.value, 1);
    EXPECT_EQ(run(4900), 0);
    EXPECT_EQ(s_.value.value, 1);
    EXPECT_EQ(run(100), 1);
    EXPECT_EQ(s_.value.value, 0);
    set(x_, 1);
    EXPECT_EQ(s_.value.value, 1);
    // Invalid: 0 at once; a following opening holds that 0, never a 1.
    set(x_, 0, aBAD);
    EXPECT_EQ(s_.value.value, 0);
    set(x_, 0, aUNC);
    EXPECT_EQ(s_.value.value, 0);
    EXPECT_EQ(run(5000), 1);
    EXPECT_EQ(s_.value.value, 0);
    // Closed (intermediate, on): 0 at once.
    set(x_, 1);
    set(x_, 1, aUNC);
    EXPECT_EQ(s_.value.value, 0);
}

TEST(ExprPauseState, TimersFallDueInCalcTimerStep) {
    tm_sig a, b, c;
    tm_expr_pause state;
    std::vector<tm_sig*> fell;
    auto collect = [&fell](tm_sig* s) { fell.push_back(s); };
    state.restart(&a, 100);
    state.restart(&b, 200);
    state.restart(&a, 150);
    EXPECT_EQ(state.take_due(149, collect), 0);
    EXPECT_EQ(state.take_due(150, collect), 1);
    EXPECT_EQ(fell, std::vector<tm_sig*>{&a});
    EXPECT_TRUE(state.due(&a));
    EXPECT_TRUE(state.running(&a));
    EXPECT_EQ(state.timer(&a), LLONG_MIN);
    EXPECT_TRUE(state.take_due_mark(&a));
    EXPECT_FALSE(state.take_due_mark(&a));
    EXPECT_FALSE(state.running(&a));
    // A timer restarted later than the earliest known one is still found.
    fell.clear();
    state.restart(&c, 250);
    state.restart(&c, 300);
    EXPECT_EQ(state.take_due(200, collect), 1);
    EXPECT_EQ(state.take_due(299, collect), 0);
    EXPECT_EQ(state.take_due(300, collect), 1);
    EXPECT_EQ(fell, (std::vector<tm_sig*>{&b, &c}));
    // Cancelled and cleared pauses never fall due; STOP lets the rest go.
    state.restart(&a, 1000);
    state.restart(&b, LLONG_MAX);
    state.restart(&c, 2000);
    state.cancel(&a);
    EXPECT_FALSE(state.running(&a));
    fell.clear();
    EXPECT_EQ(state.take_due(LLONG_MAX, collect), 2);
    EXPECT_EQ(fell.size(), 2u);
    state.restart(&a, 1);
    state.clear();
    EXPECT_EQ(state.take_due(LLONG_MAX, collect), 0);
    EXPECT_FALSE(state.due(&b));
    EXPECT_FALSE(state.running(&c));
}

}  // namespace
