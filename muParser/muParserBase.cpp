#include "muParser/muParserBase.h"

#include <cmath>
#include <sstream>

namespace mu {

namespace {

// The library fills a locale's numeric cache on its first use, unguarded for
// readers; reading one number here, before the locale is shared, keeps
// parsers on several threads from racing to fill it.
std::locale number_locale_for(char point) {
    std::locale loc(std::locale::classic(), new Parser::change_dec_sep<char>(point));
    std::istringstream warm("0");
    warm.imbue(loc);
    double v = 0;
    warm >> v;
    return loc;
}

}  // namespace

const std::locale& ParserLocale() {
    static const std::locale loc = number_locale_for('.');
    return loc;
}

// ---- definitions ----

ParserBase::ParserBase(ParserDefs* defs)
    : reader_(new ParserTokenReader(this)), _pd(defs ? defs : new ParserDefs), owns_defs_(defs == nullptr) {}

ParserBase::~ParserBase() {
    if (owns_defs_) delete _pd;
}

void ParserBase::NoteVariable(const std::string&, muDS*) {}

void ParserBase::Error(EErrorCodes code, int pos, const std::string& token) const {
    throw ParserError(code, pos, token, reader_->GetExpr());
}

void ParserBase::CheckName(const std::string& name, const std::string& charset, bool digit_first_ok) const {
    if (name.empty() || name.find_first_not_of(charset) != std::string::npos ||
        (!digit_first_ok && name[0] >= '0' && name[0] <= '9')) {
        Error(ecINVALID_NAME, -1, name);
    }
}

void ParserBase::ResetToParse() {
    routine_ = rtPARSE;
    bytecode_.clear();
}

void ParserBase::AddVariable(const std::string& name, muDS* storage) {
    if (!storage) Error(ecINVALID_VAR_PTR, -1, name);
    if (_pd->constants.count(name)) Error(ecNAME_CONFLICT, -1, name);
    CheckName(name, _pd->m_sNameChars, false);
    _pd->variables[name] = storage;
    ResetToParse();
}

void ParserBase::AddConstant(const std::string& name, const muDS& value) {
    CheckName(name, _pd->m_sNameChars, false);
    _pd->constants[name] = value;
    ResetToParse();
}

void ParserBase::AddCallable(const std::string& name, const CallableRecord& rec) {
    if (!rec.fun) Error(ecINVALID_FUN_PTR, -1, name);
    funmap_type* target = nullptr;
    switch (rec.kind) {
        case ckFUNCTION:
            CheckName(name, _pd->m_sNameChars, false);
            if (_pd->infix_oprt.count(name) || _pd->binary_oprt.count(name)) Error(ecNAME_CONFLICT, -1, name);
            target = &_pd->functions;
            break;
        case ckBINARY_OPRT:
            for (int i = 0; i < builtin_oprt_count; ++i) {
                if (name == builtin_oprt[i]) Error(ecBUILTIN_OVERLOAD, -1, name);
            }
            CheckName(name, _pd->m_sOprtChars, true);
            if (_pd->functions.count(name)) Error(ecNAME_CONFLICT, -1, name);
            target = &_pd->binary_oprt;
            break;
        case ckPREFIX_OPRT:
            CheckName(name, _pd->m_sInfixOprtChars, true);
            if (_pd->functions.count(name)) Error(ecNAME_CONFLICT, -1, name);
            target = &_pd->infix_oprt;
            break;
    }
    (*target)[name] = rec;
    ResetToParse();
}

namespace {

CallableRecord function_record(generic_fun_type fun, int argc, bool foldable) {
    CallableRecord rec;
    rec.fun = fun;
    rec.argc = argc;
    rec.kind = ckFUNCTION;
    rec.foldable = foldable;
    return rec;
}

}  // namespace

void ParserBase::AddFunction(const std::string& name, fun_type0 fun, bool foldable) {
    AddCallable(name, function_record(reinterpret_cast<generic_fun_type>(fun), 0, foldable));
}
void ParserBase::AddFunction(const std::string& name, fun_type1 fun, bool foldable) {
    AddCallable(name, function_record(reinterpret_cast<generic_fun_type>(fun), 1, foldable));
}
void ParserBase::AddFunction(const std::string& name, fun_type2 fun, bool foldable) {
    AddCallable(name, function_record(reinterpret_cast<generic_fun_type>(fun), 2, foldable));
}
void ParserBase::AddFunction(const std::string& name, fun_type3 fun, bool foldable) {
    AddCallable(name, function_record(reinterpret_cast<generic_fun_type>(fun), 3, foldable));
}
void ParserBase::AddFunction(const std::string& name, fun_type4 fun, bool foldable) {
    AddCallable(name, function_record(reinterpret_cast<generic_fun_type>(fun), 4, foldable));
}
void ParserBase::AddFunction(const std::string& name, fun_type5 fun, bool foldable) {
    AddCallable(name, function_record(reinterpret_cast<generic_fun_type>(fun), 5, foldable));
}
void ParserBase::AddFunction(const std::string& name, multfun_type fun, bool foldable) {
    AddCallable(name, function_record(reinterpret_cast<generic_fun_type>(fun), -1, foldable));
}

void ParserBase::AddBinaryOperator(const std::string& name, fun_type2 fun, int priority, bool foldable) {
    CallableRecord rec = function_record(reinterpret_cast<generic_fun_type>(fun), 2, foldable);
    rec.kind = ckBINARY_OPRT;
    rec.priority = priority;
    AddCallable(name, rec);
}

void ParserBase::AddPrefixOperator(const std::string& name, fun_type1 fun, int priority, bool foldable) {
    CallableRecord rec = function_record(reinterpret_cast<generic_fun_type>(fun), 1, foldable);
    rec.kind = ckPREFIX_OPRT;
    rec.priority = priority;
    AddCallable(name, rec);
}

void ParserBase::SetArgumentSeparator(char c) {
    reader_->SetArgSep(c);
    ResetToParse();
}

void ParserBase::SetDecimalPoint(char c) {
    if (c != _pd->decimal_point) {
        _pd->number_locale = number_locale_for(c);
        _pd->decimal_point = c;
    }
    ResetToParse();
}

void ParserBase::AssignText(const std::string& text) {
    // The process's own locale plays no part: numbers are read with the
    // definitions' locale, so that is the one that must not clash.
    if (_pd->decimal_point == reader_->GetArgSep()) Error(ecLOCALE, -1, "");
    reader_->SetFormula(text);
    ResetToParse();
}

// ---- parse pass ----

int ParserBase::OperatorPriority(const token_type& tok) const {
    switch (tok.code) {
        case cmASSIGN:
            return -1;
        case cmOR:
        case cmXOR:
            return 1;
        case cmAND:
            return 2;
        case cmLE:
        case cmGE:
        case cmNEQ:
        case cmEQ:
        case cmLT:
        case cmGT:
            return 3;
        case cmADD:
        case cmSUB:
            return 4;
        case cmMUL:
        case cmDIV:
            return 5;
        case cmPOW:
            return 6;
        case cmOPRT_BIN:
        case cmOPRT_INFIX:
            return tok.callback.priority;
        default:
            Error(ecINTERNAL_ERROR, tok.pos, tok.text);
    }
}

namespace {

token_type value_token(const muDS& v) {
    token_type t;
    t.code = cmVAL;
    t.val = v;
    return t;
}

}  // namespace

void ParserBase::ApplyFunc(stack_type& vals, const token_type& fun, int argc) {
    const CallableRecord& cb = fun.callback;
    const int at = reader_->GetPos() - 1;
    if (cb.argc >= 0 && argc > cb.argc) Error(ecTOO_MANY_PARAMS, at, fun.text);
    if ((cb.argc >= 0 && argc < cb.argc) || (cb.argc < 0 && argc == 0)) Error(ecTOO_FEW_PARAMS, at, fun.text);
    std::vector<muDS> args(static_cast<size_t>(argc));
    for (int i = argc - 1; i >= 0; --i) {
        const token_type t = vals.pop();
        if (t.type == tpSTR) Error(ecVAL_EXPECTED, at, fun.text);
        args[static_cast<size_t>(i)] = t.val;
    }
    const muDS r =
        quiet_ ? QuietCall(fun, args.data(), argc) : CallFunction(cb.fun, cb.argc, args.data(), argc);
    vals.push(value_token(r));
    bytecode_.AddFun(cb.fun, cb.argc >= 0 ? cb.argc : -argc);
}

muDS ParserBase::QuietCall(const token_type& fun, const muDS* args, int argc) const {
    if (fun.code != cmFUNC || !quiet_calls_) return muDS{0.0, 0, 0};
    const auto it = quiet_calls_->find(fun.text);
    // The count was checked against the shared record; a stand-in of another
    // count would read past the arguments.
    if (it == quiet_calls_->end() || it->second.argc != fun.callback.argc) return muDS{0.0, 0, 0};
    return CallFunction(it->second.fun, it->second.argc, args, argc);
}

void ParserBase::ApplyPrefix(stack_type& vals, const token_type& op) {
    ApplyFunc(vals, op, 1);
}

void ParserBase::ApplyBinOprt(stack_type& vals, const token_type& op) {
    if (op.code == cmOPRT_BIN) {
        ApplyFunc(vals, op, 2);
        return;
    }
    const token_type r = vals.pop();
    const token_type l = vals.pop();
    if (l.type == tpSTR || r.type == tpSTR) Error(ecOPRT_TYPE_CONFLICT, op.pos, op.text);
    if (op.code == cmASSIGN) {
        if (l.code != cmVAR) Error(ecUNEXPECTED_OPERATOR, op.pos, op.text);
        muDS* target = reader_->IsUndefStorage(l.var) ? &sink_ : l.var;
        if (!quiet_) *target = r.val;
        vals.push(value_token(r.val));
        bytecode_.AddAssign(target);
        return;
    }
    vals.push(value_token(ApplyBuiltin(op.code, l.val, r.val)));
    bytecode_.AddOp(op.code);
}

void ParserBase::ApplyTop(stack_type& vals, stack_type& ops) {
    const token_type op = ops.pop();
    switch (op.code) {
        case cmOPRT_INFIX:
            ApplyPrefix(vals, op);
            break;
        case cmFUNC:
        case cmBO:
        case cmBC:
        case cmARG_SEP:
        case cmVAR:
        case cmVAL:
        case cmSTRING:
        case cmEND:
        case cmUNKNOWN:
            Error(ecINTERNAL_ERROR, op.pos, op.text);
        default:
            ApplyBinOprt(vals, op);
            break;
    }
}

void ParserBase::ApplyRemainingOprt(stack_type& vals, stack_type& ops) {
    while (!ops.empty() && ops.top().code != cmBO) ApplyTop(vals, ops);
}

muDS ParserBase::ParseString() {
    ResetToParse();
    reader_->ReInit();
    if (reader_->GetExpr().empty()) Error(ecUNEXPECTED_EOF, 0, "");
    stack_type vals;
    stack_type ops;
    ParserStack<int> argcs;
    ECmdCode prev = cmUNKNOWN;
    for (bool end = false; !end;) {
        token_type tok = reader_->ReadNextToken();
        switch (tok.code) {
            case cmVAL:
                vals.push(tok);
                bytecode_.AddVal(tok.val);
                break;
            case cmVAR:
                // Quietly, the storage is not read: another thread may be
                // writing it.
                tok.val = quiet_ ? muDS{0.0, 0, 0} : *tok.var;
                vals.push(tok);
                bytecode_.AddVar(tok.var);
                break;
            case cmSTRING:
                vals.push(tok);
                break;
            case cmBO:
                argcs.push(1);
                ops.push(tok);
                break;
            case cmFUNC:
            case cmOPRT_INFIX:
                ops.push(tok);
                break;
            case cmARG_SEP:
                if (argcs.empty()) Error(ecUNEXPECTED_ARG_SEP, tok.pos, tok.text);
                ++argcs.top();
                ApplyRemainingOprt(vals, ops);
                break;
            case cmBC: {
                if (prev == cmBO) --argcs.top();
                ApplyRemainingOprt(vals, ops);
                const int n = argcs.pop();
                ops.pop();
                const bool below_fun = !ops.empty() && ops.top().code == cmFUNC;
                if (n > 1 && !below_fun) Error(ecUNEXPECTED_ARG, tok.pos, tok.text);
                // A function, or a named binary operator whose right operand is
                // this group, applies as soon as the group closes.
                if (below_fun) {
                    ApplyFunc(vals, ops.pop(), n);
                } else if (!ops.empty() && ops.top().code == cmOPRT_BIN) {
                    ApplyFunc(vals, ops.pop(), 2);
                }
                break;
            }
            case cmEND:
                ApplyRemainingOprt(vals, ops);
                end = true;
                break;
            case cmLE:
            case cmGE:
            case cmNEQ:
            case cmEQ:
            case cmLT:
            case cmGT:
            case cmADD:
            case cmSUB:
            case cmMUL:
            case cmDIV:
            case cmPOW:
            case cmAND:
            case cmOR:
            case cmXOR:
            case cmASSIGN:
            case cmOPRT_BIN: {
                // Equal priority applies the left operator first.
                const int prio = OperatorPriority(tok);
                while (!ops.empty() && ops.top().code != cmBO && OperatorPriority(ops.top()) >= prio) {
                    ApplyTop(vals, ops);
                }
                ops.push(tok);
                break;
            }
            default:
                Error(ecINTERNAL_ERROR, tok.pos, tok.text);
        }
        prev = tok.code;
    }
    bytecode_.Finalize();
    if (vals.size() != 1 || !ops.empty()) Error(ecEMPTY_EXPRESSION, -1, "");
    if (vals.top().type == tpSTR) Error(ecSTR_RESULT, -1, "");
    stack_.assign(bytecode_.MaxStackSize() > 0 ? bytecode_.MaxStackSize() : 1, muDS{0.0, 0, 0});
    routine_ = bytecode_.IsConstant() ? rtCONSTANT : rtCOMPILED;
    return vals.top().val;
}

const ParserBase::varmap_type& ParserBase::CollectNames() {
    reader_->IgnoreUndefVar(true);
    try {
        ParseString();
    } catch (...) {
        reader_->IgnoreUndefVar(false);
        throw;
    }
    reader_->IgnoreUndefVar(false);
    return reader_->GetUsedVar();
}

const ParserBase::varmap_type& ParserBase::CollectNamesQuiet(const funmap_type* calls) {
    struct quiet_scope {
        ParserBase& p;
        ~quiet_scope() {
            p.reader_->IgnoreUndefVar(false);
            p.quiet_ = false;
            p.quiet_calls_ = nullptr;
            // Nothing was evaluated: the next Compute parses and evaluates,
            // as a first one does.
            p.ResetToParse();
        }
    } scope{*this};
    quiet_calls_ = calls;
    quiet_ = true;
    reader_->IgnoreUndefVar(true);
    ParseString();
    return reader_->GetUsedVar();
}

// ---- the standard set ----

namespace {

muDS keep(const muDS& x, double v) {
    return muDS{v, x.flags, x.time};
}

muDS f_sin(const muDS& x) {
    return keep(x, std::sin(x.value));
}
muDS f_cos(const muDS& x) {
    return keep(x, std::cos(x.value));
}
muDS f_tan(const muDS& x) {
    return keep(x, std::tan(x.value));
}
muDS f_asin(const muDS& x) {
    return keep(x, std::asin(x.value));
}
muDS f_acos(const muDS& x) {
    return keep(x, std::acos(x.value));
}
muDS f_atan(const muDS& x) {
    return keep(x, std::atan(x.value));
}
muDS f_sinh(const muDS& x) {
    return keep(x, std::sinh(x.value));
}
muDS f_cosh(const muDS& x) {
    return keep(x, std::cosh(x.value));
}
muDS f_tanh(const muDS& x) {
    return keep(x, std::tanh(x.value));
}
muDS f_asinh(const muDS& x) {
    return keep(x, std::log(x.value + std::sqrt(x.value * x.value + 1)));
}
muDS f_acosh(const muDS& x) {
    return keep(x, std::log(x.value + std::sqrt(x.value * x.value - 1)));
}
muDS f_atanh(const muDS& x) {
    return keep(x, 0.5 * std::log((1 + x.value) / (1 - x.value)));
}
muDS f_log2(const muDS& x) {
    return keep(x, std::log(x.value) / std::log(2.0));
}
muDS f_log10(const muDS& x) {
    return keep(x, std::log10(x.value));
}
muDS f_ln(const muDS& x) {
    return keep(x, std::log(x.value));
}
muDS f_exp(const muDS& x) {
    return keep(x, std::exp(x.value));
}
muDS f_sqrt(const muDS& x) {
    return keep(x, std::sqrt(x.value));
}
muDS f_sign(const muDS& x) {
    return keep(x, x.value < 0 ? -1.0 : x.value > 0 ? 1.0 : x.value);
}
muDS f_rint(const muDS& x) {
    return keep(x, std::floor(x.value + 0.5));
}
muDS f_abs(const muDS& x) {
    return keep(x, std::fabs(x.value));
}
muDS f_minus(const muDS& x) {
    return keep(x, -x.value);
}

// Both branches are evaluated before the call; the condition's flags and time
// join the chosen one.
muDS f_if(const muDS& c, const muDS& a, const muDS& b) {
    muDS r = c.value != 0 ? a : b;
    muds_merge(r, c);
    return r;
}

muDS f_sum(const muDS* a, int n) {
    muDS r{0.0, 0, 0};
    for (int i = 0; i < n; ++i) {
        muds_merge(r, a[i]);
        r.value += a[i].value;
    }
    return r;
}

muDS f_avg(const muDS* a, int n) {
    muDS r = f_sum(a, n);
    r.value /= n;
    return r;
}

// The whole value of the first argument with the least (most) value.
muDS f_min(const muDS* a, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (a[i].value < a[best].value) best = i;
    }
    return a[best];
}

muDS f_max(const muDS* a, int n) {
    int best = 0;
    for (int i = 1; i < n; ++i) {
        if (a[i].value > a[best].value) best = i;
    }
    return a[best];
}

}  // namespace

Parser::Parser(ParserDefs* defs) : ParserBase(defs) {
    // A sharing parser leaves the shared record alone: other parsers may be
    // reading it on other threads.
    if (!OwnsDefinitions()) return;
    // Named, as a constructor reaches no further down than its own class.
    Parser::SetupCharSets();
    Parser::SetupFunctions();
    Parser::SetupConstants();
    Parser::SetupOperators();
}

void Parser::SetupCharSets() {
    ParserDefs& d = *Definitions();
    d.m_sNameChars = "0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ:";
    d.m_sOprtChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+-*^/?<>=#!$%&|~'_";
    d.m_sInfixOprtChars = "/+-*^?<>=#!$%&|~'_";
}

void Parser::SetupFunctions() {
    AddFunction("sin", f_sin);
    AddFunction("cos", f_cos);
    AddFunction("tan", f_tan);
    AddFunction("asin", f_asin);
    AddFunction("acos", f_acos);
    AddFunction("atan", f_atan);
    AddFunction("sinh", f_sinh);
    AddFunction("cosh", f_cosh);
    AddFunction("tanh", f_tanh);
    AddFunction("asinh", f_asinh);
    AddFunction("acosh", f_acosh);
    AddFunction("atanh", f_atanh);
    AddFunction("log2", f_log2);
    AddFunction("log10", f_log10);
    AddFunction("log", f_log10);
    AddFunction("ln", f_ln);
    AddFunction("exp", f_exp);
    AddFunction("sqrt", f_sqrt);
    AddFunction("sign", f_sign);
    AddFunction("rint", f_rint);
    AddFunction("abs", f_abs);
    AddFunction("if", f_if);
    AddFunction("sum", f_sum);
    AddFunction("avg", f_avg);
    AddFunction("min", f_min);
    AddFunction("max", f_max);
}

void Parser::SetupConstants() {
    AddConstant("_pi", muDS{3.141592653589793, 0, 0});
    AddConstant("_e", muDS{2.718281828459045, 0, 0});
}

void Parser::SetupOperators() {
    AddPrefixOperator("-", f_minus, 5);
}

}  // namespace mu
