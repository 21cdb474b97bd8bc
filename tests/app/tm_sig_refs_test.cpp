/*
 * Loads small XML documents into a configuration core and checks how status, command and
 * measurement points are tied to their signals: range and conflict errors, pairing, command groups
 * and dead bands. Minimal point types are registered under the tags used in the documents, and
 * string helpers build both the documents and the expected messages. The status tests then drive
 * the loaded points through input() and read_value() against test_clock_ms, which takes the place
 * of real time. A conf_builder has to load a document before its points can be looked up by name,
 * and the tests use those raw pointers only while that builder exists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "app/tm_ref_ts2.h"
#include "app/tm_ref_tu.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"

namespace {

// The window's clock in these tests.
long long test_clock_ms = 0;

// A device whose thread drives the points below it.
class ref_dev : public tm_ref {
public:
    explicit ref_dev(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "tmRefDev"; }
};

// A status point with two things replaced for the tests: where its driver is found and what time
// it is. Pairing and holding back stay those of tm_ref_ts2.
class ref_ts : public tm_ref_ts2 {
public:
    explicit ref_ts(tm_ref* parent) : tm_ref_ts2(parent) {}
    std::string tag() const override { return "tmRefTs"; }
    // The driver follows from the parent, so points under one device share it, while sides placed
    // under "Dev" and "Dev2" have two different drivers.
    tm_ref* driver() override { return parent->scope(); }
    // The driver's input step: the change time first, then the state.
    void input(bool state, long long at) {
        // The window is counted from change_time, so it must be in place before the state. In the
        // other order the new state would stand for a moment beside the time of the previous
        // input.
        change_time = at;
        set_state(state);
    }

protected:
    // Time moves only when a test assigns test_clock_ms, so the end of a window can be checked to
    // the millisecond without sleeping.
    long long now_ms() const override { return test_clock_ms; }
};

// Needs no clock or driver of its own, because the tests look at what loading leaves in a command
// point and at convert(), not at timed execution.
class ref_tu : public tm_ref_tu {
public:
    explicit ref_tu(tm_ref* parent) : tm_ref_tu(parent) {}
    std::string tag() const override { return "tmRefTu"; }
};

class ref_ti : public tm_ref_ti {
public:
    explicit ref_ti(tm_ref* parent) : tm_ref_ti(parent) {}
    std::string tag() const override { return "tmRefTi"; }
};

// Being a namespace-scope object, it registers the types during static initialization, before a
// test runs. The keys are the values that the documents carry in tp.
const tm_type_registrar ref_types({{"tmRefDev", tm_creator<ref_dev>},
                                   {"tmRefTs", tm_creator<ref_ts>},
                                   {"tmRefTu", tm_creator<ref_tu>},
                                   {"tmRefTi", tm_creator<ref_ti>}});

// One key=text entry per line. The texts are kept short and differ from each other, so an expected
// message shows which check raised it; the parts between percent signs are replaced, as in "TuGR
// 3" from "TuGR %gr_num%".
const char* const server_catalog =
    "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
    "refCheckSigUse=Сигнал %sig_var% уже записан\n"
    "refCheckTsNR=TsNR %sig_var%\n"
    "refCheckTsNRno=TsNRno %sig_var%\n"
    "refCheckTsNZ=TsNZ %sig_var%\n"
    "refCheckTsNZno=TsNZno %sig_var%\n"
    "refCheckTuON=TuON %sig_var%\n"
    "refCheckTuOFF=TuOFF %sig_var%\n"
    "refCheckTuONno=TuONno %sig_var%\n"
    "refCheckTuOFFno=TuOFFno %sig_var%\n"
    "refCheckTuCOM=TuCOM %xml_par% %xml_par_nm%\n"
    "refCheckTuGR=TuGR %gr_num%\n"
    "refCheckTuGRsig=TuGRsig %gr_num%\n"
    "refCheckTuGRno=TuGRno %gr_num%\n";

// Signals s (several writers allowed), m and c (a command), then the given
// points under the device "Dev", and more after it.
std::string conf_with(const std::string& points, const std::string& after = "") {
    // Here s carries msrc and t and m do not, which decides whether a second writer is an error.
    // The text in after follows the closed device, so it becomes a sibling of "Dev" and can hold a
    // second device.
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">"
           "<ref tp=\"sig\" a=\"1\" var=\"s\" msrc=\"1\"/><ref tp=\"sig\" a=\"1\" var=\"t\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"m\" sigtp=\"2\" sigpr=\"2\"/>"
           "<ref tp=\"sig\" a=\"1\" var=\"c\" sigcmd=\"1\"/><ref tp=\"sig\" a=\"1\" var=\"d\" sigcmd=\"1\"/>"
           "</ref><ref tp=\"tmRefDev\" a=\"1\" nm=\"Dev\">" +
           points + "</ref>" + after + "</REFs>";
}

// The attributes are pasted in as they are, so the caller supplies complete name="value" pairs
// with their quotes.
std::string ts(const char* nm, const std::string& attrs) {
    return std::string("<ref tp=\"tmRefTs\" a=\"1\" nm=\"") + nm + "\" " + attrs + "/>";
}
std::string tu(const char* nm, const std::string& attrs) {
    return std::string("<ref tp=\"tmRefTu\" a=\"1\" nm=\"") + nm + "\" " + attrs + "/>";
}

// How a message names a point of the device.
std::string at(const char* type, const char* nm) {
    // For example, at("tmRefTs", "A") gives " : 'tmRefTs' (Dev / A)". The device name is fixed, so
    // this fits points directly under "Dev" but not those under another device.
    return std::string(" : '") + type + "' (Dev / " + nm + ")";
}
// A conflict: raised on the earlier object, naming the later one first.
std::string conflict(const std::string& text, const std::string& later, const std::string& earlier) {
    // Both places come from at() and so begin with " : ", also after the line break.
    return text + "\r\n" + later + "\r\n" + earlier;
}

class TmSigRefs : public ::testing::Test {
protected:
    // The builders are not handed this catalog, yet their messages come from it, so it has to
    // exist while a test runs its documents, including those loaded by a local builder.
    tm_test_catalog catalog{server_catalog, "{}"};
    tm_test::conf_builder conf;
};

TEST_F(TmSigRefs, ConflictMessages) {
    // The errors have two shapes: a duplicate names two objects, a missing counterpart names the
    // lone one. With switch-on on c and switch-off on d both signals lack a counterpart, and the
    // message is the one for c. In the row without commands, group 7 has a command and an object
    // and stays unmentioned, while group 3 has just an object and is reported.
    struct row {
        const char* name;
        std::string points;
        std::string error;
    } rows[] = {
        {"two first sides", ts("A", "isig=\"s\" ict=\"1\"") + ts("B", "isig=\"s\" ict=\"1\""),
         conflict("TsNR s", at("tmRefTs", "B"), at("tmRefTs", "A"))},
        {"second side alone", ts("B", "isig=\"s\" ict=\"2\""), "TsNRno s" + at("tmRefTs", "B")},
        {"two second sides",
         ts("A", "isig=\"s\" ict=\"1\"") + ts("B", "isig=\"s\" ict=\"2\"") + ts("C", "sig=\"s\" ict=\"2\""),
         conflict("TsNZ s", at("tmRefTs", "C"), at("tmRefTs", "B"))},
        {"first side alone", ts("A", "isig=\"s\" ict=\"1\""), "TsNZno s" + at("tmRefTs", "A")},
        {"two switch-on",
         tu("A", "otp=\"1\" otm=\"1\" ocmd=\"c\"") + tu("B", "otp=\"1\" otm=\"1\" ocmd=\"c\""),
         conflict("TuON c", at("tmRefTu", "B"), at("tmRefTu", "A"))},
        {"two switch-off",
         tu("A", "otp=\"2\" otm=\"1\" ocmd=\"c\"") + tu("B", "otp=\"2\" otm=\"1\" ocmd=\"c\""),
         conflict("TuOFF c", at("tmRefTu", "B"), at("tmRefTu", "A"))},
        {"switch-off alone", tu("B", "otp=\"2\" otm=\"1\" ocmd=\"c\""), "TuONno c" + at("tmRefTu", "B")},
        {"switch-on alone", tu("A", "otp=\"1\" otm=\"1\" ocmd=\"c\""), "TuOFFno c" + at("tmRefTu", "A")},
        {"pair on other signals",
         tu("A", "otp=\"1\" otm=\"1\" ocmd=\"c\"") + tu("B", "otp=\"2\" otm=\"1\" ocmd=\"d\""),
         "TuOFFno c" + at("tmRefTu", "A")},
        {"group object with a command", tu("A", "otp=\"4\" otm=\"1\" ocmd=\"c\" ogr=\"1\""),
         "TuCOM ocmd ocmd" + at("tmRefTu", "A")},
        {"two group objects of a kind",
         tu("G", "ocmd=\"c\" ogr=\"3\"") + tu("A", "otp=\"5\" otm=\"1\" ogr=\"3\"") +
             tu("B", "otp=\"5\" otm=\"1\" ogr=\"3\""),
         conflict("TuGR 3", at("tmRefTu", "B"), at("tmRefTu", "A"))},
        {"group object without commands",
         tu("G", "ocmd=\"c\" ogr=\"7\"") + tu("O", "otp=\"5\" otm=\"1\" ogr=\"7\"") +
             tu("A", "otp=\"6\" otm=\"1\" ogr=\"3\""),
         "TuGRsig 3" + at("tmRefTu", "A")},
        {"command without group object", tu("A", "ocmd=\"c\" ogr=\"3\""), "TuGRno 3" + at("tmRefTu", "A")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // A builder per row keeps signals, pairs and groups of one document out of the next.
        tm_test::conf_builder c;
        // Starts at false, so the true expected below must have been written by run().
        bool fatal = false;
        EXPECT_EQ(c.run(conf_with(r.points), &fatal), r.error);
        EXPECT_TRUE(fatal);
    }
}

TEST_F(TmSigRefs, PointsThatPass) {
    // These are near neighbours of the conflicts above. Two objects of kind 5 pass because groups
    // 3 and 7 differ, and kinds 4, 5 and 6 may share group 3 because no kind repeats. A command
    // without otp, like one with otp 3, supplies the command its group needs.
    struct row {
        const char* name;
        std::string points;
    } rows[] = {
        {"single point by sig", ts("A", "sig=\"t\"")},
        {"pair", ts("A", "isig=\"s\" ict=\"1\" its=\"60\"") + ts("B", "isig=\"s\" ict=\"2\"")},
        {"switch-on and switch-off",
         tu("A", "otp=\"1\" otm=\"1\" ocmd=\"c\"") + tu("B", "otp=\"2\" otm=\"1\" ocmd=\"c\"")},
        {"group objects of a kind in two groups",
         tu("G3", "ocmd=\"c\" ogr=\"3\"") + tu("G7", "otp=\"3\" otm=\"1\" ocmd=\"d\" ogr=\"7\"") +
             tu("A", "otp=\"5\" otm=\"1\" ogr=\"3\"") + tu("B", "otp=\"5\" otm=\"1\" ogr=\"7\"")},
        {"group objects of three kinds in one group",
         tu("G", "ocmd=\"c\" ogr=\"3\"") + tu("A", "otp=\"4\" otm=\"1\" ogr=\"3\"") +
             tu("B", "otp=\"5\" otm=\"1\" ogr=\"3\"") + tu("C", "otp=\"6\" otm=\"1\" ogr=\"3\"")},
        {"direct command without time", tu("A", "otp=\"0\" otm=\"0\" ocmd=\"c\"")},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        EXPECT_EQ(c.run(conf_with(r.points)), "");
    }
}

// The lower limit depends on the kind. With otp 1 the time otm must be at least 1, otherwise 0 is
// allowed. Group objects need ogr from 1 and fail without the fatal flag, while a command point
// with ogr 256 fails as fatal.
TEST_F(TmSigRefs, AttributeRanges) {
    // Limits of otm and otb are printed in milliseconds although the attributes are in seconds:
    // 60.001 becomes 60001 and exceeds 60000. Cut to a byte, otp 257 would be 1 and pass as
    // switch-on, so the check must see the full number. For the same reason 1e12 seconds, which
    // does not fit an int, must be refused and not wrapped.
    struct row {
        const char* name;
        std::string points;
        std::string error;
        bool fatal;
    } rows[] = {
        {"ict 3", ts("A", "isig=\"t\" ict=\"3\""), "ict от 0 до 2" + at("tmRefTs", "A"), false},
        {"ito 1001", ts("A", "isig=\"t\" ito=\"1001\""), "ito от 0 до 1000" + at("tmRefTs", "A"), false},
        {"its 61 first side", ts("A", "isig=\"s\" ict=\"1\" its=\"61\""),
         "its от 0 до 60" + at("tmRefTs", "A"), false},
        {"its 61 second side", ts("A", "isig=\"s\" ict=\"1\"") + ts("B", "isig=\"s\" ict=\"2\" its=\"61\""),
         "its от 0 до 60" + at("tmRefTs", "B"), false},
        {"otp 7", tu("A", "otp=\"7\" ocmd=\"c\""), "otp от 0 до 6" + at("tmRefTu", "A"), true},
        {"otp 257", tu("A", "otp=\"257\" otm=\"1\" ocmd=\"c\""), "otp от 0 до 6" + at("tmRefTu", "A"), true},
        {"switch-on without time", tu("A", "otp=\"1\" otm=\"0\" ocmd=\"c\""),
         "otm от 1 до 60000" + at("tmRefTu", "A"), true},
        {"otm over a minute", tu("A", "otm=\"60.001\" ocmd=\"c\""), "otm от 0 до 60000" + at("tmRefTu", "A"),
         true},
        {"otm beyond int", tu("A", "otm=\"1e12\" ocmd=\"c\""), "otm от 0 до 60000" + at("tmRefTu", "A"),
         true},
        {"otm far below 0", tu("A", "otm=\"-1e12\" ocmd=\"c\""), "otm от 0 до 60000" + at("tmRefTu", "A"),
         true},
        {"otb over a minute", tu("A", "otb=\"61\" ocmd=\"c\""), "otb от 0 до 60000" + at("tmRefTu", "A"),
         true},
        {"ogr 256", tu("A", "ocmd=\"c\" ogr=\"256\""), "ogr от 0 до 255" + at("tmRefTu", "A"), true},
        {"group object without group", tu("A", "otp=\"5\" otm=\"1\""), "ogr от 1 до 255" + at("tmRefTu", "A"),
         false},
        {"group object in group 256", tu("A", "otp=\"5\" otm=\"1\" ogr=\"256\""),
         "ogr от 1 до 255" + at("tmRefTu", "A"), false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        tm_test::conf_builder c;
        // Seeded with the opposite of the expected value, so a run that leaves the flag alone
        // fails the row.
        bool fatal = !r.fatal;
        EXPECT_EQ(c.run(conf_with(r.points), &fatal), r.error);
        EXPECT_EQ(fatal, r.fatal);
    }
}

TEST_F(TmSigRefs, StatusPointsResolveTheirSignals) {
    ASSERT_EQ(conf.run(conf_with(ts("A", "isig=\"\" sig=\"t\" ito=\"20\"") +
                                 ts("F", "isig=\"s\" ict=\"1\" its=\"2\"") +
                                 ts("S", "isig=\"s\" ict=\"2\" its=\"3\""))),
              "");
    ref_ts* a = conf.named<ref_ts>("A");
    ref_ts* f = conf.named<ref_ts>("F");
    ref_ts* s = conf.named<ref_ts>("S");
    EXPECT_EQ(a->signal, conf.sig("t"));
    EXPECT_EQ(a->ito, 20);
    EXPECT_EQ(a->window, 0);
    EXPECT_EQ(a->partner, nullptr);
    EXPECT_EQ(f->signal, conf.sig("s"));
    EXPECT_EQ(s->signal, conf.sig("s"));
    // The link is stored in both directions, since a side needs the other's state to recognise an
    // intermediate position.
    EXPECT_EQ(f->partner, s);
    EXPECT_EQ(s->partner, f);
    // Not armed until the intermediate position.
    EXPECT_EQ(f->window, -2000);
    // The sign tells whether the window is running and the size gives its length: its of 3 seconds
    // rests as -3000 milliseconds.
    EXPECT_EQ(s->window, -3000);
    EXPECT_TRUE(conf.core.pending_pairs.empty());
    // The single point and the first side write their signals; the second
    // side only reads.
    EXPECT_EQ(conf.core.writers.at(conf.sig("t")), a);
    EXPECT_EQ(conf.core.writers.count(conf.sig("s")), 0u);  // several writers allowed
}

// A linked pair: F (first side) and S (second side), under one device or
// under two.
class TmStatusPair : public TmSigRefs {
protected:
    // Loads a new pair and makes it ready for reading. Each call replaces the previous builder, so
    // pointers taken from f and s before it must not be used afterwards. It returns void because
    // the ASSERT_ macros leave a function with a plain return.
    void link(const std::string& f_attrs, const std::string& s_attrs, bool two_devices = false) {
        pair_conf.reset(new tm_test::conf_builder);
        const std::string second = ts("S", "isig=\"s\" ict=\"2\" " + s_attrs);
        const std::string first = ts("F", "isig=\"s\" ict=\"1\" " + f_attrs);
        const std::string doc =
            two_devices ? conf_with(first, "<ref tp=\"tmRefDev\" a=\"1\" nm=\"Dev2\">" + second + "</ref>")
                        : conf_with(first + second);
        ASSERT_EQ(pair_conf->run(doc), "");
        f = pair_conf->named<ref_ts>("F");
        s = pair_conf->named<ref_ts>("S");
        ASSERT_NE(f, nullptr);
        ASSERT_NE(s, nullptr);
        // A valid signal: an invalid one ends every window at once.
        pair_conf->sig("s")->value.flags = 0;
    }
    // read_value of a point at the given time: the value, " unc" when aUNC
    // is set, or "held" when the value is held back.
    std::string read(ref_ts* p, long long now) {
        test_clock_ms = now;
        // The value starts at -1 and the flags at aOV, so a read that writes no value shows as -1,
        // and one that replaces the flags instead of adding to them fails the check below.
        muDS v{-1.0, aOV, 0};
        if (!p->read_value(&v)) return "held";
        EXPECT_TRUE(v.flags & aOV) << "the caller's flags stay";
        return std::to_string(static_cast<int>(v.value)) + ((v.flags & aUNC) ? " unc" : "");
    }

    std::unique_ptr<tm_test::conf_builder> pair_conf;
    ref_ts* f = nullptr;
    ref_ts* s = nullptr;
};

TEST_F(TmStatusPair, IntermediatePositionIsHeldBackForTheWindow) {
    for (bool two_devices : {false, true}) {
        SCOPED_TRACE(two_devices ? "two drivers" : "one driver");
        link("its=\"2\"", "its=\"0\"", two_devices);
        // On and off is an end position. Both sides then read 1, because the second side reports
        // the first side's state and not its own input.
        f->input(true, 100);
        s->input(false, 100);
        EXPECT_EQ(read(f, 100), "1");
        EXPECT_EQ(read(s, 100), "1");

        // 1 -> 0: both inputs off, the intermediate position.
        f->input(false, 1000);
        // The window opens at the change time 1000 and lasts 2000 ms, so 2999 is still held and
        // 3000 is the first moment that reports.
        EXPECT_EQ(read(f, 1000), "held");
        EXPECT_EQ(read(f, 2999), "held");
        EXPECT_EQ(read(f, 3000), "0 unc");
        EXPECT_EQ(read(f, 3001), "0 unc");
        // The second side has no window of its own: it reports the first
        // side's state at once.
        EXPECT_EQ(read(s, 1500), "0 unc");

        // A return within the window reports without aUNC.
        f->input(true, 5000);
        EXPECT_EQ(read(f, 5000), "1");
        f->input(false, 6000);
        EXPECT_EQ(read(f, 6500), "held");
        f->input(true, 7000);
        EXPECT_EQ(read(f, 7000), "1");
        // The window opened at 6000 would have ended at 8000. Reading past that moment shows that
        // the return at 7000 cancelled it and no late aUNC follows.
        EXPECT_EQ(read(f, 9000), "1");

        // Passing through to the other end position: the second input comes
        // on within the window.
        f->input(false, 10000);
        EXPECT_EQ(read(f, 10500), "held");
        s->input(true, 11000);
        // The second input makes the position clear but does not release the first side. It stays
        // held until 10000 + 2000 = 12000 and then reports 0 without aUNC, because the two inputs
        // now differ.
        EXPECT_EQ(read(f, 11000), "held");
        EXPECT_EQ(read(f, 12000), "0");
        // 11: both on, uncertain, no window.
        f->input(true, 13000);
        EXPECT_EQ(read(f, 13000), "1 unc");
        EXPECT_EQ(read(s, 13000), "1 unc");
    }
}

TEST_F(TmStatusPair, InvalidSignalEndsTheWindow) {
    link("its=\"2\"", "");
    f->input(true, 0);
    f->input(false, 1000);
    pair_conf->sig("s")->value.flags = aBAD;
    // By time alone the window would last until 1000 + 2000 = 3000, but a bad signal lets the
    // state through at once.
    EXPECT_EQ(read(f, 1001), "0 unc");
    pair_conf->sig("s")->value.flags = 0;
    // Still inside the original two seconds, yet not held: making the signal valid again does not
    // reopen a window that has ended.
    EXPECT_EQ(read(f, 1002), "0 unc");
}

TEST_F(TmStatusPair, BothSidesWithWindows) {
    link("its=\"2\"", "its=\"1\"");
    f->input(true, 0);
    s->input(false, 0);
    EXPECT_EQ(read(s, 0), "1");
    // Each side's window is armed by its own input only: F went to the
    // intermediate position, S did not change.
    f->input(false, 100);
    // F is held until 100 + 2000 = 2100, while S has no window running and shows the intermediate
    // position right away.
    EXPECT_EQ(read(f, 200), "held");
    EXPECT_EQ(read(s, 200), "0 unc");
    // S is already off, and the input still arms its window, which runs to 300 + 1000 = 1300. The
    // input step counts here, not a change of the value.
    s->input(false, 300);
    EXPECT_EQ(read(s, 400), "held");
    EXPECT_EQ(read(s, 1300), "0 unc");
}

TEST_F(TmStatusPair, SinglePointsAndUnlinkedPairs) {
    ASSERT_EQ(conf.run(conf_with(ts("A", "isig=\"t\""))), "");
    ref_ts* a = conf.named<ref_ts>("A");
    // The caller's aUNC is set beforehand to show that a single point neither clears nor adds
    // flags.
    muDS v{-1.0, aUNC, 0};
    a->set_state(true);
    EXPECT_TRUE(a->read_value(&v));
    EXPECT_EQ(v.value, 1.0);
    EXPECT_EQ(v.flags, aUNC);  // untouched
    a->set_state(false);
    EXPECT_TRUE(a->read_value(&v));
    EXPECT_EQ(v.value, 0.0);

    // A first side without partner is reported and keeps the single-point
    // steps, and the load goes on.
    tm_test::conf_builder c;
    // Loaded step by step instead of through run(), so that the linking step can be called by
    // itself and its result checked. It gives 1 here, with F left without a partner.
    ASSERT_EQ(c.load(conf_with(ts("F", "isig=\"s\" ict=\"1\" its=\"2\""))), "");
    c.define_signals();
    std::list<i_started*> started;
    EXPECT_EQ(tm_init_objects(&c.core, started, tm_ref_ts2_link_pairs), 1);
    ref_ts* f = c.named<ref_ts>("F");
    f->input(true, 0);
    f->input(false, 1);
    test_clock_ms = 2;
    // In a pair, the off input at time 1 would be held until 2001. Without a partner the window
    // has no effect, and the value is 0 already at time 2.
    EXPECT_TRUE(f->read_value(&v));
    EXPECT_EQ(v.value, 0.0);
}

TEST_F(TmStatusPair, TwoDriversShareTheStatesUnderTheLock) {
    link("its=\"1\"", "", true);
    // Assigned before the threads start and again after both are joined, because now_ms() reads
    // this plain variable from either thread.
    test_clock_ms = 0;
    // Each driver thread sets and reads its own side while the other does.
    auto drive = [](ref_ts* p, int n) {
        muDS v{0.0, 0, 0};
        for (int i = 0; i < n; ++i) {
            // Odd steps switch the side on. With n = 2000 the last step is 1999, so each side ends
            // at 1 however the threads interleave.
            p->input((i & 1) != 0, i);
            p->read_value(&v);
        }
    };
    std::thread a(drive, f, 2000);
    std::thread b(drive, s, 2000);
    a.join();
    b.join();
    muDS v{0.0, 0, 0};
    // The last inputs carry the time 1999 and the window of F is 1000 ms, so nothing can still be
    // held at this time.
    test_clock_ms = 1000000;
    EXPECT_TRUE(f->read_value(&v));
    EXPECT_EQ(v.value, 1.0);
    EXPECT_TRUE(v.flags & aUNC);  // both last set 1
}

// ---- Commands ----

TEST_F(TmSigRefs, CommandKinds) {
    // One document has to satisfy the pairing rules for all kinds at once: K1 and K2 complete each
    // other on d, and K3 gives group 9 the command that K4, K5 and K6 need.
    ASSERT_EQ(conf.run(conf_with(
                  tu("K0", "otp=\"0\" ocmd=\"c\" osig=\"t\" otm=\"0.5\" otb=\"0.0015\"") +
                  tu("K1", "otp=\"1\" otm=\"1\" ocmd=\"d\"") + tu("K2", "otp=\"2\" otm=\"1\" ocmd=\"d\"") +
                  tu("K3", "otp=\"3\" otm=\"60\" ocmd=\"c\" ogr=\"9\"") +
                  tu("K4", "otp=\"4\" otm=\"1\" ogr=\"9\"") + tu("K5", "otp=\"5\" otm=\"1\" ogr=\"9\"") +
                  tu("K6", "otp=\"6\" otm=\"1\" ogr=\"9\""))),
              "");
    // The outputs for command 0 and command 1. Kinds 0, 1 and 5 pass the command on, kinds 2 and 6
    // invert it, and kinds 3 and 4 give 1 for both.
    struct row {
        const char* name;
        int out0, out1;
    } rows[] = {{"K0", 0, 1}, {"K1", 0, 1}, {"K2", 1, 0}, {"K3", 1, 1},
                {"K4", 1, 1}, {"K5", 0, 1}, {"K6", 1, 0}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        ref_tu* t = conf.named<ref_tu>(r.name);
        EXPECT_EQ(t->convert(0), r.out0);
        EXPECT_EQ(t->convert(1), r.out1);
        // Group objects have no command signal of their own, so null is the right result for kinds
        // 4 to 6.
        EXPECT_EQ(t->command_signal,
                  t->kind >= 4 ? nullptr : conf.sig(t->kind == 1 || t->kind == 2 ? "d" : "c"));
    }
    ref_tu* k0 = conf.named<ref_tu>("K0");
    EXPECT_EQ(k0->otm, 500000000LL);
    // 0.0015 s is 1.5 ms. Only the whole millisecond is kept, which makes 1000000 ns and not
    // 1500000.
    EXPECT_EQ(k0->otb, 1000000LL);
    EXPECT_EQ(conf.named<ref_tu>("K3")->otm, 60000000000LL);
    EXPECT_EQ(k0->state_signal, conf.sig("t"));
    EXPECT_EQ(conf.core.writers.at(conf.sig("t")), k0);
    // Without osig the state goes to "_TUTS", a signal that the document does not declare.
    EXPECT_EQ(conf.named<ref_tu>("K1")->state_signal, conf.sig("_TUTS"));
    // Kinds 0-3 with a group file their command there; 4-6 are the group's
    // objects, in order.
    EXPECT_EQ(conf.core.tu_group_sigs.at(9), (std::set<tm_sig*>{conf.sig("c")}));
    // K0, K1 and K2 have no ogr and file nothing, so group 9 is the sole entry.
    EXPECT_EQ(conf.core.tu_group_sigs.size(), 1u);
    std::list<std::string> objects;
    // Group number and point name are joined into one text, such as "9K4", so a single comparison
    // covers both membership and order. The name can be dereferenced because these points have nm.
    for (const auto& e : conf.core.tu_group_objects)
        objects.push_back(std::to_string(e.first) + *e.second->name);
    EXPECT_EQ(objects, (std::list<std::string>{"9K4", "9K5", "9K6"}));
}

// ---- Measurements and dead bands ----

TEST_F(TmSigRefs, MeasurementPoints) {
    ASSERT_EQ(conf.run(conf_with("<ref tp=\"tmRefTi\" a=\"1\" nm=\"M\" isig=\"m\" iif=\"-5\"/>")), "");
    ref_ti* m = conf.named<ref_ti>("M");
    EXPECT_EQ(m->signal, conf.sig("m"));
    // The sign of iif is dropped for a measurement point: -5 gives an absolute band of 5, unlike
    // tm_aperture_init below, where a negative band is relative.
    EXPECT_EQ(m->band, 5.0);
    EXPECT_EQ(conf.core.writers.at(conf.sig("m")), m);

    tm_test::conf_builder c;
    // m has no msrc, so a second point writing it is a conflict, whereas both status sides can be
    // tied to s.
    EXPECT_EQ(c.run(conf_with(
                  "<ref tp=\"tmRefTi\" a=\"1\" nm=\"M\" isig=\"m\"/><ref tp=\"tmRefTi\" a=\"1\" nm=\"N\" "
                  "isig=\"m\"/>")),
              conflict("Сигнал m уже записан", at("tmRefTi", "N"), at("tmRefTi", "M")));
}

TEST(TmAperture, BandsAbsoluteAndRelative) {
    tm_sig sig;
    tm_aperture a;
    a.id = "x";
    // Initialising replaces old contents, here the id "x". A negative band is a percentage and is
    // stored as a negative fraction, -2 as -0.02; a positive band is absolute and kept as given.
    tm_aperture_init(a, 7, &sig, -2);
    EXPECT_EQ(a.id, "");
    EXPECT_EQ(a.type, 7);
    EXPECT_EQ(a.signal, &sig);
    EXPECT_DOUBLE_EQ(a.band, -0.02);
    tm_aperture_init(a, 1, &sig, 3);
    EXPECT_EQ(a.band, 3.0);
    tm_aperture_make_relative(a);
    EXPECT_DOUBLE_EQ(a.band, -0.03);
    // The conversion is not idempotent: it divides by 100 each time, from 3 to -0.03 and then to
    // -0.0003, so it may be applied once after an init.
    tm_aperture_make_relative(a);
    EXPECT_DOUBLE_EQ(a.band, -0.0003);

    // The comparison is strict, so a difference of 2 is outside a band of 2, and with no band even
    // equal values are outside. A relative band of -0.02 allows about 2 around 100, works the same
    // for negative values, and shrinks to almost nothing near zero.
    struct row {
        const char* name;
        double band, new_value, last;
        bool within;
    } rows[] = {
        {"no band", 0, 100, 100, false},
        {"absolute inside", 2, 101.5, 100, true},
        {"absolute at the band", 2, 102, 100, false},
        {"absolute below", 2, 98.5, 100, true},
        {"relative inside", -0.02, 101.5, 100, true},
        {"relative outside", -0.02, 103, 100, false},
        {"relative negative inside", -0.02, -101.5, -100, true},
        {"relative negative outside", -0.02, -103, -100, false},
        {"relative around zero", -0.02, 0.001, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // Assigned directly in the stored form, so -0.02 is already the fraction and does not go
        // through the percentage step of tm_aperture_init.
        a.band = r.band;
        EXPECT_EQ(tm_aperture_is_within(a, r.new_value, r.last), r.within);
    }
}

}  // namespace
