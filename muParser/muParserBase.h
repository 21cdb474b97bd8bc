// The expression parser over muDS: the definitions that several parsers
// share (functions, operators, constants, variables, character sets, number
// locale), mu::ParserBase with its parse pass that evaluates while it
// compiles, and mu::Parser with the standard functions. The runtime core owns
// one parser whose definitions every statement parser shares; each statement
// parser is used by one thread at a time.
#pragma once

#include <locale>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "muParser/muParserBytecode.h"
#include "muParser/muParserError.h"
#include "muParser/muParserToken.h"
#include "muParser/muParserTokenReader.h"

namespace mu {

// The process-wide parser locale: the classic locale with "." as decimal
// point and no thousands separator. Built once, by the first parser, and
// never replaced, so no parse ever sees it change.
const std::locale& ParserLocale();

using funmap_type = std::map<std::string, CallableRecord>;
using valmap_type = std::map<std::string, muDS>;
using varmap_type = std::map<std::string, muDS*>;

// The definitions of one parser and of every parser that shares them; owned
// by the parser that created them. Written only by definition calls, which the
// runtime core makes before statement parsers read them.
struct ParserDefs {
    funmap_type functions;
    funmap_type infix_oprt;   // prefix operators
    funmap_type binary_oprt;  // binary operators defined by name
    valmap_type constants;
    varmap_type variables;  // storage owned by the caller
    std::string m_sNameChars;
    std::string m_sOprtChars;
    std::string m_sInfixOprtChars;
    // What numbers are read with; the process-wide parser locale unless this
    // record was given another decimal point.
    std::locale number_locale{ParserLocale()};
    char decimal_point = '.';
};

// A parser of one statement at a time. Owned by its creator (the runtime core
// for its own parser, a signal for each of its statements); used by one thread
// at a time, with no lock of its own: the runtime core defines and checks
// under its configuration mutex and evaluates under its signal-table lock.
class ParserBase {
public:
    using varmap_type = mu::varmap_type;

    virtual ~ParserBase();
    ParserBase(const ParserBase&) = delete;
    ParserBase& operator=(const ParserBase&) = delete;

    // storage is the caller's and must outlive every parser that reads it.
    // ecINVALID_VAR_PTR for null, ecNAME_CONFLICT for a constant's name,
    // ecINVALID_NAME for a bad name; a name defined before is replaced.
    void AddVariable(const std::string& name, muDS* storage);
    // ecINVALID_NAME for a bad name.
    void AddConstant(const std::string& name, const muDS& value);
    // A function of 0 to 5 arguments, or (multfun_type) of one or more.
    // ecINVALID_FUN_PTR, ecINVALID_NAME, or ecNAME_CONFLICT when an operator
    // bears the name.
    void AddFunction(const std::string& name, fun_type0 fun, bool foldable = true);
    void AddFunction(const std::string& name, fun_type1 fun, bool foldable = true);
    void AddFunction(const std::string& name, fun_type2 fun, bool foldable = true);
    void AddFunction(const std::string& name, fun_type3 fun, bool foldable = true);
    void AddFunction(const std::string& name, fun_type4 fun, bool foldable = true);
    void AddFunction(const std::string& name, fun_type5 fun, bool foldable = true);
    void AddFunction(const std::string& name, multfun_type fun, bool foldable = true);
    // ecBUILTIN_OVERLOAD for a built-in operator's text, ecINVALID_NAME for a
    // name outside the operator characters, ecNAME_CONFLICT for a function's.
    void AddBinaryOperator(const std::string& name, fun_type2 fun, int priority, bool foldable = true);
    // ecINVALID_NAME outside the prefix-operator characters, ecNAME_CONFLICT
    // for a function's name.
    void AddPrefixOperator(const std::string& name, fun_type1 fun, int priority, bool foldable = true);
    void SetArgumentSeparator(char c);
    // Gives the definitions their own number locale when c differs from the
    // point they read numbers with; the process-wide locale is never replaced.
    void SetDecimalPoint(char c);

    // The statement to evaluate next; ecLOCALE when numbers would be read
    // with the argument separator as decimal point.
    void AssignText(const std::string& text);
    // The statement's value: the first call parses it (evaluating as it goes),
    // later ones run the compiled form. Throws ParserError; after an error the
    // next call parses again.
    muDS Compute() {
        switch (routine_) {
            case rtCONSTANT:
                return bytecode_.ConstantValue();
            case rtCOMPILED:
                return bytecode_.Eval(stack_.data());
            default:
                return ParseString();
        }
    }
    // Parses and evaluates the statement once more with undefined names
    // reading zero, and returns the names read as variables (null storage
    // for undefined ones). Throws ParserError.
    const varmap_type& CollectNames();
    // The names as CollectNames lists them, collected without effects: no
    // variable's storage is read (every variable reads zero), "=" stores
    // nothing, and no callback of the definitions runs. A function is called
    // through the record of the same name and argument count in calls when
    // there is one (check twins, say), else it gives zero, as the operators
    // defined by name do. The parser is left in its parse routine. Safe
    // beside threads that evaluate other parsers of the same definitions and
    // write the variables, as far as the functions in calls are. Throws
    // ParserError for what the parse refuses.
    const varmap_type& CollectNamesQuiet(const funmap_type* calls);

    const std::string& GetExpr() const { return reader_->GetExpr(); }
    ParserDefs* Definitions() const { return _pd; }
    const std::string& ValidNameChars() const { return _pd->m_sNameChars; }
    const std::string& ValidOprtChars() const { return _pd->m_sOprtChars; }
    const std::string& ValidInfixOprtChars() const { return _pd->m_sInfixOprtChars; }
    // True after a successful parse, when Compute runs without parsing.
    bool IsCompiled() const { return routine_ != rtPARSE; }
    // The compiled form's length in steps (with its end), 0 before a parse.
    size_t CompiledSize() const { return bytecode_.size(); }

protected:
    // defs null: a new record owned by this parser; else shared, not owned.
    explicit ParserBase(ParserDefs* defs);
    bool OwnsDefinitions() const { return owns_defs_; }

    virtual void SetupCharSets() = 0;
    virtual void SetupFunctions() = 0;
    virtual void SetupConstants() = 0;
    virtual void SetupOperators() = 0;
    // Called for every variable the reader meets.
    virtual void NoteVariable(const std::string& name, muDS* storage);

private:
    friend class ParserTokenReader;
    using stack_type = ParserStack<token_type>;
    enum ERoutine { rtPARSE, rtCOMPILED, rtCONSTANT };

    void AddCallable(const std::string& name, const CallableRecord& rec);
    void CheckName(const std::string& name, const std::string& charset, bool digit_first_ok) const;
    void ResetToParse();
    muDS ParseString();
    void ApplyFunc(stack_type& vals, const token_type& fun, int argc);
    // What a callback gives while names are collected quietly.
    muDS QuietCall(const token_type& fun, const muDS* args, int argc) const;
    void ApplyBinOprt(stack_type& vals, const token_type& op);
    void ApplyPrefix(stack_type& vals, const token_type& op);
    void ApplyTop(stack_type& vals, stack_type& ops);
    void ApplyRemainingOprt(stack_type& vals, stack_type& ops);
    int OperatorPriority(const token_type& tok) const;
    [[noreturn]] void Error(EErrorCodes code, int pos, const std::string& token) const;

    ERoutine routine_ = rtPARSE;
    ParserByteCode bytecode_;
    std::unique_ptr<ParserTokenReader> reader_;
    ParserDefs* _pd;
    bool owns_defs_;
    std::vector<muDS> stack_;
    // Where an assignment to an undefined name goes while names are collected,
    // so that the zero such names read stays zero.
    muDS sink_{0.0, 0, 0};
    // Set while CollectNamesQuiet runs: the functions it calls, and whether
    // it runs at all.
    const funmap_type* quiet_calls_ = nullptr;
    bool quiet_ = false;
};

// The parser with the standard set: character sets, the functions sin ...
// max, the constants _pi and _e and the prefix "-".
class Parser : public ParserBase {
public:
    // defs null: own definitions filled with the standard set; else shares
    // defs, which already hold it.
    explicit Parser(ParserDefs* defs = nullptr);

    // The numeric punctuation of the parser locale: a decimal point, a
    // thousands separator (0: none) and no grouping, so no separator is read.
    template <class TChar>
    class change_dec_sep : public std::numpunct<TChar> {
    public:
        explicit change_dec_sep(TChar dec_point, TChar thousands_sep = 0)
            : std::numpunct<TChar>(), dec_point_(dec_point), thousands_sep_(thousands_sep) {}

    protected:
        TChar do_decimal_point() const override { return dec_point_; }
        TChar do_thousands_sep() const override { return thousands_sep_; }
        std::string do_grouping() const override { return std::string(); }

    private:
        TChar dec_point_;
        TChar thousands_sep_;
    };

protected:
    void SetupCharSets() override;
    void SetupFunctions() override;
    void SetupConstants() override;
    void SetupOperators() override;
};

}  // namespace mu
