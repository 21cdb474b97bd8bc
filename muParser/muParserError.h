// The error of the expression engine: its codes, the process-wide table of
// their texts (defaults built in, replaceable once from the message catalogue
// before any parser runs) and mu::ParserError, which every parser operation
// throws. The runtime core turns these errors into configuration errors.
#pragma once

#include <string>

namespace mu {

// The numbering is part of the configuration messages; codes 24 to 26 are
// never raised but keep their places.
enum EErrorCodes {
    ecUNEXPECTED_OPERATOR = 0,
    ecUNASSIGNABLE_TOKEN = 1,
    ecUNEXPECTED_EOF = 2,
    ecUNEXPECTED_ARG_SEP = 3,
    ecUNEXPECTED_ARG = 4,
    ecUNEXPECTED_VAL = 5,
    ecUNEXPECTED_VAR = 6,
    ecUNEXPECTED_PARENS = 7,
    ecUNEXPECTED_STR = 8,
    ecSTRING_EXPECTED = 9,
    ecVAL_EXPECTED = 10,
    ecMISSING_PARENS = 11,
    ecUNEXPECTED_FUN = 12,
    ecUNTERMINATED_STRING = 13,
    ecTOO_MANY_PARAMS = 14,
    ecTOO_FEW_PARAMS = 15,
    ecOPRT_TYPE_CONFLICT = 16,
    ecSTR_RESULT = 17,
    ecINVALID_NAME = 18,
    ecBUILTIN_OVERLOAD = 19,
    ecINVALID_FUN_PTR = 20,
    ecINVALID_VAR_PTR = 21,
    ecEMPTY_EXPRESSION = 22,
    ecNAME_CONFLICT = 23,
    ecOPT_PRI = 24,
    ecDOMAIN_ERROR = 25,
    ecDIV_BY_ZERO = 26,
    ecGENERIC = 27,
    ecLOCALE = 28,
    ecINTERNAL_ERROR = 29,
    ecCOUNT = 30,
    ecUNDEFINED = -1  // an error a function raised with a text of its own
};

// Thrown by value, caught by reference; no base class. The message is the
// code's text with "$POS$" replaced by the position, then "$TOK$" by the token.
class ParserError {
public:
    // A function's own error: code -1, position -1, no token, no statement.
    explicit ParserError(const std::string& message);
    // A function's own error at a position: code ecGENERIC.
    ParserError(const std::string& message, int pos);
    // The code's text; pos -1 when there is none.
    ParserError(EErrorCodes code, int pos = -1, const std::string& token = std::string(),
                const std::string& expr = std::string());

    const std::string& GetMsg() const { return msg_; }
    // The statement text as the reader held it (with its appended blank).
    const std::string& GetExpr() const { return expr_; }
    const std::string& GetToken() const { return token_; }
    // 0-based character index in the statement, -1 when there is none.
    int GetPos() const { return pos_; }
    EErrorCodes GetCode() const { return code_; }

    // The catalogue key of a code ("ecMISSING_PARENS"); "" outside 0..29.
    static const char* Key(int code);
    // The built-in text of a code; "" outside 0..29.
    static const char* DefaultText(int code);
    // The text in force for a code; "" outside 0..29.
    static const std::string& Text(int code);
    // Replaces the text of a code in the process-wide table. Only before any
    // parser runs (the table is read without a lock). Codes outside 0..29 are
    // ignored.
    static void SetText(int code, const std::string& text);

private:
    std::string msg_;
    std::string expr_;
    std::string token_;
    int pos_;
    EErrorCodes code_;
};

}  // namespace mu
