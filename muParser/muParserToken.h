// Tokens of the expression engine: command codes, callbacks and their records,
// the token the reader hands to the parser, and the small stack the parse pass
// works on. Shared by the token reader, the parser and the compiled form.
#pragma once

#include <string>
#include <vector>

#include "muParser/muParserError.h"
#include "muParser/tm_muds.h"

namespace mu {

using value_type = muDS;
using string_type = std::string;

// The built-in operators come first, in the order the reader tries them.
enum ECmdCode {
    cmLE,
    cmGE,
    cmNEQ,
    cmEQ,
    cmLT,
    cmGT,
    cmADD,
    cmSUB,
    cmMUL,
    cmDIV,
    cmPOW,
    cmAND,
    cmOR,
    cmXOR,
    cmASSIGN,
    cmBO,  // "("
    cmBC,  // ")"
    cmARG_SEP,
    cmVAR,
    cmVAL,
    cmFUNC,        // a function, or a callback operator of the compiled form
    cmOPRT_BIN,    // binary operator defined by name
    cmOPRT_INFIX,  // prefix operator
    cmSTRING,
    cmEND,
    cmUNKNOWN
};

// Texts of the built-in operators, indexed by their codes.
inline constexpr const char* builtin_oprt[] = {"<=", ">=", "!=",  "==", "<",   ">", "+", "-", "*",
                                               "/",  "^",  "and", "or", "xor", "=", "(", ")"};
inline constexpr int builtin_oprt_count = cmBC + 1;

enum ETypeCode { tpDBL, tpSTR };

// Callbacks receive their arguments in the order written.
using generic_fun_type = void (*)();
using fun_type0 = muDS (*)();
using fun_type1 = muDS (*)(const muDS&);
using fun_type2 = muDS (*)(const muDS&, const muDS&);
using fun_type3 = muDS (*)(const muDS&, const muDS&, const muDS&);
using fun_type4 = muDS (*)(const muDS&, const muDS&, const muDS&, const muDS&);
using fun_type5 = muDS (*)(const muDS&, const muDS&, const muDS&, const muDS&, const muDS&);
// One or more arguments: the array and its count.
using multfun_type = muDS (*)(const muDS*, int);

enum ECallKind { ckFUNCTION, ckBINARY_OPRT, ckPREFIX_OPRT };

// One callable of the definitions. argc is 0..5, or -1 for one or more.
struct CallableRecord {
    generic_fun_type fun = nullptr;
    int argc = 0;
    int priority = -1;  // operators only
    ECallKind kind = ckFUNCTION;
    bool foldable = true;  // kept with the definition; this engine never folds
};

// Calls fun with the n values at args; argc as in CallableRecord.
inline muDS CallFunction(generic_fun_type fun, int argc, const muDS* args, int n) {
    switch (argc) {
        case 0:
            return reinterpret_cast<fun_type0>(fun)();
        case 1:
            return reinterpret_cast<fun_type1>(fun)(args[0]);
        case 2:
            return reinterpret_cast<fun_type2>(fun)(args[0], args[1]);
        case 3:
            return reinterpret_cast<fun_type3>(fun)(args[0], args[1], args[2]);
        case 4:
            return reinterpret_cast<fun_type4>(fun)(args[0], args[1], args[2], args[3]);
        case 5:
            return reinterpret_cast<fun_type5>(fun)(args[0], args[1], args[2], args[3], args[4]);
        default:
            return reinterpret_cast<multfun_type>(fun)(args, n);
    }
}

// One token of a statement. For a variable, val holds the variable's contents
// when the parse pass took it, var its storage.
template <class TValue, class TString>
struct ParserToken {
    ECmdCode code = cmUNKNOWN;
    ETypeCode type = tpDBL;
    TValue val{0.0, 0, 0};
    TValue* var = nullptr;
    TString text;
    int pos = -1;  // where the token starts in the statement
    CallableRecord callback;
};

using token_type = ParserToken<value_type, string_type>;

// A stack over a vector; popping or reading an empty one throws
// ParserError("stack is empty.").
template <class T>
class ParserStack {
public:
    void push(const T& v) { items_.push_back(v); }
    T pop() {
        check();
        T v = items_.back();
        items_.pop_back();
        return v;
    }
    T& top() {
        check();
        return items_.back();
    }
    bool empty() const { return items_.empty(); }
    size_t size() const { return items_.size(); }
    void clear() { items_.clear(); }

private:
    void check() const {
        if (items_.empty()) throw ParserError("stack is empty.");
    }
    std::vector<T> items_;
};

}  // namespace mu
