// A parser set up as the runtime core sets it up, with a few variables, for
// the expression tests: eval computes a statement twice (parse, then the
// compiled form) and fails the test when the two differ.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "muParser/tm_expr_parser.h"

namespace mu_test {

// Same value (bit for bit, so -0 and NaN count), flags and time.
inline bool same(const muDS& a, const muDS& b) {
    return std::memcmp(&a.value, &b.value, sizeof a.value) == 0 && a.flags == b.flags && a.time == b.time;
}

inline std::string show(const muDS& v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "%.17g flags 0x%x time %lld", v.value, v.flags, v.time);
    return buf;
}

struct failure {
    int code = -100;  // -100: nothing was thrown
    int pos = -2;
    std::string token;
    std::string message;
};

class env {
public:
    env() : core(tm_parser_create(false, 1000, nullptr, nullptr)) {
        for (const char* n : {"a", "b", "c", "x", "y", "z"}) {
            vars[n] = muDS{0.0, 0, 0};
            core->AddVariable(n, &vars[n]);
        }
    }

    void set(const std::string& name, double value, uint32_t flags = 0, long long time = 0) {
        vars[name] = muDS{value, flags, time};
    }

    // A statement parser sharing the core's definitions.
    std::unique_ptr<mu::Parser> statement(const std::string& text) {
        std::unique_ptr<mu::Parser> p(new mu::Parser(core->Definitions()));
        p->AssignText(text);
        return p;
    }

    // The statement's value; a second Compute must give the same.
    muDS eval(const std::string& text) {
        auto p = statement(text);
        const muDS first = p->Compute();
        EXPECT_TRUE(p->IsCompiled()) << text;
        const muDS second = p->Compute();
        EXPECT_TRUE(same(first, second)) << text << ": " << show(first) << " then " << show(second);
        return first;
    }

    failure fail(const std::string& text) {
        failure f;
        try {
            statement(text)->Compute();
        } catch (const mu::ParserError& e) {
            f.code = e.GetCode();
            f.pos = e.GetPos();
            f.token = e.GetToken();
            f.message = e.GetMsg();
        }
        return f;
    }

    std::unique_ptr<mu::Parser> core;
    std::map<std::string, muDS> vars;  // node addresses stay put
};

}  // namespace mu_test
