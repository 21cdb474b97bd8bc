#include "qv/qv_str.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "tests/support/tm_test_support.h"

using namespace qvCODE;

namespace {

std::string raw(const char* hex_text) {
    auto v = tm_test::bytes(hex_text);
    return std::string(v.begin(), v.end());
}
std::string hex_of(const std::string& s) {
    return tm_test::hex(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
std::list<std::string> L(std::initializer_list<const char*> items) {
    std::list<std::string> out;
    for (const char* s : items) out.emplace_back(s);
    return out;
}

std::string to_cp1251(const std::string& utf8) {
    std::vector<char> out(utf8.size() + 1, 'Z');
    int n = qv_Utf8ToCp1251(utf8.c_str(), out.data());
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.data()));
    return std::string(out.data(), static_cast<size_t>(n));
}
std::string to_utf8(const std::string& cp1251) {
    std::vector<char> out(cp1251.size() * 3 + 4, 'Z');
    int n = qv_Cp1251ToUtf8(cp1251.c_str(), out.data(), static_cast<int>(out.size()));
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(out.data()));
    return std::string(out.data(), static_cast<size_t>(n));
}

// windows-1251 bytes 0x80-0xFF as UTF-8, from iconv -f CP1251 -t UTF-8
// (0x98 is unassigned and gives nothing).
const char* const cp1251_high_utf8[128] = {
    "D0 82",    "D0 83",    "E2 80 9A", "D1 93",     // 80
    "E2 80 9E", "E2 80 A6", "E2 80 A0", "E2 80 A1",  // 84
    "E2 82 AC", "E2 80 B0", "D0 89",    "E2 80 B9",  // 88
    "D0 8A",    "D0 8C",    "D0 8B",    "D0 8F",     // 8C
    "D1 92",    "E2 80 98", "E2 80 99", "E2 80 9C",  // 90
    "E2 80 9D", "E2 80 A2", "E2 80 93", "E2 80 94",  // 94
    "",         "E2 84 A2", "D1 99",    "E2 80 BA",  // 98
    "D1 9A",    "D1 9C",    "D1 9B",    "D1 9F",     // 9C
    "C2 A0",    "D0 8E",    "D1 9E",    "D0 88",     // A0
    "C2 A4",    "D2 90",    "C2 A6",    "C2 A7",     // A4
    "D0 81",    "C2 A9",    "D0 84",    "C2 AB",     // A8
    "C2 AC",    "C2 AD",    "C2 AE",    "D0 87",     // AC
    "C2 B0",    "C2 B1",    "D0 86",    "D1 96",     // B0
    "D2 91",    "C2 B5",    "C2 B6",    "C2 B7",     // B4
    "D1 91",    "E2 84 96", "D1 94",    "C2 BB",     // B8
    "D1 98",    "D0 85",    "D1 95",    "D1 97",     // BC
    "D0 90",    "D0 91",    "D0 92",    "D0 93",     // C0
    "D0 94",    "D0 95",    "D0 96",    "D0 97",     // C4
    "D0 98",    "D0 99",    "D0 9A",    "D0 9B",     // C8
    "D0 9C",    "D0 9D",    "D0 9E",    "D0 9F",     // CC
    "D0 A0",    "D0 A1",    "D0 A2",    "D0 A3",     // D0
    "D0 A4",    "D0 A5",    "D0 A6",    "D0 A7",     // D4
    "D0 A8",    "D0 A9",    "D0 AA",    "D0 AB",     // D8
    "D0 AC",    "D0 AD",    "D0 AE",    "D0 AF",     // DC
    "D0 B0",    "D0 B1",    "D0 B2",    "D0 B3",     // E0
    "D0 B4",    "D0 B5",    "D0 B6",    "D0 B7",     // E4
    "D0 B8",    "D0 B9",    "D0 BA",    "D0 BB",     // E8
    "D0 BC",    "D0 BD",    "D0 BE",    "D0 BF",     // EC
    "D1 80",    "D1 81",    "D1 82",    "D1 83",     // F0
    "D1 84",    "D1 85",    "D1 86",    "D1 87",     // F4
    "D1 88",    "D1 89",    "D1 8A",    "D1 8B",     // F8
    "D1 8C",    "D1 8D",    "D1 8E",    "D1 8F",     // FC
};

}  // namespace

// ---- Formatting ---------------------------------------------------------------

TEST(QvFormat, TextIsCutToSizeMinusTwo) {
    std::string out;
    EXPECT_EQ(qv_Format(out, 10, "%s", "abcdefghijkl"), "abcdefgh");
    EXPECT_EQ(qv_Format(out, 30, "%d-%s", 42, "x"), "42-x");
    EXPECT_EQ(qv_Format(out, 1, "%s", "abc"), "");
    EXPECT_EQ(qv_Format(out, 0, "%s", "abc"), "");

    char buf[8];
    std::memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(qv_FormatBuf(buf, 5, "%s", "abcdef"), buf);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(buf[5], 'Z') << "nothing written past size";
    qv_FormatBuf(buf, 2, "%s", "abc");
    EXPECT_STREQ(buf, "");
    buf[0] = 'Z';
    qv_FormatBuf(buf, 0, "%s", "abc");
    EXPECT_EQ(buf[0], 'Z');

    char eng[100];
    EXPECT_EQ(qv_FormatToString(out, eng, sizeof eng, "%s %05.1f", "T", 2.26), "T 002.3");
    EXPECT_STREQ(eng, "T 002.3");
}

TEST(QvFormat, ShortFormatCutsAt253AndEncodingErrorsGiveEmptyText) {
    std::string out;
    std::string long_text(300, 'x');
    EXPECT_EQ(qv_FormatShort(out, "%s", long_text.c_str()).size(), 253u);
    EXPECT_EQ(qv_FormatShort(out, "%s=%lld", "t", 1LL << 40), "t=1099511627776");
    // A wide character the C locale cannot write makes vsnprintf fail.
    out = "old";
    EXPECT_EQ(qv_Format(out, 50, "%ls", L"\u20ac"), "");
}

// ---- Numbers ----------------------------------------------------------------

TEST(QvNumbers, IntegersAsDecimalText) {
    EXPECT_EQ(qv_IntToString(INT_MIN), "-2147483648");
    EXPECT_EQ(qv_UIntToString(UINT_MAX), "4294967295");
    EXPECT_EQ(qv_Int64ToString(LLONG_MIN), "-9223372036854775808");
    EXPECT_EQ(qv_UInt64ToString(ULLONG_MAX), "18446744073709551615");
}

TEST(QvNumbers, StripZerosAndDoubleToString) {
    struct row {
        const char* in;
        const char* out;
    } rows[] = {
        {"2.500000", "2.5"}, {"3.000000", "3"},   {"100", "100"}, {"1,50", "1,5"},
        {"0.000", "0"},      {"-0.250", "-0.25"}, {"abc", "abc"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        std::string s = r.in;
        EXPECT_EQ(qv_StripZeros(s), r.out);
    }
    EXPECT_EQ(qv_DoubleToString(100.0), "100");
    EXPECT_EQ(qv_DoubleToString(-0.25), "-0.25");
    EXPECT_EQ(qv_DoubleToString(0.0), "0");
    EXPECT_EQ(qv_DoubleToString(1e20), "100000000000000000000");
    EXPECT_EQ(qv_DoubleToString(1.0000004), "1") << "%f keeps six decimals";
}

TEST(QvNumbers, DoubleToTextKeepsOnlyWhatMatters) {
    struct row {
        const char* name;
        double value;
        int keep;
        const char* text;
    } rows[] = {
        {"fraction kept whatever keep is", 2.5, 2, "2.5"},
        {"zero fraction, keep 2", 3.0, 2, "3.0"},
        {"zero fraction, keep 0", 3.0, 0, "3"},
        {"zero fraction, keep 1", 3.0, 1, "3."},
        {"digit 1 before the separator", 10.0, 2, "10.0"},
        {"negative", -1.0, 2, "-1.0"},
        {"ten decimals", 0.0000000001, 0, "0.0000000001"},
        {"below ten decimals", 0.00000000001, 2, "0.0"},
        {"long fraction", 123.456, 0, "123.456"},
        {"large value is not cut", 1e30, 0, "1000000000000000019884624838656"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(qv_DoubleToText(r.value, r.keep), r.text);
    }
}

// ---- Splitting and extracting -------------------------------------------------

TEST(QvSplit, AnyDelimiterAndSeparatorString) {
    std::list<std::string> out;
    qv_SplitAny(",a,,b,", out, ",");
    EXPECT_EQ(out, L({"a", "b"}));
    out.clear();
    qv_SplitAny(" a;b c ", out, " ;");
    EXPECT_EQ(out, L({"a", "b", "c"}));
    out.clear();
    qv_SplitAny(",,,", out, ",");
    EXPECT_TRUE(out.empty());

    struct row {
        const char* name;
        const char* text;
        const char* sep;
        bool keep;
        std::list<std::string> tokens;
    } rows[] = {
        {"keep empty", ",a,,b,", ",", true, L({"", "a", "", "b", ""})},
        {"drop empty", ",a,,b,", ",", false, L({"a", "b"})},
        {"no separator in text", "abc", ",", false, L({"abc"})},
        {"empty text", "", ",", false, L({})},
        {"empty text kept", "", ",", true, L({""})},
        {"two-character separator", "a::b:c::", "::", true, L({"a", "b:c", ""})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::list<std::string> got{"before"};
        qv_SplitStr(r.text, got, r.sep, r.keep);
        got.pop_front();
        EXPECT_EQ(got, r.tokens);
    }
}

TEST(QvSplit, NextTokenWalksAndStops) {
    std::string tok;
    int pos = 0;
    EXPECT_EQ(qv_NextToken(tok, "a;b", pos, ';', true), "a");
    EXPECT_EQ(pos, 2);
    EXPECT_EQ(qv_NextToken(tok, "a;b", pos, ';', true), "b");
    EXPECT_EQ(pos, 3);
    EXPECT_EQ(qv_NextToken(tok, "a;b", pos, ';', true), "");
    EXPECT_EQ(pos, 3);

    pos = 2;
    EXPECT_EQ(qv_NextToken(tok, "a;b", pos, ';', false), "") << "no delimiter and no to-end";
    EXPECT_EQ(pos, 2);
    pos = 0;
    EXPECT_EQ(qv_NextToken(tok, ";x", pos, ';', false), "");
    EXPECT_EQ(pos, 1);
    pos = -5;
    EXPECT_EQ(qv_NextToken(tok, "a;b", pos, ';', true), "");
    EXPECT_EQ(pos, -5);
}

TEST(QvSplit, ExtractBetweenAndCutBetween) {
    std::string out;
    int pos = 0;
    const std::string text = "x[a]y[bb]z[";
    qv_ExtractBetween(out, text, pos, "[", "]");
    EXPECT_EQ(out, "a");
    EXPECT_EQ(pos, 4);
    qv_ExtractBetween(out, text, pos, "[", "]");
    EXPECT_EQ(out, "bb");
    EXPECT_EQ(pos, 9);
    qv_ExtractBetween(out, text, pos, "[", "]");
    EXPECT_EQ(out, "") << "begin marker without end marker";
    EXPECT_EQ(pos, -1);
    pos = 0;
    qv_ExtractBetween(out, "abc", pos, "<", ">");
    EXPECT_EQ(pos, -1);

    // Block comments as the expression loader strips them; "/*/" is no comment.
    std::string src = "a/* one */b/*/ two */c/* open";
    pos = 0;
    qv_CutBetween(src, pos, "/*", "*/", false);
    EXPECT_EQ(src, "ab/*/ two */c/* open");
    EXPECT_EQ(pos, 1);
    qv_CutBetween(src, pos, "/*", "*/", false);
    EXPECT_EQ(src, "abc/* open");
    EXPECT_EQ(pos, 2);
    qv_CutBetween(src, pos, "/*", "*/", false);
    EXPECT_EQ(src, "abc/* open") << "an open comment stays without cut-to-end";
    EXPECT_EQ(pos, -1);
    pos = 0;
    qv_CutBetween(src, pos, "/*", "*/", true);
    EXPECT_EQ(src, "abc");
    EXPECT_EQ(pos, -1);
}

// ---- Trimming, case, replacing -------------------------------------------------

TEST(QvTrim, CharactersAndSets) {
    struct row {
        const char* name;
        std::string (*fn)(std::string);
        const char* in;
        const char* out;
    } rows[] = {
        {"left char", [](std::string s) { return qv_TrimLeftChar(s, '.'); }, "..a.b..", "a.b.."},
        {"right char", [](std::string s) { return qv_TrimRightChar(s, '.'); }, "..a.b..", "..a.b"},
        {"only the char", [](std::string s) { return qv_TrimLeftChar(s, '.'); }, "...", ""},
        {"only the char, right", [](std::string s) { return qv_TrimRightChar(s, '.'); }, "...", ""},
        {"left set", [](std::string s) { return qv_TrimLeftSet(s, " \t\r\n"); }, " \t\nab \n", "ab \n"},
        {"right set", [](std::string s) { return qv_TrimRightSet(s, " \t\r\n"); }, " ab \r\n\t", " ab"},
        {"empty set", [](std::string s) { return qv_TrimRightSet(s, ""); }, " ab ", " ab "},
        {"lower", [](std::string s) { return qv_ToLower(s); }, "AbC-1\xD0\x90", "abc-1\xD0\x90"},
        {"upper", [](std::string s) { return qv_ToUpper(s); }, "AbC-1", "ABC-1"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.fn(r.in), r.out);
    }
}

TEST(QvReplace, AllNextAndChars) {
    std::string s = "aaa";
    EXPECT_EQ(qv_ReplaceAll(s, "a", "aa"), "aaaaaa") << "the search goes on after the inserted text";
    s = "abcabc";
    EXPECT_EQ(qv_ReplaceAll(s, "", "x"), "abcabc");
    EXPECT_EQ(qv_ReplaceAll(s, "bc", ""), "aa");

    s = "%V:%V:%V";
    int pos = 1;
    qv_ReplaceNext(s, "%V", "123", pos);
    EXPECT_EQ(s, "%V:123:%V");
    EXPECT_EQ(pos, 6);
    qv_ReplaceNext(s, "%V", "7", pos);
    EXPECT_EQ(s, "%V:123:7");
    EXPECT_EQ(pos, 8);
    qv_ReplaceNext(s, "%V", "7", pos);
    EXPECT_EQ(pos, -1);
    pos = 0;
    qv_ReplaceNext(s, "", "7", pos);
    EXPECT_EQ(s, "%V:123:7");
    EXPECT_EQ(pos, -1) << "an empty pattern ends a replace loop";

    s = std::string("a\rb\r\n", 5) + '\0' + "c";
    qv_ReplaceChars(s, "\r", '\n');
    EXPECT_EQ(s, std::string("a\nb\n\n\0c", 7)) << "the NUL is no member of the set";
    qv_ReplaceChars(s, "", 'x');
    EXPECT_EQ(s, std::string("a\nb\n\n\0c", 7));
}

TEST(QvReplace, PairsFromStartPositionFirstOccurrenceOnly) {
    std::string s = "%a% %b% %a%";
    EXPECT_EQ(qv_ReplacePairs(s, 0, "%a%", "1", "%b%", "two", nullptr), 0);
    EXPECT_EQ(s, "1 two %a%");

    s = "%a%|%a%";
    EXPECT_EQ(qv_ReplacePairs(s, 3, "%a%", "x", nullptr), 0);
    EXPECT_EQ(s, "%a%|x") << "text before the start position is left alone";

    s = "%a% %b%";
    EXPECT_EQ(qv_ReplacePairs(s, 0, "%a%", "1", "%b%", nullptr), 1) << "name without value";
    EXPECT_EQ(s, "1 %b%");
    s = "%a%";
    EXPECT_EQ(qv_ReplacePairs(s, 0, "%a%", "%a%%a%", "%a%", "z", nullptr), 0);
    EXPECT_EQ(s, "z%a%") << "each search starts again at the start position";
}

TEST(QvReplace, EscapesAndCount) {
    EXPECT_EQ(qv_EscapePercent("100% of %d"), "100%% of %%d");
    EXPECT_EQ(qv_EscapeBackslash("C:\\tmp\\"), "C:\\\\tmp\\\\");

    struct row {
        const char* name;
        std::string in;
        std::string out;
    } rows[] = {
        {"backslash then n stays two characters", "a\\nb", "a\\\\nb"},
        {"line feed", "a\nb", "a\\nb"},
        {"every named escape", "\b\f\n\r\t\"\\", "\\b\\f\\n\\r\\t\\\"\\\\"},
        {"other control characters as \\u", std::string("\x01\x1f\0x", 4), "\\u0001\\u001f\\u0000x"},
        {"UTF-8 and DEL untouched", "\xD0\x90\x7F/", "\xD0\x90\x7F/"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string out = "previous";
        EXPECT_EQ(qv_JsonEscape(out, r.in), r.out);
    }

    EXPECT_EQ(qv_CountOccurrences("aaaa", "aa"), 2);
    EXPECT_EQ(qv_CountOccurrences("abcab", "ab"), 2);
    EXPECT_EQ(qv_CountOccurrences("abc", "x"), 0);
    EXPECT_EQ(qv_CountOccurrences("abc", ""), 0);
}

TEST(QvCStr, AssignCopiesWithNulAndFreeClears) {
    char* p = nullptr;
    EXPECT_STREQ(qv_CStrAssign(p, "hello world", 5), "hello");
    EXPECT_EQ(qv_CStrAssign(p, p + 1, 3), p) << "a copy from the old string itself";
    EXPECT_STREQ(p, "ell");
    EXPECT_EQ(qv_CStrAssign(p, "x", 0), nullptr);
    EXPECT_EQ(p, nullptr);
    qv_CStrAssign(p, "abc", 3);
    qv_CStrFree(p);
    EXPECT_EQ(p, nullptr);
    qv_CStrFree(p);
}

// ---- Encodings ------------------------------------------------------------------

TEST(QvCp1251, EveryHighByteAgreesWithIconvBothWays) {
    for (int b = 0x80; b <= 0xFF; ++b) {
        SCOPED_TRACE(b);
        const std::string one(1, static_cast<char>(b));
        const std::string utf8 = raw(cp1251_high_utf8[b - 0x80]);
        EXPECT_EQ(hex_of(to_utf8(one)), hex_of(utf8));
        if (b != 0x98) {
            EXPECT_EQ(hex_of(to_cp1251(utf8)), hex_of(one));
        }
    }
    for (int b = 1; b < 0x80; ++b) {
        const std::string one(1, static_cast<char>(b));
        EXPECT_EQ(to_utf8(one), one);
        EXPECT_EQ(to_cp1251(one), one);
    }
}

TEST(QvCp1251, TextsAgreeWithIconv) {
    // Expected bytes from iconv -c, which drops what has no counterpart.
    struct row {
        const char* name;
        const char* utf8;
        const char* cp1251;
    } to_cp[] = {
        {"ascii with tab, CR, LF", "48 65 6C 6C 6F 2C 20 31 32 33 09 0D 0A 7E",
         "48 65 6C 6C 6F 2C 20 31 32 33 09 0D 0A 7E"},
        {"Russian capitals",
         "D0 90 D0 91 D0 92 D0 93 D0 94 D0 95 D0 96 D0 97 D0 98 D0 99 D0 9A D0 9B D0 9C D0 9D D0 9E D0 9F "
         "D0 A0 D0 A1 D0 A2 D0 A3 D0 A4 D0 A5 D0 A6 D0 A7 D0 A8 D0 A9 D0 AA D0 AB D0 AC D0 AD D0 AE D0 AF",
         "C0 C1 C2 C3 C4 C5 C6 C7 C8 C9 CA CB CC CD CE CF D0 D1 D2 D3 D4 D5 D6 D7 D8 D9 DA DB DC DD DE DF"},
        {"Russian small letters",
         "D0 B0 D0 B1 D0 B2 D0 B3 D0 B4 D0 B5 D0 B6 D0 B7 D0 B8 D0 B9 D0 BA D0 BB D0 BC D0 BD D0 BE D0 BF "
         "D1 80 D1 81 D1 82 D1 83 D1 84 D1 85 D1 86 D1 87 D1 88 D1 89 D1 8A D1 8B D1 8C D1 8D D1 8E D1 8F",
         "E0 E1 E2 E3 E4 E5 E6 E7 E8 E9 EA EB EC ED EE EF F0 F1 F2 F3 F4 F5 F6 F7 F8 F9 FA FB FC FD FE FF"},
        {"Yo both cases", "D0 81 D1 91", "A8 B8"},
        {"Ukrainian, Belarusian, Serbian, Macedonian",
         "D2 90 D2 91 D0 84 D1 94 D0 86 D1 96 D0 87 D1 97 D0 8E D1 9E D0 82 D1 92 D0 83 D1 93 D0 89 D1 99 "
         "D0 8A D1 9A D0 8C D1 9C D0 8B D1 9B D0 8F D1 9F D0 88 D1 98 D0 85 D1 95",
         "A5 B4 AA BA B2 B3 AF BF A1 A2 80 90 81 83 8A 9A 8C 9C 8D 9D 8E 9E 8F 9F A3 BC BD BE"},
        {"three-byte punctuation",
         "E2 82 AC E2 80 9A E2 80 9E E2 80 A6 E2 80 A0 E2 80 A1 E2 80 B0 E2 80 B9 E2 80 BA E2 80 98 E2 80 99 "
         "E2 80 9C E2 80 9D E2 80 A2 E2 80 93 E2 80 94 E2 84 A2 E2 84 96",
         "88 82 84 85 86 87 89 8B 9B 91 92 93 94 95 96 97 99 B9"},
        {"two-byte Latin-1 signs",
         "C2 A0 C2 A4 C2 A6 C2 A7 C2 A9 C2 AB C2 AC C2 AD C2 AE C2 B0 C2 B1 C2 B5 C2 B6 C2 B7 C2 BB",
         "A0 A4 A6 A7 A9 AB AC AD AE B0 B1 B5 B6 B7 BB"},
        {"no counterpart: Latin, CJK, emoji, U+0400, U+0450, U+0460",
         "61 C3 A9 C3 BC 62 E4 B8 AD F0 9F 98 80 D0 80 D1 90 D1 A0 63", "61 62 63"},
        {"malformed: lone lead, lone continuation, cut sequence", "61 D0 62 80 63 E2 82 64", "61 62 63 64"},
        {"malformed: overlong, surrogate, above U+10FFFF", "61 C0 80 62 ED A0 80 63 F4 90 80 80 64",
         "61 62 63 64"},
        {"lead before ASCII is not a pair", "D0 41 C3", "41"},
        {"mixed", "D0 A2 3D 31 32 2E 35 20 C2 B0 43 2C 20 C2 AB 6F 6B C2 BB 20 E2 80 94 20 E2 84 96 33",
         "D2 3D 31 32 2E 35 20 B0 43 2C 20 AB 6F 6B BB 20 97 20 B9 33"},
    };
    for (const auto& r : to_cp) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(hex_of(to_cp1251(raw(r.utf8))), r.cp1251);
    }

    struct row2 {
        const char* name;
        const char* cp1251;
        const char* utf8;
    } to_u[] = {
        {"ASCII", "48 65 6C 6C 6F 09 0D 0A 7E", "48 65 6C 6C 6F 09 0D 0A 7E"},
        {"Privet", "CF F0 E8 E2 E5 F2", "D0 9F D1 80 D0 B8 D0 B2 D0 B5 D1 82"},
        {"unassigned 0x98 among letters", "C0 98 E0", "D0 90 D0 B0"},
        {"mixed", "D2 3D 31 32 2E 35 20 B0 43 2C 20 AB 6F 6B BB 20 97 20 B9 33 20 88",
         "D0 A2 3D 31 32 2E 35 20 C2 B0 43 2C 20 C2 AB 6F 6B C2 BB 20 E2 80 94 20 E2 84 96 33 20 E2 82 AC"},
    };
    for (const auto& r : to_u) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(hex_of(to_utf8(raw(r.cp1251))), r.utf8);
    }

    char out[4] = {'Z', 'Z', 'Z', 'Z'};
    EXPECT_EQ(qv_Utf8ToCp1251(nullptr, out), 0);
    EXPECT_EQ(out[0], 0);
}

TEST(QvCp1251, ToUtf8StaysInsideItsBufferAndNeverCutsACharacter) {
    struct row {
        const char* name;
        const char* cp1251;
        int size;
        const char* utf8;
    } rows[] = {
        {"budget size - 3", "61 62 63 64", 5, "61 62"},
        {"size 3 gives nothing", "61", 3, ""},
        {"two-byte letter may pass the budget", "C0 C1", 4, "D0 90"},
        {"three-byte sign may pass the budget", "88 88", 4, "E2 82 AC"},
        {"whole text when there is room", "C0 88", 8, "D0 90 E2 82 AC"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<char> buf(static_cast<size_t>(r.size) + 8, 'Z');
        std::string in = raw(r.cp1251);
        int n = qv_Cp1251ToUtf8(in.c_str(), buf.data(), r.size);
        EXPECT_EQ(hex_of(std::string(buf.data(), static_cast<size_t>(n))), r.utf8);
        EXPECT_EQ(buf[static_cast<size_t>(n)], 0);
        for (size_t i = static_cast<size_t>(r.size); i < buf.size(); ++i) EXPECT_EQ(buf[i], 'Z') << i;
    }
    char one = 'Z';
    EXPECT_EQ(qv_Cp1251ToUtf8("abc", &one, 0), 0);
    EXPECT_EQ(one, 'Z');
}

TEST(QvUtf8, CheckIsStrictAndAllowsOnlyTabLfCr) {
    // Validity from Python's strict UTF-8 decoder plus the control-byte rule.
    struct row {
        const char* hex;
        bool valid;
    } rows[] = {
        {"", true},
        {"70 6C 61 69 6E", true},
        {"09 0D 0A", true},
        {"7F", true},
        {"01", false},
        {"1B 5B 30 6D", false},
        {"D0 9F D1 80 D0 B8 D0 B2 D0 B5 D1 82", true},
        {"E2 82 AC F0 9D 84 9E", true},
        {"C0 80", false},
        {"C1 BF", false},
        {"E0 80 80", false},
        {"E0 9F BF", false},
        {"ED 9F BF", true},
        {"ED A0 80", false},
        {"ED BF BF", false},
        {"EE 80 80", true},
        {"F0 8F BF BF", false},
        {"F4 8F BF BF", true},
        {"F4 90 80 80", false},
        {"F5 80 80 80", false},
        {"FF", false},
        {"80", false},
        {"D0", false},
        {"E2 82", false},
        {"61 D0 62", false},
        {"C2 A0", true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.hex);
        std::string s = raw(r.hex);
        EXPECT_EQ(qv_Utf8Check(s.c_str()), r.valid);
        EXPECT_EQ(qv_IsUtf8(s), r.valid);
    }
    EXPECT_FALSE(qv_Utf8Check(nullptr));
    EXPECT_FALSE(qv_IsUtf8(std::string("ab\0cd", 5))) << "embedded NUL";
}

TEST(QvUtf8, LengthAndFindBadWalkByLeadBytes) {
    struct row {
        const char* name;
        const char* hex;
        int length;
        int bad_offset;  // where qv_Utf8FindBad points
    } rows[] = {
        {"empty", "", 0, 0},
        {"ASCII", "61 62 63", 3, 3},
        {"Cyrillic and euro", "D0 9F D1 80 E2 82 AC", 3, 7},
        {"four-byte", "F0 9D 84 9E 61", 2, 5},
        {"windows-1251 pair", "61 62 C0 C1 63 64", 5, 3},
        {"stray continuation", "61 80", -1, 2},
        {"byte that never leads", "F8 61", -1, 1},
        {"cut at the end", "61 E2 82", 2, 2},
        {"overlong is not looked for", "C0 80", 1, 2},
        {"surrogate is not looked for", "ED A0 80", 1, 3},
        {"continuation not examined by length", "D0 41", 1, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string s = raw(r.hex);
        EXPECT_EQ(qv_Utf8Length(s.c_str()), r.length);
        EXPECT_EQ(qv_Utf8FindBad(s.c_str()) - s.c_str(), r.bad_offset);
    }
    EXPECT_EQ(qv_Utf8Length(nullptr), -1);
    EXPECT_EQ(qv_Utf8FindBad(nullptr), nullptr);
}

TEST(QvUtf8, RepairReadsMalformedRunsAsWindows1251) {
    // Expected output from Python: decode('utf-8') with every rejected run
    // decoded as cp1251 instead.
    struct row {
        const char* name;
        const char* in;
        const char* out;
    } rows[] = {
        {"valid UTF-8 stays", "61 62 20 D0 9F D1 80 D0 B8 D0 B2 D0 B5 D1 82 20 E2 82 AC",
         "61 62 20 D0 9F D1 80 D0 B8 D0 B2 D0 B5 D1 82 20 E2 82 AC"},
        {"windows-1251 run between UTF-8", "61 62 C0 C1 63 64", "61 62 D0 90 D0 91 63 64"},
        {"windows-1251 only", "CF F0 E8 E2 E5 F2 2C 20 EC E8 F0",
         "D0 9F D1 80 D0 B8 D0 B2 D0 B5 D1 82 2C 20 D0 BC D0 B8 D1 80"},
        {"run at the end", "6F 6B 20 CF F0 E8", "6F 6B 20 D0 9F D1 80 D0 B8"},
        {"unassigned 0x98 vanishes", "61 98 62", "61 62"},
        {"overlong and surrogate read as windows-1251", "C0 80 20 ED A0 80",
         "D0 90 D0 82 20 D0 BD C2 A0 D0 82"},
        {"cut UTF-8 sequence at the end", "78 E2 82", "78 D0 B2 E2 80 9A"},
        {"good sequence right after a bad byte", "E2 E2 82 AC", "D0 B2 E2 82 AC"},
        {"many euro signs", "88 88 88 88 88 88 88 88 88 88",
         "E2 82 AC E2 82 AC E2 82 AC E2 82 AC E2 82 AC E2 82 AC E2 82 AC E2 82 AC E2 82 AC E2 82 AC"},
        {"control bytes are kept", "01 7F 1B", "01 7F 1B"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        std::string in = raw(r.in);
        std::string out = "pre:";
        qv_Utf8Repair(in.c_str(), out);
        EXPECT_EQ(hex_of(out), hex_of("pre:" + raw(r.out)));
        out.clear();
        qv_Utf8Repair(in, out);
        EXPECT_EQ(hex_of(out), r.out);
    }
    std::string out = "x";
    qv_Utf8Repair(static_cast<const char*>(nullptr), out);
    EXPECT_EQ(out, "x");
}

TEST(QvSerial, ParamsText) {
    EXPECT_EQ(qv_SerialParamsText(9600, 8, 0, 0), "9600 8N1");
    EXPECT_EQ(qv_SerialParamsText(19200, 7, 2, 2), "19200 7E2");
    EXPECT_EQ(qv_SerialParamsText(115200, 8, 1, 1), "115200 8O1.5");
    EXPECT_EQ(qv_SerialParamsText(2400, 8, 3, 0), "2400 8M1");
    EXPECT_EQ(qv_SerialParamsText(2400, 8, 4, 0), "2400 8S1");
    EXPECT_EQ(qv_SerialParamsText(9600, 8, 7, 3), "9600 8--");
    EXPECT_EQ(qv_SerialParamsText(9600, 8, -1, -1), "9600 8--");
}
