#include "muParser/tm_expr_parser.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::vector<std::string> calls;

muDS self_run() {
    return muDS{10, 0, 0};
}
muDS self_check() {
    return muDS{1, 0, 0};
}

void system_functions(mu::Parser& p, bool check_mode) {
    calls.push_back(check_mode ? "check" : "run");
    p.AddFunction("self", check_mode ? self_check : self_run, false);
}

TEST(TmExprParser, SystemFunctionsComeThroughTheHook) {
    calls.clear();
    std::unique_ptr<mu::Parser> run(tm_parser_create(false, 500, nullptr, system_functions));
    std::unique_ptr<mu::Parser> check(tm_parser_create(true, 500, nullptr, system_functions));
    EXPECT_EQ(calls, (std::vector<std::string>{"run", "check"}));
    mu::Parser r(run->Definitions());
    r.AssignText("self() + _calct");
    EXPECT_EQ(r.Compute().value, 510);
    mu::Parser c(check->Definitions());
    c.AssignText("self() + _calct");
    EXPECT_EQ(c.Compute().value, 501);
    const auto& f = run->Definitions()->functions.at("self");
    EXPECT_FALSE(f.foldable);
    EXPECT_FALSE(run->Definitions()->binary_oprt.at("%").foldable);
    EXPECT_TRUE(run->Definitions()->infix_oprt.at("!").foldable);
}

TEST(TmExprParser, ConstantsOfTheLanguage) {
    std::unique_ptr<mu::Parser> p(tm_parser_create(false, 2000, nullptr, nullptr));
    const struct {
        const char* name;
        double value;
    } rows[] = {{"_calct", 2000},
                {"_aOV", 1},
                {"_aUNC", 2},
                {"_aCALC", 4},
                {"_aUSE", 8},
                {"_aHAND", 16},
                {"_aBL", 16},
                {"_aREPL", 32},
                {"_aSB", 32},
                {"_aOLD", 64},
                {"_aNT", 64},
                {"_aBAD", 128},
                {"_aIV", 128},
                {"_aBLOCK", 512},
                {"_pi", 3.141592653589793},
                {"_e", 2.718281828459045}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const muDS v = p->Definitions()->constants.at(r.name);
        EXPECT_EQ(v.value, r.value);
        EXPECT_EQ(v.flags, 0u);
        EXPECT_EQ(v.time, 0);
    }
    EXPECT_EQ(p->Definitions()->constants.size(), 16u);
}

TEST(TmExprParser, OperatorCallbacks) {
    EXPECT_EQ(tm_expr_not(muDS{0, aOLD, 3}).value, 1);
    EXPECT_EQ(tm_expr_not(muDS{NAN, 0, 0}).value, 0);
    EXPECT_EQ(tm_expr_valid(muDS{1, aUNC | aBAD, 3}).value, 0);
    EXPECT_EQ(tm_expr_valid(muDS{-1, aOLD, 3}).value, -1);
    const muDS m = tm_expr_mod(muDS{-7, aOV, 5}, muDS{3, aBAD, 9});
    EXPECT_EQ(m.value, -1);
    EXPECT_EQ(m.flags, aOV | aBAD);
    EXPECT_EQ(m.time, 9);
    const muDS z = tm_expr_mod(muDS{7, aOV, 5}, muDS{0.5, aBAD, 9});
    EXPECT_EQ(z.value, 0);
    EXPECT_EQ(z.flags, aOV);
    EXPECT_EQ(z.time, 5);
    EXPECT_EQ(tm_expr_mod(muDS{NAN, 0, 0}, muDS{-1, 0, 0}).value, 0);
}

}  // namespace
