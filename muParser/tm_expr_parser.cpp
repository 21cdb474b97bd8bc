#include "muParser/tm_expr_parser.h"

#include <memory>
#include <mutex>

void tm_parser_localize_errors(tm_catalog_lookup lookup) {
    if (!lookup) return;
    static std::once_flag once;
    std::call_once(once, [lookup] {
        for (int code = 0; code < mu::ecCOUNT; ++code) {
            const std::string text = lookup(mu::ParserError::Key(code));
            if (!text.empty()) mu::ParserError::SetText(code, text);
        }
    });
}

mu::Parser* tm_parser_create(bool check_mode, double calc_period_ms, tm_catalog_lookup lookup,
                             tm_parser_functions functions) {
    tm_parser_localize_errors(lookup);
    std::unique_ptr<mu::Parser> p(new mu::Parser());
    p->SetArgumentSeparator(',');
    p->SetDecimalPoint('.');
    p->AddPrefixOperator("!", tm_expr_not, 5, true);
    p->AddPrefixOperator("$", tm_expr_valid, 5, true);
    p->AddBinaryOperator("%", tm_expr_mod, 5, false);
    if (functions) functions(*p, check_mode);
    p->AddConstant("_calct", muDS{calc_period_ms, 0, 0});
    static const struct {
        const char* name;
        uint32_t bit;
    } flags[] = {{"_aUNC", aUNC},   {"_aCALC", aCALC}, {"_aUSE", aUSE}, {"_aBLOCK", aBLOCK},
                 {"_aHAND", aHAND}, {"_aREPL", aREPL}, {"_aOLD", aOLD}, {"_aBAD", aBAD},
                 {"_aOV", aOV},     {"_aBL", aBL},     {"_aSB", aSB},   {"_aNT", aNT},
                 {"_aIV", aIV}};
    for (const auto& f : flags) p->AddConstant(f.name, muDS{static_cast<double>(f.bit), 0, 0});
    return p.release();
}

muDS tm_expr_not(const muDS& x) {
    return muDS{x.value == 0 ? 1.0 : 0.0, x.flags, x.time};
}

muDS tm_expr_valid(const muDS& x) {
    if (x.value != 0 && (x.flags & (aUNC | aBAD))) return muDS{0.0, x.flags, x.time};
    return x;
}

muDS tm_expr_mod(const muDS& a, const muDS& b) {
    const long long d = muds_int64(b.value);
    if (d == 0) return muDS{0.0, a.flags, a.time};
    // The lowest value modulo -1 would trap; the remainder is 0.
    const long long r = d == -1 ? 0 : muds_int64(a.value) % d;
    muDS res = a;
    muds_merge(res, b);
    res.value = static_cast<double>(r);
    return res;
}
