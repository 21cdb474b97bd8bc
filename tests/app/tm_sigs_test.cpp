/*
 * Checks the signal side of a configuration: signal records and program-made signals by
 * themselves, then signals, scopes, sections and signal classes loaded from small XML documents.
 * Helpers wrap a fragment into a document, a conf_builder runs it and returns the error text,
 * empty on success, and the test then looks up the resulting signals or classes in the core. Table
 * rows that load documents use a builder each, so that nothing carries over. Loading goes in
 * passes, which lets a signal refer to a class that stands later in the document.
 */
#include "app/tm_sigs.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <memory>
#include <string>

#include "app/tm_auto_name.h"
#include "app/tm_ref.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"

namespace {

// One key=text entry per line, with the parts between percent signs filled in by the failing
// check: gr="5" turns refCheckParInt into "gr от 0 до 4".
const char* const server_catalog =
    "refCheckParent=Нет родителя\n"
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
    "refCheckParIf=Нужен %xml_par%\n";

// This text is supplied as JSON, apart from the key=text entries above. Its %parent_type% becomes
// 'sigClass' when a level stands outside a class.
const char* const message_table = R"({"refCheckParentTp": "Родитель должен быть '%parent_type%'"})";

// A document with the given objects inside one signal section.
std::string in_sigs(const std::string& body, const std::string& after = "") {
    // calct is included because a signal section without it is refused. The text in after follows
    // the closed section, for classes and scopes that stand beside it.
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + body + "</ref>" + after + "</REFs>";
}

class TmSigs : public ::testing::Test {
protected:
    // Declared before conf, so it is built first and destroyed last, and messages are available
    // for as long as the builder exists.
    tm_test_catalog catalog{server_catalog, message_table};
    tm_test::conf_builder conf;
};

// ---- The record ----

TEST(TmSig, NewRecordAndExpressionText) {
    tm_sig s;
    // The three samples start alike: zero, flagged aBAD and aINIT, and stamped with the program
    // start. The flags keep a signal that nobody has written yet from passing for a measured 0.
    for (const muDS* v : {&s.value, &s.input, &s.published}) {
        EXPECT_EQ(v->value, 0.0);
        EXPECT_EQ(v->flags, aBAD | aINIT);
        EXPECT_EQ(v->time, tm_program_start_ms());
    }
    EXPECT_EQ(s.title(), "");
    EXPECT_EQ(s.caption(), "");
    EXPECT_EQ(s.reserve_name(), nullptr);
    EXPECT_FALSE(s.has_option(~0u));
    EXPECT_EQ(s.unit(), nullptr);
    EXPECT_EQ(s.as_sig_range(), nullptr);

    // The old content shows that the text is replaced and not appended to, even when there are no
    // statements.
    std::string text = "stale";
    s.expression_text(text);
    EXPECT_EQ(text, "");
    // Joining puts ";" between the statements and none after the last one.
    s.statements.reset(new std::list<std::string>{"a+b", "c*2"});
    s.expression_text(text);
    EXPECT_EQ(text, "a+b;c*2");
}

TEST(TmSig, ChangeTestFollowsKindAndPrecision) {
    tm_sig s;
    s.kind = tm_sig_kind_ti;
    s.precision = 1;
    const muDS a{20.04, 0, 1};
    // Both values are 20.0 at one decimal, while 20.06 becomes 20.1. The second pair lies closer
    // together (0.02 against 0.03) and still counts as a change, so the rounded values are
    // compared and not their distance. The differing times play no part.
    EXPECT_FALSE(s.value_changed(a, muDS{20.01, 0, 2}));
    EXPECT_TRUE(s.value_changed(a, muDS{20.06, 0, 2}));
    s.kind = tm_sig_kind_ts;
    s.precision = 0;
    // Rounding would give 1 and 2 here, so a status value is not compared by rounding.
    EXPECT_FALSE(s.value_changed(muDS{1.2, 0, 1}, muDS{1.9, 0, 2}));
}

TEST(TmSig, ProgramMadeSignals) {
    const std::string unit = "кВ";
    // The factory returns a bare pointer, and the caller takes ownership of the new signal.
    std::unique_ptr<tm_auto_sig> simple(tm_auto_sig::tm_auto_sig_simple("_CPU", "Загрузка", 1, &unit));
    EXPECT_EQ(simple->name, "_CPU");
    EXPECT_EQ(simple->kind, 1);
    EXPECT_EQ(simple->title(), "Загрузка");
    EXPECT_EQ(simple->caption(), "Загрузка");
    // Compared by address: the signal keeps the pointer it was given, so the unit string has to
    // outlive it.
    EXPECT_EQ(simple->unit(), &unit);
    EXPECT_EQ(simple->statements, nullptr);
    EXPECT_EQ(simple->archive_id, nullptr);
    EXPECT_EQ(simple->used, 0);

    tm_sig_class cls;
    // The statement is taken as it stands, ";" included.
    tm_auto_sig state("_maxs_x", "max", 0, "_maxv_x <x; 1", true, 3, &cls);
    ASSERT_NE(state.statements, nullptr);
    // The same text in an exp element would be split at the ";" into two statements, so a
    // program-made signal has to pass exactly one statement.
    EXPECT_EQ(*state.statements, (std::list<std::string>{"_maxv_x <x; 1"}));
    ASSERT_NE(state.archive_id, nullptr);
    // The true argument creates archive_id, and simple above has none. Code should test the
    // pointer for null, not the text behind it.
    EXPECT_EQ(*state.archive_id, "");
    EXPECT_EQ(state.group, 3);
    EXPECT_EQ(state.sig_class, &cls);
    EXPECT_EQ(state.unit(), nullptr);

    tm_auto_sig source("x", "X", 2, nullptr, &unit, true);
    // The range signal takes its kind and unit from the source and gets an archive_id only if the
    // source has one, as plain below shows. It also keeps a pointer to the source, which must
    // therefore live at least as long.
    tm_auto_sig_range range("_maxv_x", "max X", &source, 0);
    EXPECT_EQ(range.kind, 2);
    EXPECT_EQ(range.unit(), &unit);
    EXPECT_NE(range.archive_id, nullptr);
    EXPECT_EQ(range.statements, nullptr);
    EXPECT_EQ(range.source, &source);
    EXPECT_EQ(range.as_sig_range(), &range);
    tm_auto_sig plain("y", "Y", 1, nullptr, nullptr, false);
    EXPECT_EQ(tm_auto_sig_range("_minv_y", "min Y", &plain, 5).archive_id, nullptr);
}

TEST(TmSig, UnitsAreInternedInTheSectionLoadedLast) {
    const std::string* first;
    {
        // Loading is what makes this section the one that receives units, so load() has to come
        // before the first tm_intern_unit().
        tm_struct section(nullptr);
        qvCODE::qv_xml_elem e;
        e.tag = "ref";
        section.load(&e);
        first = tm_intern_unit("А");
        // Equal texts give the same pointer, so units can be compared by address. Two different
        // texts therefore leave two entries in the section.
        EXPECT_EQ(tm_intern_unit("А"), first);
        EXPECT_NE(tm_intern_unit("В"), first);
        EXPECT_EQ(section.units.size(), 2u);
    }
    // The section is gone: interning must not write into its set.
    const std::string* later = tm_intern_unit("А");
    EXPECT_EQ(*later, "А");
    EXPECT_EQ(tm_intern_unit("А"), later);
}

TEST(TmSig, GeneratedNamesRestartAfterAReset) {
    // The counter is shared by the whole program, so it is reset first to make the result
    // independent of what ran earlier.
    tm_reset_auto_name();
    EXPECT_EQ(tm_next_auto_name(), "_1");
    EXPECT_EQ(tm_next_auto_name(), "_2");
    tm_reset_auto_name();
    EXPECT_EQ(tm_next_auto_name(), "_1");
}

// ---- Names ----

TEST_F(TmSigs, IdentifierRule) {
    // The underscore is refused in var because it joins the names of nested scopes, as in
    // "st_bay_u1". A colon is allowed inside a name but not at either end, even when another colon
    // stands inside. A missing name is fatal; a malformed one is not.
    struct row {
        const char* var;
        const char* error;  // "" accepted
        bool fatal;
    } rows[] = {
        {"u1", "", false},
        {"a:b", "", false},
        {"u_1", "Недопустимый символ _ в идентификаторе 'u_1' : 'sig' (SIGS / (u_1)sig)", false},
        {":u",
         "Символ ':' в идентификаторе ':u' не должен быть первым или последним : 'sig' (SIGS / (:u)sig)",
         false},
        {"u:",
         "Символ ':' в идентификаторе 'u:' не должен быть первым или последним : 'sig' (SIGS / (u:)sig)",
         false},
        {"a:b:",
         "Символ ':' в идентификаторе 'a:b:' не должен быть первым или последним : 'sig' (SIGS / (a:b:)sig)",
         false},
        {"", "Нужен var : 'sig' (SIGS / ()sig)", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.var);
        tm_test::conf_builder c;
        bool fatal = false;
        EXPECT_EQ(c.run(in_sigs(std::string("<ref tp=\"sig\" a=\"1\" var=\"") + r.var + "\"/>"), &fatal),
                  r.error);
        EXPECT_EQ(fatal, r.fatal);
        // An accepted name must also lead to a signal, so an empty error text alone does not pass
        // the row.
        if (!*r.error) {
            EXPECT_NE(c.sig(r.var), nullptr);
        }
    }
}

// A scope with var adds its prefix to the names below it, while a folder adds none and appears
// only in the title. The signal with a="0" is left out before its name is checked, otherwise
// "off_" would be refused for its underscore.
TEST_F(TmSigs, NestedScopesPrefixTheName) {
    ASSERT_EQ(conf.run(in_sigs("<ref tp=\"vol\" a=\"1\" var=\"st\" varvols=\"x\">"
                               "<ref tp=\"folder\" a=\"1\"><ref tp=\"vol\" a=\"1\" var=\"bay\">"
                               "<ref tp=\"sig\" a=\"1\" var=\"u1\" nm=\"U\"/></ref></ref>"
                               "<ref tp=\"sig\" a=\"1\" var=\"f\"/></ref>"
                               "<ref tp=\"sig\" a=\"1\" var=\"top\"/>"
                               "<ref tp=\"sig\" a=\"0\" var=\"off_\"/>")),
              "");
    tm_sig* u1 = conf.sig("st_bay_u1");
    ASSERT_NE(u1, nullptr);
    // The title is the path from the section down, with the full prefixed name in brackets at each
    // level that has one. The caption is just the signal's own nm.
    EXPECT_EQ(u1->title(), "SIGS / (st)vol / folder / (st_bay)vol / (st_bay_u1)U");
    EXPECT_EQ(u1->caption(), "U");
    EXPECT_NE(conf.sig("st_f"), nullptr);
    EXPECT_NE(conf.sig("top"), nullptr);
    EXPECT_EQ(conf.core.signals.size(), 4u);  // _TUTS and three
    for (tm_ref* r : conf.core.objects) {
        if (tm_vol* v = r->as_vol()) {
            if (v->var == "st") {
                EXPECT_EQ(tm_str_or_empty(v->varvols.get()), "x");
            }
        }
    }
}

TEST_F(TmSigs, RelativeCaptions) {
    struct row {
        const char* name;
        const char* doc;
        const char* caption;  // of the signal "s"
        const char* error;
    } rows[] = {
        {"parent named",
         "<ref tp=\"vol\" a=\"1\" var=\"v\" nm=\"Line 1\"><ref tp=\"sig\" a=\"1\" var=\"s\" "
         "nm=\".feeder\"/></ref>",
         "Line 1feeder", ""},
        {"parent unnamed",
         "<ref tp=\"vol\" a=\"1\" var=\"v\"><ref tp=\"sig\" a=\"1\" var=\"s\" nm=\".feeder\"/></ref>",
         "feeder", ""},
        {"dot alone", "<ref tp=\"vol\" a=\"1\" var=\"v\"><ref tp=\"sig\" a=\"1\" var=\"s\" nm=\".\"/></ref>",
         "", ""},
        {"not relative",
         "<ref tp=\"vol\" a=\"1\" var=\"v\" nm=\"L\"><ref tp=\"sig\" a=\"1\" var=\"s\" nm=\"a.b\"/></ref>",
         "a.b", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        ASSERT_EQ(c.run(in_sigs(r.doc)), r.error);
        tm_sig* s = c.sig("v_s");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->caption(), r.caption);
    }
    // A relative name needs a parent to take the name from.
    tm_vol top(nullptr);
    top.name.reset(new std::string(".x"));
    bool fatal = false;
    try {
        top.check(1, &conf.core);
        // Reached only if check() returns normally. fatal then stays false as well, so the last
        // expectation fails too.
        ADD_FAILURE() << "no error";
    } catch (const qv_exception_ref_init& e) {
        EXPECT_EQ(std::string(e.what()), "Нет родителя : 'vol' (().x)");
        fatal = e.fatal;
    }
    EXPECT_TRUE(fatal);
}

// ---- Expressions ----

TEST(TmSigExpression, StatementsWithoutComments) {
    // Comments are removed before splitting, so the ";" in "// c; d" separates nothing. Empty
    // statements are dropped and outer blanks trimmed. Inside a statement CR and LF become one
    // space each, giving "x  +" with two spaces, while a tab stays. A block comment leaves the
    // blanks on both sides of it, and one that is never closed is kept as text.
    struct row {
        const char* name;
        const char* text;
        std::list<std::string> statements;
    } rows[] = {
        {"mixed", "a+b;// first\r\nc*2; /* block\n more */ d", {"a+b", "c*2", "d"}},
        {"comments only", "  // nothing\n /* here */ ;; ", {}},
        {"unclosed block stays", "a; /* b", {"a", "/* b"}},
        {"line comment to the end", "a; b // c; d", {"a", "b"}},
        {"line breaks and tabs inside", "x\r\n+\ty;\t\n", {"x  +\ty"}},
        {"comment start inside a block comment", "a /* // */ + b", {"a  + b"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::list<std::string> out;
        tm_split_statements(r.text, out);
        EXPECT_EQ(out, r.statements);
    }
}

TEST_F(TmSigs, ExpressionFromTheExpChild) {
    // The line breaks are written as character references because an XML parser normalises literal
    // ones, and the carriage return would be lost.
    ASSERT_EQ(
        conf.run(in_sigs("<ref tp=\"sig\" a=\"1\" var=\"a\"><exp>a1+b;// c&#13;&#10;c*2</exp></ref>"
                         "<ref tp=\"sig\" a=\"1\" var=\"n\"><exp> // only &#13;/* comments */ </exp></ref>"
                         "<ref tp=\"sig\" a=\"1\" var=\"t\"><other>x+1</other></ref>")),
        "");
    ASSERT_NE(conf.sig("a")->statements, nullptr);
    EXPECT_EQ(*conf.sig("a")->statements, (std::list<std::string>{"a1+b", "c*2"}));
    // An expression made of comments alone leaves a null pointer and not an empty list, so code
    // may take a non-null list to hold a statement. Text in a child other than exp is ignored.
    EXPECT_EQ(conf.sig("n")->statements, nullptr);
    EXPECT_EQ(conf.sig("t")->statements, nullptr);
}

// ---- Attributes of "sig" ----

TEST_F(TmSigs, SignalAttributes) {
    ASSERT_EQ(conf.run(in_sigs(
                  "<ref tp=\"sig\" a=\"1\" var=\"m\" sigtp=\"2\" sigpr=\"3\" old=\"60\" lim=\"1\" gr=\"4\" "
                  "db=\"1\" un=\"кВ\" res=\"r\" vlmem=\"1\" sigcmd=\"1\"/>"
                  "<ref tp=\"sig\" a=\"1\" var=\"i\" sigtp=\"1\" sigpr=\"3\" msrc=\"1\" un=\"кВ\"/>"
                  "<ref tp=\"sig\" a=\"1\" var=\"s\" lim=\"1\"/>")),
              "");
    tm_sig* m = conf.sig("m");
    EXPECT_EQ(m->kind, 2);
    EXPECT_EQ(m->precision, 3);
    // Given in seconds and stored in nanoseconds: 60 becomes 60000000000, which needs a 64-bit
    // type.
    EXPECT_EQ(m->old_timeout_ns, 60000000000LL);
    ASSERT_NE(m->limits, nullptr);
    // lim only creates the limits; until values arrive they are all 0.
    for (double l : *m->limits) EXPECT_EQ(l, 0.0);
    EXPECT_EQ(m->group, 4);
    ASSERT_NE(m->archive_id, nullptr);
    EXPECT_EQ(*m->unit(), "кВ");
    ASSERT_NE(m->reserve_name(), nullptr);
    EXPECT_EQ(*m->reserve_name(), "r");
    EXPECT_TRUE(m->has_option(tm_sig_opt_vlmem));
    EXPECT_FALSE(m->has_option(tm_sig_opt_msrc));
    EXPECT_EQ(m->command, 1);

    tm_sig* i = conf.sig("i");
    // sigpr applies to kind 2 alone. This signal has kind 1, so the 3 is ignored and the precision
    // stays 0.
    EXPECT_EQ(i->precision, 0);
    EXPECT_TRUE(i->has_option(tm_sig_opt_msrc));
    // Both signals name the same unit and share one interned string, so the pointers are equal.
    EXPECT_EQ(i->unit(), m->unit());
    EXPECT_EQ(i->reserve_name(), nullptr);
    EXPECT_EQ(i->archive_id, nullptr);
    EXPECT_EQ(i->old_timeout_ns, 0);
    // Status signals have no limits.
    EXPECT_EQ(conf.sig("s")->limits, nullptr);

    // set_option returns the option word after the change: the bit is present in the result when
    // set and absent when cleared.
    EXPECT_EQ(i->set_option(true, tm_sig_opt_reads_command) & tm_sig_opt_reads_command,
              tm_sig_opt_reads_command);
    EXPECT_TRUE(i->has_option(tm_sig_opt_reads_command));
    EXPECT_EQ(i->set_option(false, tm_sig_opt_reads_command) & tm_sig_opt_reads_command, 0u);
}

TEST_F(TmSigs, SignalAttributeRanges) {
    // 265, 256 and 260 would be 9, 0 and 4 if cut to a byte, all of them allowed values. The rows
    // therefore require the range check to come before any narrowing. The last row takes the upper
    // limits of old and sigpr, which still pass.
    struct row {
        const char* attrs;
        const char* error;
    } rows[] = {
        {"sigtp=\"2\" sigpr=\"0\"", "sigpr от 1 до 9"},
        {"sigtp=\"2\" sigpr=\"10\"", "sigpr от 1 до 9"},
        {"sigtp=\"2\" sigpr=\"265\"", "sigpr от 1 до 9"},
        {"sigtp=\"3\"", "sigtp от 0 до 2"},
        {"sigtp=\"256\"", "sigtp от 0 до 2"},
        {"sigtp=\"-1\"", "sigtp от 0 до 2"},
        {"old=\"86401\"", "old от 0 до 86400"},
        {"old=\"-1\"", "old от 0 до 86400"},
        {"gr=\"5\"", "gr от 0 до 4"},
        {"gr=\"260\"", "gr от 0 до 4"},
        {"old=\"86400\" gr=\"0\" sigtp=\"2\" sigpr=\"9\"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.attrs);
        tm_test::conf_builder c;
        const std::string error =
            c.run(in_sigs(std::string("<ref tp=\"sig\" a=\"1\" var=\"x\" ") + r.attrs + "/>"));
        if (*r.error) {
            EXPECT_EQ(error, std::string(r.error) + " : 'sig' (SIGS / (x)sig)");
        } else {
            EXPECT_EQ(error, "");
        }
    }
}

TEST(TmRefSig, RenamedSignalNeedsARestart) {
    tm_ref_sig s(nullptr);
    tm_vol v(nullptr);
    // The first map is the running configuration and the second the new one. A name missing on
    // both sides counts as unchanged. The extra x in the first row does not affect the result,
    // because this call looks at nothing but the name.
    struct row {
        const char* name;
        std::map<std::string, std::string> current, fresh;
        bool sig_live;
    } rows[] = {
        {"same name", {{"nm", "A"}, {"x", "1"}}, {{"nm", "A"}}, true},
        {"both without", {{"x", "1"}}, {}, true},
        {"renamed", {{"nm", "A"}}, {{"nm", "B"}}, false},
        {"name added", {}, {{"nm", "B"}}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto current = r.current;
        auto fresh = r.fresh;
        EXPECT_EQ(s.strip_live_attrs(current, fresh), r.sig_live);
        // If the name is unchanged, nm is taken out of the current attributes. If it differs, nm
        // stays there, so the difference remains visible to the caller.
        EXPECT_EQ(current.count("nm"), r.sig_live ? 0u : r.current.count("nm"));
        current = r.current;
        // A scope accepts any change of nm as live and strips it in all rows, including those
        // where the signal refuses.
        EXPECT_TRUE(v.strip_live_attrs(current, fresh));
        EXPECT_EQ(current.count("nm"), 0u);
    }
}

// ---- Signal section ----

TEST_F(TmSigs, SectionAttributes) {
    // Cleared first, so that the 500 below must come from loading: 0.5 seconds stored as
    // milliseconds.
    conf.core.calc_period = 0;
    ASSERT_EQ(conf.run("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.5\"/></REFs>"), "");
    EXPECT_EQ(conf.core.calc_period, 500);
    // Without tbaddev the value is 300. An explicit 0 is kept as 0, as the last row below shows.
    EXPECT_EQ(conf.core.bad_restart_s, 300);

    // A missing calct gives the same message as one out of range. 0.0005 seconds is half a
    // millisecond and does not make a whole one, so it is refused too. 259 would be 3 in a byte
    // and must be rejected before narrowing.
    struct row {
        const char* attrs;
        const char* error;
    } rows[] = {
        {"", "calct от 0 до 10000"},
        {"calct=\"0.0005\"", "calct от 0 до 10000"},
        {"calct=\"10001\"", "calct от 0 до 10000"},
        {"calct=\"1\" tbaddev=\"100001\"", "tbaddev от 0 до 100000"},
        {"calct=\"1\" logrnm=\"4\"", "logrnm от 0 до 3"},
        {"calct=\"1\" logrnm=\"259\"", "logrnm от 0 до 3"},
        {"calct=\"10000\" tbaddev=\"0\" logrnm=\"3\"", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.attrs);
        tm_test::conf_builder c;
        const std::string error =
            c.run(std::string("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" ") + r.attrs + "/></REFs>");
        EXPECT_EQ(error, *r.error ? std::string(r.error) + " : 'SIGS' (SIGS)" : "");
        if (!*r.error) {
            EXPECT_EQ(c.core.bad_restart_s, 0);
        }
    }
}

// ---- Signal classes ----

const char* const class_texts = " cltp=\"Выключатель\" cltxt0=\"откл\" cltxt1=\"вкл\"";

std::string sig_class(const std::string& name, const std::string& body = "",
                      const char* texts = class_texts) {
    // texts is pasted directly after the name, so it has to begin with a space. Passing another
    // string in its place is how a test leaves out one of the required attributes.
    return "<ref tp=\"sigClass\" a=\"1\" clnm=\"" + name + "\"" + texts + ">" + body + "</ref>";
}

TEST_F(TmSigs, ClassNameRule) {
    // An underscore or a digit is refused as the first character only, since "a_b" and "Q1" pass.
    // In "a b!" the message names "!", which shows that a blank inside the name is accepted.
    struct row {
        const char* name;
        const char* bad;  // "" accepted
    } rows[] = {
        {"_max", "_"},  {"1a", "1"}, {"a-b", "-"}, {"a b!", "!"}, {"x@", "@"}, {"a/b", "/"},
        {"a\\b", "\\"}, {"q=", "="}, {"a;b", ";"}, {"a_b", ""},   {"Q1", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        const std::string error = c.run("<REFs ver=\"5\">" + sig_class(r.name) + "</REFs>");
        if (*r.bad) {
            EXPECT_EQ(error, std::string("sigClass недопустимый символ '") + r.bad + "' в имени '" + r.name +
                                 "' : 'sigClass' (" + r.name + " - sigClass)");
        } else {
            EXPECT_EQ(error, "");
            ASSERT_NE(c.core.find_signal_class(r.name), nullptr);
            EXPECT_EQ(c.core.find_signal_class(r.name)->name(), r.name);
        }
    }
}

TEST_F(TmSigs, ClassTextsAndUniqueName) {
    // The name, the type text and the state texts are required one by one, and the message names
    // the one that is missing. For a repeated name the load fails instead of replacing the first
    // class.
    struct row {
        const char* name;
        std::string doc;
        const char* error;
    } rows[] = {
        {"no name", sig_class(""), "Нужен clnm : 'sigClass' ( - sigClass)"},
        {"no type text", sig_class("k", "", " cltxt0=\"0\" cltxt1=\"1\""),
         "Нужен cltp : 'sigClass' (k - sigClass)"},
        {"no text 1", sig_class("k", "", " cltp=\"t\" cltxt0=\"0\""),
         "Нужен cltxt1 : 'sigClass' (k - sigClass)"},
        {"twice", sig_class("k") + sig_class("k"),
         "sigClass с именем 'k' уже есть : 'sigClass' (k - sigClass)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        EXPECT_EQ(c.run("<REFs ver=\"5\">" + r.doc + "</REFs>"), r.error);
    }

    ASSERT_EQ(
        conf.run(
            "<REFs ver=\"5\"><ref tp=\"sigClass\" a=\"1\" clnm=\"k\" cltp=\"t\" cltxt0=\"0\" cltxt1=\"1\" "
            "cltxt00=\"00\" cltxt11=\"11\" cltxtQb=\"b\" cltxtQp=\"p\" cltxtQh=\"h\" cltxtQn=\"n\" "
            "cltxtQo=\"o\" cltxtQf=\"f\"/></REFs>"),
        "");
    const tm_sig_class* k = conf.core.find_signal_class("k");
    ASSERT_NE(k, nullptr);
    // The position in the array identifies the text: name and type first, then the texts for 0, 1,
    // 00 and 11, then the six quality texts. A changed order would mix up texts without any error.
    EXPECT_EQ(k->texts,
              (std::array<std::string, 12>{"k", "t", "0", "1", "00", "11", "b", "p", "h", "n", "o", "f"}));
    EXPECT_EQ(k->levels, "");
}

TEST_F(TmSigs, ClassLevels) {
    // A level inside a folder still belongs to the class around it. The beep text holds a
    // backslash and a quote, to test the escaping.
    ASSERT_EQ(
        conf.run("<REFs ver=\"5\">" +
                 sig_class("k",
                           "<ref tp=\"sigClPar\" a=\"1\" clvl=\"258\" clack=\"1\"/>"
                           "<ref tp=\"folder\" a=\"1\"><ref tp=\"sigClPar\" a=\"1\" clvl=\"1\" clack=\"0\" "
                           "clbeep=\"a\\&quot;b\" clbeeprep=\"65539\" clbeeppause=\"-1\"/></ref>") +
                 "</REFs>"),
        "");
    // Levels become JSON in document order, unsorted. Numbers are cut to their field: 258 to 2 in
    // a byte, 65539 to 3 and -1 to 65535 in 16 bits. The beep fields are missing for a level that
    // has no beep, and both the backslash and the quote are escaped.
    EXPECT_EQ(conf.core.find_signal_class("k")->levels,
              R"([{"vl":2,"ack":1},{"vl":1,"ack":0,"beep":"a\\\"b","rep":3,"pause":65535}])");
    for (tm_ref* r : conf.core.objects) {
        if (tm_class_ts* c = r->as_class_ts()) {
            // The list of level objects is emptied once the JSON text has been built, so later
            // code has to use the text.
            EXPECT_TRUE(c->level_objects.empty());
        }
    }

    // Equal levels are found even with another one between them. The comparison works on the cut
    // value: 263 is 7 in a byte and collides with 7, and the message shows that value.
    struct row {
        const char* name;
        const char* levels;
        const char* error;
    } rows[] = {
        {"two equal", "<ref tp=\"sigClPar\" a=\"1\" clvl=\"2\"/><ref tp=\"sigClPar\" a=\"1\" clvl=\"2\"/>",
         "2 override. 'clvl' must be unique. : 'sigClass' (k - sigClass)"},
        {"after a smaller one",
         "<ref tp=\"sigClPar\" a=\"1\" clvl=\"2\"/><ref tp=\"sigClPar\" a=\"1\" clvl=\"1\"/>"
         "<ref tp=\"sigClPar\" a=\"1\" clvl=\"2\"/>",
         "2 override. 'clvl' must be unique. : 'sigClass' (k - sigClass)"},
        {"equal low bytes",
         "<ref tp=\"sigClPar\" a=\"1\" clvl=\"7\"/><ref tp=\"sigClPar\" a=\"1\" clvl=\"263\"/>",
         "7 override. 'clvl' must be unique. : 'sigClass' (k - sigClass)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        EXPECT_EQ(c.run("<REFs ver=\"5\">" + sig_class("k", r.levels) + "</REFs>"), r.error);
    }
}

TEST_F(TmSigs, LevelOutsideAClass) {
    // The scope stands beside the signal section, so no class is found above the level. The
    // message names the required parent type and then the place of the level itself.
    EXPECT_EQ(conf.run(in_sigs(
                  "", "<ref tp=\"vol\" a=\"1\" var=\"v\"><ref tp=\"sigClPar\" a=\"1\" clvl=\"1\"/></ref>")),
              "Родитель должен быть 'sigClass' : 'sigClPar' ((v)vol / sigClPar)");
}

TEST_F(TmSigs, SignalsFindTheirClassInPassTwo) {
    // The class comes after the signal in the file: it is registered in pass
    // 1, before any signal looks for it in pass 2.
    ASSERT_EQ(
        conf.run(in_sigs("<ref tp=\"sig\" a=\"1\" var=\"s\" cl=\"k\"/><ref tp=\"sig\" a=\"1\" var=\"n\"/>",
                         sig_class("k"))),
        "");
    EXPECT_EQ(conf.sig("s")->sig_class, conf.core.find_signal_class("k"));
    // Without cl the pointer stays null, so users of sig_class have to allow for a signal without
    // a class.
    EXPECT_EQ(conf.sig("n")->sig_class, nullptr);

    tm_test::conf_builder c;
    // Starts at true, so the false expected below must have been written by run(): an unknown
    // class is an error, but not a fatal one.
    bool fatal = true;
    EXPECT_EQ(c.run(in_sigs("<ref tp=\"sig\" a=\"1\" var=\"s\" cl=\"kk\"/>", sig_class("k")), &fatal),
              "sigClass с именем 'kk' не найден : 'sig' (SIGS / (s)sig)");
    EXPECT_FALSE(fatal);
}

}  // namespace
