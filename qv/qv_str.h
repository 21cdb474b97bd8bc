// Text helpers shared by the whole system: printf-style formatting into bounded
// buffers, numbers as text, splitting, trimming, searching and replacing,
// placeholder filling, JSON string escaping, and the conversions between UTF-8
// (the program's own texts) and windows-1251 (web server file names, plug-ins).
// Positions are int byte offsets with -1 for "not found". No function throws
// except through std::string allocation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#define QV_PRINTF_FORMAT(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

namespace qvCODE {

// ---- Formatting -------------------------------------------------------------
// Every formatter hands vsnprintf one byte less than its buffer, so a text is cut
// to size - 2 characters. An encoding error (negative vsnprintf) gives "".

// Formats into buf (size bytes, NUL-terminated when size > 0); returns buf.
char* qv_FormatBuf(char* buf, size_t size, const char* format, ...) QV_PRINTF_FORMAT(3, 4);
char* qv_FormatBufV(char* buf, size_t size, const char* format, va_list args);
// Formats into the caller's buffer as qv_FormatBuf and copies the text into out.
std::string& qv_FormatToString(std::string& out, char* buf, size_t size, const char* format, ...)
    QV_PRINTF_FORMAT(4, 5);
// The common "format to string": a heap buffer, the text cut to size - 2 characters.
std::string& qv_Format(std::string& out, size_t size, const char* format, ...) QV_PRINTF_FORMAT(3, 4);
std::string& qv_FormatV(std::string& out, size_t size, const char* format, va_list args);
// A 256-byte stack buffer (text cut to 253 characters); any exception while
// formatting or building the string leaves "!!! FORMAT ERROR !!!" in out.
std::string& qv_FormatShort(std::string& out, const char* format, ...) QV_PRINTF_FORMAT(2, 3);

// ---- Numbers ----------------------------------------------------------------
std::string qv_IntToString(int value);                    // "%d"
std::string qv_UIntToString(unsigned value);              // "%u"
std::string qv_Int64ToString(long long value);            // "%lld"
std::string qv_UInt64ToString(unsigned long long value);  // "%llu"
// "%f" then qv_StripZeros: 100.0 gives "100", -0.25 gives "-0.25".
std::string qv_DoubleToString(double value);
// When text holds "." or ",": drops trailing "0", then trailing "." and ",".
// A text without a separator is left alone (so "100" stays "100").
std::string& qv_StripZeros(std::string& text);
// "%.10f" cut after the last non-zero fraction digit; an all-zero fraction is cut
// to keep characters counted from the separator: 3.0 gives "3" with keep 0 and
// "3.0" with keep 2; 2.5 gives "2.5" whatever keep is.
std::string qv_DoubleToText(double value, int keep);

// ---- Splitting and extracting -----------------------------------------------
// Appends every maximal run of characters not in delimiters; never an empty token.
void qv_SplitAny(const std::string& text, std::list<std::string>& out, const char* delimiters);
// Appends the pieces between occurrences of separator (an empty separator gives
// the whole text as one token). Empty pieces are appended only with keep_empty;
// an empty text gives nothing, or one empty token with keep_empty.
void qv_SplitStr(const std::string& text, std::list<std::string>& out, const std::string& separator,
                 bool keep_empty);
// The token from pos to the next delimiter, pos moved past the delimiter. No
// delimiter left: with to_end the rest of the text (pos moves past the end),
// without it "" and pos unchanged. pos outside the text gives "" and pos unchanged.
std::string& qv_NextToken(std::string& out, const std::string& text, int& pos, char delimiter, bool to_end);
// Finds begin from pos, then end after it; out is the text between and pos moves
// past end. A missing marker (or pos outside the text) leaves out "" and pos -1.
void qv_ExtractBetween(std::string& out, const std::string& text, int& pos, const std::string& begin,
                       const std::string& end);
// Erases from begin (searched from pos) through the end marker after it; pos
// becomes begin's offset. Without an end marker the rest is erased only with
// cut_to_end. pos is -1 afterwards in every case but a cut through the end marker.
void qv_CutBetween(std::string& text, int& pos, const std::string& begin, const std::string& end,
                   bool cut_to_end);

// ---- Trimming and case (each returns the string it changed) -----------------
std::string& qv_TrimLeftChar(std::string& text, char c);
std::string& qv_TrimRightChar(std::string& text, char c);
std::string& qv_TrimLeftSet(std::string& text, const char* set);
std::string& qv_TrimRightSet(std::string& text, const char* set);
// Copies with tolower / toupper applied to every byte.
std::string qv_ToLower(const std::string& text);
std::string qv_ToUpper(const std::string& text);

// ---- Replacing ----------------------------------------------------------------
// Every occurrence, left to right, searching on after the inserted text; an empty
// pattern changes nothing.
std::string& qv_ReplaceAll(std::string& text, const std::string& pattern, const std::string& replacement);
// Replaces the first occurrence at or after pos and moves pos past the inserted
// text; pos is -1 when there is none (also for an empty pattern or a pos outside).
std::string& qv_ReplaceNext(std::string& text, const std::string& pattern, const std::string& replacement,
                            int& pos);
// Every character of text that is in set becomes c; an empty set changes nothing.
std::string& qv_ReplaceChars(std::string& text, const char* set, char c);
// The variadic part is name1, value1, name2, value2, ..., nullptr (C strings).
// For each pair in order the first occurrence of the name at or after start is
// replaced by the value, each search starting again at start. Returns 1 when the
// list ends after a name without value (that name is ignored), else 0.
int qv_ReplacePairs(std::string& text, int start, ...) __attribute__((sentinel));
int qv_ReplacePairsV(std::string& text, int start, va_list pairs);
std::string qv_EscapePercent(const std::string& text);    // every "%" doubled
std::string qv_EscapeBackslash(const std::string& text);  // every backslash doubled
// Escapes backslash, backspace, form feed, LF, CR, tab and '"' for a JSON string
// (other control characters stay as they are); the result replaces out.
std::string& qv_JsonEscape(std::string& out, const std::string& text);
// Non-overlapping occurrences, searching on after each match; 0 for an empty pattern.
int qv_CountOccurrences(const std::string& text, const std::string& pattern);

// ---- Owned C strings (new[] / delete[]) --------------------------------------
// Frees p and sets it to null.
void qv_CStrFree(char*& p);
// Frees the old string; length 0 leaves p null, otherwise p gets a new array of
// length + 1 holding the bytes and a NUL. Returns the new p.
char* qv_CStrAssign(char*& p, const char* data, size_t length);

// ---- Encodings ----------------------------------------------------------------
// windows-1251 text (NUL-terminated) to UTF-8 in out, NUL-terminated within size
// bytes; returns the length written. Conversion stops once size - 3 output bytes
// are spent, so a character is never cut. 0x98 (unassigned) gives nothing.
int qv_Cp1251ToUtf8(const char* text, char* out, int size);
// UTF-8 text to windows-1251 in out, which must hold strlen(text) + 1 bytes;
// returns the length written. Characters without a windows-1251 byte and
// malformed bytes are dropped, as iconv -c does.
int qv_Utf8ToCp1251(const char* text, char* out);
// Characters counted by their lead bytes (continuation bytes are not checked;
// never reads past the NUL, a cut last character still counts); -1 when a byte
// that should start a character is 0x80-0xBF or 0xF8-0xFF.
int qv_Utf8Length(const char* text);
// Writes the UTF-8 form of a code point below U+10000 into out (room for 3
// bytes); returns its length.
int qv_Utf8Encode(uint32_t cp, char* out);
// Well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF) whose only control bytes are tab, LF and CR. Null gives false.
bool qv_Utf8Check(const char* text);
// qv_Utf8Check over the whole string; an embedded NUL makes it invalid.
bool qv_IsUtf8(const std::string& text);
// Walks text by lead bytes; returns the position just after the first lead that
// is invalid or lacks its continuation bytes, or the terminating NUL when there
// is none; null for null. Overlong forms and surrogates are not looked for.
const char* qv_Utf8FindBad(const char* text);
// Appends text to out keeping every well-formed UTF-8 sequence and reading every
// run of other bytes as windows-1251, so out gets well-formed UTF-8 (control
// bytes are kept as they are).
void qv_Utf8Repair(const char* text, std::string& out);
void qv_Utf8Repair(const std::string& text, std::string& out);

// "9600 8N1": baud, data bits, parity letter (index 0-4: N O E M S) and stop bits
// (index 0-2: 1, 1.5, 2); any other index gives "-" in its place.
std::string qv_SerialParamsText(int baud, int data_bits, int parity, int stop_bits);

}  // namespace qvCODE
