#include "muParser/muParserError.h"

#include "qv/qv_str.h"

namespace mu {

namespace {

struct error_text {
    const char* key;
    const char* text;
};

// Indexed by code.
const error_text defaults[ecCOUNT] = {
    {"ecUNEXPECTED_OPERATOR", "Unexpected operator \"$TOK$\" found at position $POS$"},
    {"ecUNASSIGNABLE_TOKEN", "Undefined token \"$TOK$\" found at position $POS$."},
    {"ecUNEXPECTED_EOF", "Unexpected end of expression at position $POS$"},
    {"ecUNEXPECTED_ARG_SEP", "Unexpected argument separator at position $POS$"},
    {"ecUNEXPECTED_ARG", "Function arguments used without a function (position: $POS$)"},
    {"ecUNEXPECTED_VAL", "Unexpected value \"$TOK$\" found at position $POS$"},
    {"ecUNEXPECTED_VAR", "Unexpected variable \"$TOK$\" found at position $POS$"},
    {"ecUNEXPECTED_PARENS", "Unexpected parenthesis \"$TOK$\" at position $POS$"},
    {"ecUNEXPECTED_STR", "Unexpected string token found at position $POS$."},
    {"ecSTRING_EXPECTED", "String function called with a non string type of argument."},
    {"ecVAL_EXPECTED", "String value used where a numerical argument is expected."},
    {"ecMISSING_PARENS", "Missing parenthesis"},
    {"ecUNEXPECTED_FUN", "Unexpected function \"$TOK$\" at position $POS$"},
    {"ecUNTERMINATED_STRING", "Unterminated string starting at position $POS$."},
    {"ecTOO_MANY_PARAMS", "Too many parameters for function \"$TOK$\" at expression position $POS$"},
    {"ecTOO_FEW_PARAMS", "Too few parameters for function \"$TOK$\" at expression position $POS$"},
    {"ecOPRT_TYPE_CONFLICT", "No suitable overload for operator \"$TOK$\" at position $POS$."},
    {"ecSTR_RESULT", "Function result is a string."},
    {"ecINVALID_NAME", "Invalid function-, variable- or constant name."},
    {"ecBUILTIN_OVERLOAD", "user defined binary operator \"$TOK$\" conflicts with a built in operator."},
    {"ecINVALID_FUN_PTR", "Invalid pointer to callback function."},
    {"ecINVALID_VAR_PTR", "Invalid pointer to variable."},
    {"ecEMPTY_EXPRESSION", "Expression is empty."},
    {"ecNAME_CONFLICT", "Name conflict"},
    {"ecOPT_PRI", "Invalid value for operator priority (must be greater or equal to zero)."},
    {"ecDOMAIN_ERROR", "Domain error"},
    {"ecDIV_BY_ZERO", "Divide by zero"},
    {"ecGENERIC", "Parser error."},
    {"ecLOCALE", "Decimal separator is identic to function argument separator."},
    {"ecINTERNAL_ERROR", "Internal error"},
};

// Built on first use, so that a parser made by a static initialiser finds it.
std::string* texts() {
    static std::string* table = [] {
        static std::string t[ecCOUNT];
        for (int i = 0; i < ecCOUNT; ++i) t[i] = defaults[i].text;
        return t;
    }();
    return table;
}

}  // namespace

ParserError::ParserError(const std::string& message) : msg_(message), pos_(-1), code_(ecUNDEFINED) {}

ParserError::ParserError(const std::string& message, int pos) : msg_(message), pos_(pos), code_(ecGENERIC) {}

ParserError::ParserError(EErrorCodes code, int pos, const std::string& token, const std::string& expr)
    : expr_(expr), token_(token), pos_(pos), code_(code) {
    msg_ = Text(code);
    // The inserted texts are not searched again: a token may hold "$POS$".
    qvCODE::qv_ReplaceAll(msg_, "$POS$", std::to_string(pos));
    qvCODE::qv_ReplaceAll(msg_, "$TOK$", token);
}

const char* ParserError::Key(int code) {
    return code >= 0 && code < ecCOUNT ? defaults[code].key : "";
}

const char* ParserError::DefaultText(int code) {
    return code >= 0 && code < ecCOUNT ? defaults[code].text : "";
}

const std::string& ParserError::Text(int code) {
    static const std::string none;
    return code >= 0 && code < ecCOUNT ? texts()[code] : none;
}

void ParserError::SetText(int code, const std::string& text) {
    if (code >= 0 && code < ecCOUNT) texts()[code] = text;
}

}  // namespace mu
