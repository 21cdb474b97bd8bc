// The compiled form of a statement: a flat list of steps run as a stack
// machine over muDS values, and the built-in operators that both the parse
// pass and the compiled form compute with. Owned by each parser; evaluation
// allocates nothing.
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

#include "muParser/muParserToken.h"

namespace mu {

// l's flags and time merged with r's, with the value v.
inline muDS Merged(const muDS& l, const muDS& r, double v) {
    muDS res = l;
    muds_merge(res, r);
    res.value = v;
    return res;
}

// "or" takes the flags and time of the operand that decides it.
inline muDS OperatorOr(const muDS& l, const muDS& r) {
    if (l.value != 0) return muDS{1.0, l.flags, l.time};
    if (r.value != 0) return muDS{1.0, r.flags, r.time};
    return Merged(l, r, 0.0);
}

// The built-in binary operators, each as X(code, value of l op r); the one
// definition that the parse pass and the compiled form both expand.
#define MU_BUILTIN_BINARY(X)                             \
    X(cmLE, Merged(l, r, l.value <= r.value))            \
    X(cmGE, Merged(l, r, l.value >= r.value))            \
    X(cmNEQ, Merged(l, r, l.value != r.value))           \
    X(cmEQ, Merged(l, r, l.value == r.value))            \
    X(cmLT, Merged(l, r, l.value < r.value))             \
    X(cmGT, Merged(l, r, l.value > r.value))             \
    X(cmADD, Merged(l, r, l.value + r.value))            \
    X(cmSUB, Merged(l, r, l.value - r.value))            \
    X(cmMUL, Merged(l, r, l.value* r.value))             \
    X(cmDIV, Merged(l, r, l.value / r.value))            \
    X(cmPOW, Merged(l, r, std::pow(l.value, r.value)))   \
    X(cmAND, Merged(l, r, l.value != 0 && r.value != 0)) \
    X(cmOR, OperatorOr(l, r))                            \
    X(cmXOR, Merged(l, r, (l.value != 0) != (r.value != 0)))

// The built-in binary operator code (cmLE ... cmXOR) applied to l and r;
// ParserError(ecINTERNAL_ERROR) for any other code.
inline muDS ApplyBuiltin(ECmdCode code, const muDS& l, const muDS& r) {
#define MU_CASE(code_, expr_) \
    case code_:               \
        return expr_;
    switch (code) {
        MU_BUILTIN_BINARY(MU_CASE)
        default:
            throw ParserError(ecINTERNAL_ERROR);
    }
#undef MU_CASE
}

// The steps of one statement, built by its parser's parse pass and run by
// its Compute; owned by the parser, so it has the parser's thread rules.
class ParserByteCode {
public:
    // One step. A call step keeps its fixed count (0..5) in argc, or minus the
    // number of arguments given for a function of one or more.
    struct SToken {
        ECmdCode code;
        int argc;
        union {
            muDS val;              // cmVAL
            muDS* var;             // cmVAR, cmASSIGN
            generic_fun_type fun;  // cmFUNC
        };
    };

    void clear();
    void AddVal(const muDS& v);
    void AddVar(muDS* var);
    // A built-in binary operator cmLE ... cmXOR.
    void AddOp(ECmdCode code);
    // Stores the top value into var and leaves it on the stack in place of the
    // left operand.
    void AddAssign(muDS* var);
    // argc as in SToken.
    void AddFun(generic_fun_type fun, int argc);
    // Ends the form; the steps are kept tight, as they live as long as the signal.
    void Finalize();

    // The deepest the evaluation stack gets.
    size_t MaxStackSize() const { return max_depth_; }
    // True when the form is one value and the end.
    bool IsConstant() const { return steps_.size() == 2 && steps_[0].code == cmVAL; }
    const muDS& ConstantValue() const { return steps_[0].val; }
    // Runs the form on stack (at least MaxStackSize() values) and returns the
    // value left; reads each variable's storage as it stands now.
    muDS Eval(muDS* stack) const;
    size_t size() const { return steps_.size(); }

private:
    void Push(const SToken& t, int depth_change);

    std::vector<SToken> steps_;
    int depth_ = 0;
    size_t max_depth_ = 0;
};

}  // namespace mu
