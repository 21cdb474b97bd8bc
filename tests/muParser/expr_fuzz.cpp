// Parses arbitrary text as an expression statement; when it parses, computes
// it again through the compiled form and checks that both agree, then collects
// its names. The first byte chooses the variables' flags and times.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "muParser/tm_expr_parser.h"
#include "tests/support/tm_fuzz.h"

using tm_fuzz::require;

namespace {

bool same(const muDS& a, const muDS& b) {
    return std::memcmp(&a.value, &b.value, sizeof a.value) == 0 && a.flags == b.flags && a.time == b.time;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 4096) return 0;
    const unsigned choice = data[0];
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    static muDS vars[4];
    static const char* names[] = {"a", "b", "x", "dev:1"};
    static std::unique_ptr<mu::Parser> core = [] {
        std::unique_ptr<mu::Parser> p(tm_parser_create(false, 1000, nullptr, nullptr));
        for (int i = 0; i < 4; ++i) p->AddVariable(names[i], &vars[i]);
        return p;
    }();
    for (int i = 0; i < 4; ++i) {
        vars[i] = muDS{static_cast<double>(i) - 1.5, (choice >> i) & 1 ? aBAD | aUNC : aOLD,
                       static_cast<long long>(choice) * (i + 1)};
    }

    mu::Parser p(core->Definitions());
    try {
        p.AssignText(text);
        const muDS first = p.Compute();
        require(p.IsCompiled());
        // An assignment changes a variable; the second pass must see the same
        // inputs as the first, so statements with "=" are only run once.
        if (text.find('=') == std::string::npos) require(same(first, p.Compute()));
    } catch (const mu::ParserError& e) {
        require(!e.GetMsg().empty());
        require(e.GetPos() >= -1 && e.GetPos() <= static_cast<int>(text.size()) + 1);
        require(!p.IsCompiled());
    }
    try {
        for (const auto& n : p.CollectNames()) require(!n.first.empty());
        p.Compute();
    } catch (const mu::ParserError& e) {
        require(!e.GetMsg().empty());
    }
    return 0;
}
