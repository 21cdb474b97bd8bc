// The catalogues shipped for the demonstration installation: every key that
// the sources look up is there, with the placeholders the code fills.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "muParser/muParserError.h"
#include "qv/qv_locstr.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/support/tm_test_support.h"

namespace {

namespace fs = std::filesystem;

const std::string loc_dir = std::string(TM_SOURCE_DIR) + "/demo/html/loc/";

// Key -> the placeholders that the code fills in its text ("%x%" or "$X$"),
// or just unknown.
typedef std::map<std::string, std::set<std::string>> t_keys;
const std::string unknown = "?";

// Every .cpp and .h of the program's folders, by path.
std::map<std::string, std::string> program_sources() {
    static const std::set<std::string> skipped = {"tests", "build", "demo", "scripts", "cmake", "bench"};
    std::map<std::string, std::string> out;
    for (const fs::directory_entry& dir : fs::directory_iterator(TM_SOURCE_DIR)) {
        const std::string name = dir.path().filename().string();
        if (!dir.is_directory() || name.empty() || name[0] == '.' || skipped.count(name)) continue;
        for (const fs::directory_entry& f : fs::recursive_directory_iterator(dir.path())) {
            const std::string ext = f.path().extension().string();
            if (f.is_regular_file() && (ext == ".cpp" || ext == ".h"))
                out[f.path().string()] = tm_test::read_file(f.path().string());
        }
    }
    return out;
}

std::set<std::string> placeholders(const std::string& text) {
    static const std::regex marks(R"re((%[A-Za-z0-9_]+%|\$[A-Z]+\$))re");
    std::set<std::string> out;
    for (std::sregex_iterator it(text.begin(), text.end(), marks), end; it != end; ++it) out.insert((*it)[1]);
    return out;
}

// The text of adjacent string literals as written (escapes kept).
std::string literals(const std::string& code) {
    static const std::regex literal(R"re("((?:[^"\\]|\\.)*)")re");
    std::string out;
    for (std::sregex_iterator it(code.begin(), code.end(), literal), end; it != end; ++it) out += (*it)[1];
    return out;
}

// Calls f with the match of call at every place where one of the functions
// is called (the regular expression starts at the name). Only a short piece
// of text after each name is matched, which keeps the scan fast.
template <class F>
void for_each_call(const std::string& code, std::initializer_list<const char*> functions,
                   const std::regex& call, F f) {
    for (const char* function : functions) {
        const std::string name = std::string(function) + "(";
        for (size_t at = code.find(name); at != std::string::npos; at = code.find(name, at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(code[at - 1])) || code[at - 1] == '_'))
                continue;
            const std::string piece = code.substr(at, 800);
            std::smatch m;
            if (std::regex_search(piece, m, call, std::regex_constants::match_continuous)) f(m);
        }
    }
}

// Message table keys: the calls of qv_locmsg that name a literal key, with
// the placeholders of their built-in default.
t_keys message_table_keys(const std::map<std::string, std::string>& sources) {
    static const std::regex call(
        R"re([a-z_]+\(\s*(?:[A-Za-z_][A-Za-z_0-9.]*\s*,\s*)*"([^"]+)"\s*,\s*((?:"(?:[^"\\]|\\.)*"\s*)+))re");
    t_keys keys;
    for (const auto& source : sources) {
        for_each_call(source.second,
                      {"text", "format", "text_prefixed", "format_prefixed", "append_format",
                       "append_format_prefixed", "append_text", "path_error", "two_path_error"},
                      call, [&](const std::smatch& m) { keys[m[1]] = placeholders(literals(m[2])); });
    }
    return keys;
}

// Server catalogue keys: the lookups with a literal key, the check texts with
// the placeholders their call fills, the configuration-check keys handed on
// as literals, and the expression parser's error keys.
t_keys server_keys(const std::map<std::string, std::string>& sources, const t_keys& table) {
    static const std::regex lookup(R"re([a-z_]+\((?:[^,;()]*,)?\s*"([^"]+)"\s*\))re");
    static const std::regex check(R"re(([a-z_]+)\(\s*"([^"]+)"([^;]*))re");
    static const std::regex check_literal(R"re("(refCheck[A-Za-z]+)")re");
    t_keys keys;
    std::set<std::string> handed_on;
    for (const auto& source : sources) {
        const std::string& code = source.second;
        for_each_call(code, {"tm_catalog_text", "catalog"}, lookup,
                      [&](const std::smatch& m) { keys[m[1]]; });
        for_each_call(code, {"tm_check_text", "param_text"}, check, [&](const std::smatch& m) {
            std::set<std::string>& filled = keys[m[2]];
            for (const std::string& p : placeholders(literals(m[3]))) filled.insert(p);
            if (m[1] == "param_text") filled.insert({"%xml_par%", "%xml_par_nm%"});
        });
        if (source.first.size() < 4 || source.first.compare(source.first.size() - 4, 4, ".cpp") != 0)
            continue;
        for (size_t at = code.find("\"refCheck"); at != std::string::npos;
             at = code.find("\"refCheck", at + 1)) {
            const std::string piece = code.substr(at, 80);
            std::smatch m;
            if (std::regex_search(piece, m, check_literal, std::regex_constants::match_continuous) &&
                !table.count(m[1]))
                handed_on.insert(m[1]);
        }
    }
    // A key handed on to the lookup: what its text must hold is not known here.
    for (const std::string& key : handed_on) {
        if (!keys.count(key)) keys[key] = {unknown};
    }
    for (int code = 0; code < mu::ecCOUNT; ++code)
        keys[mu::ParserError::Key(code)] = placeholders(mu::ParserError::DefaultText(code));
    return keys;
}

class ShippedCatalogue : public ::testing::Test {
protected:
    void SetUp() override {
        sources_ = program_sources();
        ASSERT_FALSE(sources_.empty());
        table_keys_ = message_table_keys(sources_);
        server_keys_ = server_keys(sources_, table_keys_);
    }
    // Empties both process-wide catalogues again.
    void TearDown() override { tm_test_catalog reset("", "{}"); }

    std::map<std::string, std::string> sources_;
    t_keys table_keys_;
    t_keys server_keys_;
};

TEST_F(ShippedCatalogue, TheScanFindsTheKnownLookups) {
    // A scan that finds nothing would pass everything below.
    for (const char* key : {".tmServer", "SvrErrStartConf", "ThErrEnd", "refCheckTuON", "refCheckSigUse",
                            "queTmCorDetect", "ecUNEXPECTED_EOF"})
        EXPECT_TRUE(server_keys_.count(key)) << key;
    for (const char* key : {"queConfLoad", "queXmlVer", "DbReset", "queTimeSyncReboot", ".FileRenameErr"})
        EXPECT_TRUE(table_keys_.count(key)) << key;
    EXPECT_EQ(server_keys_.at("refCheckTsNR"), (std::set<std::string>{"%sig_var%"}));
    EXPECT_EQ(server_keys_.at("refCheckParInt"),
              (std::set<std::string>{"%xml_par%", "%xml_par_nm%", "%min_vl%", "%max_vl%"}));
    EXPECT_EQ(table_keys_.at("queXmlVer"), (std::set<std::string>{"%conf_xml%", "%ver_xml%", "%ver%"}));
}

TEST_F(ShippedCatalogue, LocaleFileNamesRussian) {
    EXPECT_EQ(qvCODE::qv_ReadLocale(loc_dir + "curloc"), "RU");
}

TEST_F(ShippedCatalogue, EveryServerKeyIsThereWithItsPlaceholders) {
    qvCODE::qv_locstr& catalogue = qvCODE::qv_LocStr();
    ASSERT_TRUE(catalogue.load("RU", loc_dir + "svr_RU.cfg"));
    EXPECT_EQ(catalogue.lang(), "RU");
    for (const auto& key : server_keys_) {
        SCOPED_TRACE(key.first);
        const std::string& text = tm_catalog_text(catalogue, key.first.c_str());
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find(" not UTF-8"), std::string::npos);
        // Each placeholder the code fills shows, and none that it leaves.
        if (!key.second.count(unknown)) {
            EXPECT_EQ(placeholders(text), key.second);
        }
    }
}

TEST_F(ShippedCatalogue, EveryMessageTableKeyIsThereWithItsPlaceholders) {
    qvCODE::qv_locmsg& table = qvCODE::qv_LocMsg();
    std::string errors;
    ASSERT_TRUE(table.load_json("RU", loc_dir + "svr_RU.json", errors)) << errors;
    EXPECT_EQ(errors, "");
    for (const auto& key : table_keys_) {
        SCOPED_TRACE(key.first);
        const std::string text = table.text(key.first.c_str(), nullptr);
        EXPECT_NE(text.compare(0, 1, "<"), 0) << "missing: " << text;
        EXPECT_EQ(placeholders(text), key.second);
    }
}

}  // namespace
