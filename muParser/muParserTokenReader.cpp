#include "muParser/muParserTokenReader.h"

#include <cstring>
#include <sstream>

#include "muParser/muParserBase.h"

namespace mu {

namespace {

// The blanks a stream extraction skips before a number.
bool is_stream_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

}  // namespace

ParserTokenReader::ParserTokenReader(ParserBase* parser) : m_pParser(parser) {}

void ParserTokenReader::SetFormula(const std::string& text) {
    m_strFormula = text + " ";
    ReInit();
}

void ParserTokenReader::ReInit() {
    m_iPos = 0;
    const size_t lf = m_strFormula.find('\n');
    m_iEnd = static_cast<int>(lf == std::string::npos ? m_strFormula.size() : lf);
    m_iSynFlags = sfSTART_OF_LINE;
    m_iBrackets = 0;
    m_lastCode = cmUNKNOWN;
    m_UsedVar.clear();
}

void ParserTokenReader::Error(EErrorCodes code, int pos, const std::string& token) const {
    throw ParserError(code, pos, token, m_strFormula);
}

std::string ParserTokenReader::ExtractToken(const std::string& charset) const {
    int end = m_iPos;
    while (end < m_iEnd && charset.find(m_strFormula[end]) != std::string::npos) ++end;
    return m_strFormula.substr(m_iPos, end - m_iPos);
}

template <class Map>
typename Map::const_iterator ParserTokenReader::FindRun(const Map& map, const std::string& charset,
                                                        std::string& name) const {
    if (map.empty()) return map.end();
    name = ExtractToken(charset);
    return name.empty() ? map.end() : map.find(name);
}

void ParserTokenReader::Accept(token_type& tok, ECmdCode code, const std::string& text, int len,
                               int next_flags) {
    tok.code = code;
    tok.text = text;
    m_iPos += len;
    m_iSynFlags = next_flags;
}

token_type ParserTokenReader::ReadNextToken() {
    m_iTokEnd = m_iPos;
    while (m_iPos < m_iEnd && m_strFormula[m_iPos] == ' ') ++m_iPos;

    token_type tok;
    tok.pos = m_iPos;
    // The order decides what wins where several kinds could start here.
    const bool found = IsEOF(tok) || IsOprt(tok) || IsFunTok(tok) || IsBuiltIn(tok) || IsArgSep(tok) ||
                       IsValTok(tok) || IsVarTok(tok) || IsString(tok) || IsInfixOpTok(tok) ||
                       (m_bIgnoreUndefVar && IsUndefVarTok(tok));
    if (!found) {
        std::string name = ExtractToken(m_pParser->ValidNameChars());
        if (name.empty()) {
            // The rest of the statement, without the blank the reader added.
            const int stop = m_iEnd < static_cast<int>(m_strFormula.size()) - 1
                                 ? m_iEnd
                                 : static_cast<int>(m_strFormula.size()) - 1;
            name = m_strFormula.substr(m_iPos, stop > m_iPos ? stop - m_iPos : 0);
        }
        Error(ecUNASSIGNABLE_TOKEN, m_iPos, name);
    }
    m_lastCode = tok.code;
    return tok;
}

bool ParserTokenReader::IsEOF(token_type& tok) {
    if (m_iPos < m_iEnd) return false;
    // The end is reported where the last token ended, not past trailing blanks.
    if (m_iSynFlags & noEND) Error(ecUNEXPECTED_EOF, m_iTokEnd, "");
    if (m_iBrackets > 0) Error(ecMISSING_PARENS, m_iTokEnd, ")");
    tok.code = cmEND;
    tok.pos = m_iTokEnd;
    m_iSynFlags = 0;
    return true;
}

bool ParserTokenReader::IsOprt(token_type& tok) {
    const funmap_type& ops = m_pParser->Definitions()->binary_oprt;
    std::string name;
    const auto it = FindRun(ops, m_pParser->ValidOprtChars(), name);
    if (it == ops.end()) return false;
    if (m_iSynFlags & noOPT) {
        if (IsInfixOpTok(tok)) return true;
        Error(ecUNEXPECTED_OPERATOR, m_iPos, name);
    }
    tok.callback = it->second;
    Accept(tok, cmOPRT_BIN, name, static_cast<int>(name.size()), sfAFTER_OPERATOR);
    return true;
}

bool ParserTokenReader::IsFunTok(token_type& tok) {
    const funmap_type& funs = m_pParser->Definitions()->functions;
    std::string name;
    const auto it = FindRun(funs, m_pParser->ValidNameChars(), name);
    if (it == funs.end()) return false;
    const int len = static_cast<int>(name.size());
    if (m_iPos + len >= m_iEnd || m_strFormula[m_iPos + len] != '(') return false;
    if (m_iSynFlags & noFUN) Error(ecUNEXPECTED_FUN, m_iPos, name);
    tok.callback = it->second;
    Accept(tok, cmFUNC, name, len,
           noBC | noVAL | noVAR | noFUN | noARG_SEP | noOPT | noINFIXOP | noEND | noSTR | noASSIGN);
    return true;
}

bool ParserTokenReader::IsBuiltIn(token_type& tok) {
    const char* at = m_strFormula.c_str() + m_iPos;
    for (int i = 0; i < builtin_oprt_count; ++i) {
        const char* text = builtin_oprt[i];
        const size_t len = std::strlen(text);
        if (m_iPos + static_cast<int>(len) > m_iEnd || std::strncmp(at, text, len) != 0) continue;
        const ECmdCode code = static_cast<ECmdCode>(i);
        switch (code) {
            case cmBO:
                if (m_iSynFlags & noBO) Error(ecUNEXPECTED_PARENS, m_iPos, text);
                m_iSynFlags = noARG_SEP | noOPT | noEND | noASSIGN | (m_lastCode == cmFUNC ? 0 : noBC);
                ++m_iBrackets;
                break;
            case cmBC:
                if ((m_iSynFlags & noBC) || m_iBrackets <= 0) Error(ecUNEXPECTED_PARENS, m_iPos, text);
                --m_iBrackets;
                m_iSynFlags = sfAFTER_VALUE;
                break;
            case cmASSIGN:
                if (m_iSynFlags & noASSIGN) Error(ecUNEXPECTED_OPERATOR, m_iPos, text);
                m_iSynFlags = sfAFTER_OPERATOR;
                break;
            default:
                if (m_iSynFlags & noOPT) {
                    // Where no binary operator may stand, "-" may still be a sign.
                    if (IsInfixOpTok(tok)) return true;
                    Error(ecUNEXPECTED_OPERATOR, m_iPos, text);
                }
                m_iSynFlags = sfAFTER_OPERATOR;
                break;
        }
        tok.code = code;
        tok.text = text;
        m_iPos += static_cast<int>(len);
        return true;
    }
    return false;
}

bool ParserTokenReader::IsArgSep(token_type& tok) {
    if (m_strFormula[m_iPos] != m_cArgSep) return false;
    const std::string text(1, m_cArgSep);
    if (m_iSynFlags & noARG_SEP) Error(ecUNEXPECTED_ARG_SEP, m_iPos, text);
    Accept(tok, cmARG_SEP, text, 1, sfAFTER_OPERATOR);
    return true;
}

int ParserTokenReader::ReadNumber(double& value) const {
    const ParserDefs& defs = *m_pParser->Definitions();
    // The stream sees the line up to and with its terminating character, so a
    // number at the end is followed by the appended blank or the line feed.
    const int stop = m_iEnd < static_cast<int>(m_strFormula.size()) ? m_iEnd + 1 : m_iEnd;
    int first = m_iPos;
    while (first < stop && is_stream_space(m_strFormula[first])) ++first;
    // A sign is an operator, never part of the number.
    if (first >= stop) return 0;
    const char c = m_strFormula[first];
    if (!(c >= '0' && c <= '9') && c != defs.decimal_point) return 0;
    std::istringstream is(m_strFormula.substr(m_iPos, stop - m_iPos));
    is.imbue(defs.number_locale);
    is >> value;
    if (is.fail()) return 0;
    const std::streamoff used = is.tellg();
    return used > 0 ? static_cast<int>(used) : 0;
}

bool ParserTokenReader::IsValTok(token_type& tok) {
    const std::string name = ExtractToken(m_pParser->ValidNameChars());
    const valmap_type& consts = m_pParser->Definitions()->constants;
    const auto it = name.empty() ? consts.end() : consts.find(name);
    int len = 0;
    if (it != consts.end()) {
        tok.val = it->second;
        len = static_cast<int>(name.size());
    } else {
        double v = 0;
        len = ReadNumber(v);
        if (len == 0) return false;
        tok.val = muDS{v, 0, 0};
    }
    const std::string text = m_strFormula.substr(m_iPos, len);
    if (m_iSynFlags & noVAL) Error(ecUNEXPECTED_VAL, m_iPos, text);
    Accept(tok, cmVAL, text, len, sfAFTER_VALUE);
    return true;
}

bool ParserTokenReader::IsVarTok(token_type& tok) {
    const varmap_type& vars = m_pParser->Definitions()->variables;
    std::string name;
    const auto it = FindRun(vars, m_pParser->ValidNameChars(), name);
    if (it == vars.end()) return false;
    if (m_iSynFlags & noVAR) Error(ecUNEXPECTED_VAR, m_iPos, name);
    m_pParser->NoteVariable(name, it->second);
    tok.var = it->second;
    m_UsedVar[name] = it->second;
    Accept(tok, cmVAR, name, static_cast<int>(name.size()), sfAFTER_VARIABLE);
    return true;
}

bool ParserTokenReader::IsString(token_type& tok) {
    if (m_strFormula[m_iPos] != '"') return false;
    if (m_iSynFlags & noSTR) Error(ecUNEXPECTED_STR, m_iPos, "");
    std::string text;
    int end = m_iPos + 1;
    for (; end < m_iEnd && m_strFormula[end] != '"'; ++end) {
        if (m_strFormula[end] == '\\' && end + 1 < m_iEnd && m_strFormula[end + 1] == '"') ++end;
        text += m_strFormula[end];
    }
    if (end >= m_iEnd) Error(ecUNTERMINATED_STRING, m_iPos, "\"");
    tok.type = tpSTR;
    Accept(tok, cmSTRING, text, end + 1 - m_iPos, sfAFTER_VALUE);
    return true;
}

bool ParserTokenReader::IsInfixOpTok(token_type& tok) {
    const funmap_type& ops = m_pParser->Definitions()->infix_oprt;
    std::string name;
    const auto it = FindRun(ops, m_pParser->ValidInfixOprtChars(), name);
    if (it == ops.end()) return false;
    if (m_iSynFlags & noINFIXOP) Error(ecUNEXPECTED_OPERATOR, m_iPos, name);
    tok.callback = it->second;
    // An operand must follow: "-" alone or "-," is an error of its own kind.
    Accept(tok, cmOPRT_INFIX, name, static_cast<int>(name.size()),
           noBC | noARG_SEP | noOPT | noINFIXOP | noEND | noSTR | noASSIGN);
    return true;
}

bool ParserTokenReader::IsUndefVarTok(token_type& tok) {
    const std::string name = ExtractToken(m_pParser->ValidNameChars());
    if (name.empty()) return false;
    if (m_iSynFlags & noVAR) Error(ecUNEXPECTED_VAR, m_iPos, name);
    tok.var = &m_fZero;
    m_UsedVar[name] = nullptr;
    Accept(tok, cmVAR, name, static_cast<int>(name.size()), sfAFTER_VARIABLE);
    return true;
}

}  // namespace mu
