// The token reader of the expression engine: splits one statement into
// tokens by the definitions its parser shares, and checks by its syntax flags
// that each token may follow the one before. Owned by its parser and used by
// the thread that uses the parser.
#pragma once

#include <map>
#include <string>

#include "muParser/muParserToken.h"

namespace mu {

class ParserBase;

class ParserTokenReader {
public:
    using varmap_type = std::map<std::string, muDS*>;

    // parser is required and outlives the reader.
    explicit ParserTokenReader(ParserBase* parser);
    ParserTokenReader(const ParserTokenReader&) = delete;
    ParserTokenReader& operator=(const ParserTokenReader&) = delete;

    // The statement text plus one blank; starts reading it afresh.
    void SetFormula(const std::string& text);
    // Back to the start of the statement: position 0, start-of-statement
    // flags, no open bracket, no used variable.
    void ReInit();
    // The next token; throws ParserError with the offending token and its
    // position. At the text's end or a line feed: cmEND.
    token_type ReadNextToken();

    // The statement as read (with its appended blank).
    const std::string& GetExpr() const { return m_strFormula; }
    int GetPos() const { return m_iPos; }
    void SetArgSep(char c) { m_cArgSep = c; }
    char GetArgSep() const { return m_cArgSep; }
    // While on, an undefined name reads as a variable holding zero and is
    // listed in the used variables with a null storage.
    void IgnoreUndefVar(bool on) { m_bIgnoreUndefVar = on; }
    // The names read as variables since ReInit, with their storage.
    const varmap_type& GetUsedVar() const { return m_UsedVar; }
    // True when var is the storage that undefined names read.
    bool IsUndefStorage(const muDS* var) const { return var == &m_fZero; }

private:
    // Token kinds that may not come next.
    enum ESynCodes {
        noVAL = 1 << 0,
        noVAR = 1 << 1,
        noFUN = 1 << 2,
        noBO = 1 << 3,
        noBC = 1 << 4,
        noARG_SEP = 1 << 5,
        noOPT = 1 << 6,
        noINFIXOP = 1 << 7,
        noEND = 1 << 8,
        noSTR = 1 << 9,
        noASSIGN = 1 << 10,
        sfSTART_OF_LINE = noBC | noOPT | noASSIGN,
        sfAFTER_OPERATOR = noBC | noARG_SEP | noOPT | noEND | noASSIGN,
        sfAFTER_VALUE = noBO | noVAL | noVAR | noFUN | noINFIXOP | noSTR | noASSIGN,
        sfAFTER_VARIABLE = noBO | noVAL | noVAR | noFUN | noINFIXOP | noSTR,
    };

    bool IsEOF(token_type& tok);
    bool IsOprt(token_type& tok);
    bool IsFunTok(token_type& tok);
    bool IsBuiltIn(token_type& tok);
    bool IsArgSep(token_type& tok);
    bool IsValTok(token_type& tok);
    bool IsVarTok(token_type& tok);
    bool IsString(token_type& tok);
    bool IsInfixOpTok(token_type& tok);
    bool IsUndefVarTok(token_type& tok);

    // The run of characters of charset starting at the position (may be empty).
    std::string ExtractToken(const std::string& charset) const;
    // The entry of map named by the run of charset at the position (left in
    // name), or map.end().
    template <class Map>
    typename Map::const_iterator FindRun(const Map& map, const std::string& charset, std::string& name) const;
    // Takes the token: its code and text, len characters consumed, the kinds
    // barred after it.
    void Accept(token_type& tok, ECmdCode code, const std::string& text, int len, int next_flags);
    // Reads a number at the position with the definitions' locale; its length
    // in characters, 0 when there is none.
    int ReadNumber(double& value) const;
    [[noreturn]] void Error(EErrorCodes code, int pos, const std::string& token) const;

    ParserBase* m_pParser;
    std::string m_strFormula;
    int m_iPos = 0;
    int m_iEnd = 0;     // the first line feed, or the text's end
    int m_iTokEnd = 0;  // where the previous token ended
    int m_iSynFlags = sfSTART_OF_LINE;
    int m_iBrackets = 0;
    ECmdCode m_lastCode = cmUNKNOWN;
    char m_cArgSep = ',';
    bool m_bIgnoreUndefVar = false;
    varmap_type m_UsedVar;
    muDS m_fZero{0.0, 0, 0};
};

}  // namespace mu
