#include "muParser/muParserBytecode.h"

namespace mu {

void ParserByteCode::clear() {
    steps_.clear();
    depth_ = 0;
    max_depth_ = 0;
}

void ParserByteCode::Push(const SToken& t, int depth_change) {
    steps_.push_back(t);
    depth_ += depth_change;
    if (depth_ > 0 && static_cast<size_t>(depth_) > max_depth_) max_depth_ = static_cast<size_t>(depth_);
}

void ParserByteCode::AddVal(const muDS& v) {
    SToken t{cmVAL, 0, {}};
    t.val = v;
    Push(t, 1);
}

void ParserByteCode::AddVar(muDS* var) {
    SToken t{cmVAR, 0, {}};
    t.var = var;
    Push(t, 1);
}

void ParserByteCode::AddOp(ECmdCode code) {
    SToken t{code, 2, {}};
    Push(t, -1);
}

void ParserByteCode::AddAssign(muDS* var) {
    SToken t{cmASSIGN, 2, {}};
    t.var = var;
    Push(t, -1);
}

void ParserByteCode::AddFun(generic_fun_type fun, int argc) {
    SToken t{cmFUNC, argc, {}};
    t.fun = fun;
    Push(t, 1 - (argc >= 0 ? argc : -argc));
}

void ParserByteCode::Finalize() {
    SToken t{cmEND, 0, {}};
    Push(t, 0);
    steps_.shrink_to_fit();
}

// Binary operators replace the left operand by the result.
#define MU_BINARY(code_, expr_)        \
    case code_: {                      \
        const muDS& l = stack[sp - 2]; \
        const muDS& r = stack[sp - 1]; \
        stack[sp - 2] = expr_;         \
        --sp;                          \
        break;                         \
    }

muDS ParserByteCode::Eval(muDS* stack) const {
    int sp = 0;
    for (const SToken* t = steps_.data();; ++t) {
        switch (t->code) {
            case cmVAL:
                stack[sp++] = t->val;
                break;
            case cmVAR:
                stack[sp++] = *t->var;
                break;
                MU_BUILTIN_BINARY(MU_BINARY)
            case cmASSIGN:
                *t->var = stack[sp - 1];
                stack[sp - 2] = stack[sp - 1];
                --sp;
                break;
            case cmFUNC: {
                const int n = t->argc >= 0 ? t->argc : -t->argc;
                const muDS r = CallFunction(t->fun, t->argc, stack + sp - n, n);
                sp -= n;
                stack[sp++] = r;
                break;
            }
            case cmEND:
                return stack[0];
            default:
                throw ParserError(ecINTERNAL_ERROR);
        }
    }
}

#undef MU_BINARY

}  // namespace mu
