/*
 * Tests the checks that configuration objects run on themselves and the two-pass routine that runs
 * them over a whole list. The first part builds a small tree of section, folder and object, makes
 * one check fail at a time, and compares the text and the fatal flag of the exception. The second
 * part lets objects write a journal of their checks and reads the log back to see in which order
 * they ran and where an error stopped them. Message texts come from catalogues installed by the
 * tests, and the fixtures put the shared name tables back afterwards.
 */
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/tm_queue.h"
#include "app/tm_ref.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "qv/qv_exception.h"
#include "qv/qv_log.h"
#include "tests/app/tm_fake_queue.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/support/tm_test_support.h"

namespace {

// The top of the test tree. It has no name, so its tag stands for it in the object paths of
// messages.
class chk_section : public tm_root {
public:
    explicit chk_section(tm_ref* parent) : tm_root(parent) {}
    std::string tag() const override { return "tmChkSection"; }
};

class chk_obj : public tm_ref {
public:
    explicit chk_obj(tm_ref* parent, const char* nm = nullptr) : tm_ref(parent) {
        // Without a name the pointer stays null, which is a different state from an empty string.
        // The object owns the string given here.
        if (nm) name.reset(new std::string(nm));
    }
    std::string tag() const override { return "tmChkObj"; }
};

// One "key=text" entry per line, with placeholders between percent signs. Messages put the
// parameter's key and its readable name side by side, so the tests can see both. The text for bad
// name characters has no placeholders: the name and the forbidden characters in the expected
// message are added by the check itself.
const char* const server_catalog =
    "refCheckParent=Нет родителя\n"
    "refCheckParentReal=Нет настоящего родителя\n"
    "refCheckOne=Только один %type_par%\n"
    "refCheckParInt=%xml_par% (%xml_par_nm%): от %min_vl% до %max_vl%\n"
    "refCheckParIntSet=%xml_par% (%xml_par_nm%): одно из %vl_set%\n"
    "refCheckParStrSz=%xml_par% (%xml_par_nm%): длина от %szmin% до %szmax%\n"
    "refCheckParIf=Нужен %xml_par% (%xml_par_nm%)\n"
    "refCheckSig=Пустой сигнал %xml_par% (%xml_par_nm%)\n"
    "refCheckSigNo=Нет сигнала %sig_var% в %xml_par% (%xml_par_nm%)\n"
    "refCheckSigSys=Системный сигнал %sig_var% в %xml_par% (%xml_par_nm%)\n"
    "refCheckSigUse=Сигнал %sig_var% из %xml_par% (%xml_par_nm%) уже записан\n"
    "refCheckNmCh=Недопустимые символы\n";

// A second source of texts, in JSON. It is kept apart from the one above because a missing key
// behaves differently: there the text is left empty, here the key and a default text are shown.
const char* const message_table = R"({
    "refCheckParentTp": "Родитель должен быть '%parent_type%'",
    "refCheckChildTp": "Нужен дочерний '%child_type%'",
    "refCheckChildOne": "Только один '%child_type%'",
    "queAlready": "%comp% уже есть",
    "queRepeat": "Параметр '%PAR%'. Повтор '%VL%'",
    "queInit": "Инициализация",
    "queInitErrCount": "Всего ошибок %errs%"
})";

// Keeps the process-wide name tables as they were.
class name_tables {
public:
    // Copies both maps whole, because looking up an unknown name adds an entry and the tests also
    // overwrite entries.
    name_tables() : components_(tm_component_names()), params_(tm_param_names()) {}
    ~name_tables() {
        tm_component_names() = components_;
        tm_param_names() = params_;
    }

private:
    std::map<std::string, std::string> components_, params_;
};

// The exception a call throws; fails the test when it throws nothing.
qv_exception_ref_init thrown_by(const std::function<void()>& call) {
    try {
        call();
    } catch (const qv_exception_ref_init& e) {
        return e;
    }
    // Records the failure without leaving the test, so the remaining rows of a table still run.
    ADD_FAILURE() << "nothing thrown";
    return qv_exception_ref_init("", false);
}

// Holds one object two levels below an unnamed section, together with a user signal "u1" and a
// system signal "_sys".
class TmRefCheck : public ::testing::Test {
protected:
    TmRefCheck() : catalog(server_catalog, message_table) {
        // The tables have been copied by the time this body runs, because the member that saves
        // them is built first.
        tm_component_names()["tmChkObj"] = "Объект";
        tm_param_names()["tmchk_speed"] = "Скорость";
        tm_param_names()["nm"] = "Имя";
        core.signals["u1"] = &u1;
        core.signals["_sys"] = &sys;
        group.name.reset(new std::string("Group"));
    }

    // Declared first so that it saves the tables before the constructor changes them and restores
    // them after the other members are gone.
    name_tables names;
    tm_test_catalog catalog;
    tm_sig u1, sys;
    tm_fake_queue core;
    chk_section section{nullptr};
    // The section, the folder and the object point upwards to their parents, so they are declared
    // from the top down and destroyed from the bottom up.
    tm_folder group{&section};
    chk_obj obj{&group, "Obj 1"};
    // The path runs from the root to the object. The section shows its tag, the folder and the
    // object their names, and the word in front is the readable name set in the constructor.
    const std::string suffix = " : 'Объект' (tmChkSection / Group / Obj 1)";
};

TEST_F(TmRefCheck, FailedChecksNameTheObject) {
    chk_obj orphan(nullptr, "Alone");
    // An unnamed folder at the top: it appears in the path by its tag, and it does not count as a
    // real parent.
    tm_folder top_folder(nullptr);
    chk_obj in_top_folder(&top_folder, "Deep");
    // The equal values at both ends frame the list and are not part of it, so the message shows 1,
    // 2, 5. Another framing value works too, such as 0 in the next test.
    const int modes[] = {-1, 1, 2, 5, -1};
    // Millisecond checks take the value in milliseconds and the limits in seconds. 5 is below 0.01
    // s, which is 10 ms, and 2501 is above 2.5 s, which is 2500 ms. The messages cut the limits to
    // whole seconds, so 0.5 and 2.5 show as 0 and 2.
    struct row {
        const char* name;
        std::function<void()> call;
        std::string text;
        // For most checks this repeats the caller's argument. Signal lookups differ: their errors
        // are expected to be non-fatal even when the last argument is true, since that argument
        // does not set the severity.
        bool fatal;
    } rows[] = {
        {"raise keeps the caller's flag", [&] { obj.raise("текст", false); }, "текст" + suffix, false},
        {"raise_text", [&] { obj.raise_text("текст", true); }, "текст" + suffix, true},
        {"require_ptr", [&] { obj.require_ptr(nullptr, "нет порта"); }, "нет порта" + suffix, true},
        {"no parent", [&] { orphan.require_parent(); }, "Нет родителя : 'Объект' (Alone)", true},
        {"folders up to the top", [&] { in_top_folder.require_real_parent(); },
         "Нет настоящего родителя : 'Объект' (folder / Deep)", true},
        {"parent type", [&] { obj.require_parent_type(nullptr, "Порт"); },
         "Родитель должен быть 'Порт'" + suffix, true},
        {"parent tag by its component name", [&] { obj.require_parent_tag(nullptr, "tmChkObj"); },
         "Родитель должен быть 'Объект'" + suffix, true},
        {"child missing", [&] { obj.require_child_type(nullptr, "tmChkObj"); },
         "Нужен дочерний 'Объект'" + suffix, true},
        {"second child", [&] { obj.require_single_child(&section, "tmChkSection"); },
         "Только один 'tmChkSection'" + suffix, true},
        {"only one", [&] { obj.raise_only_one("порт"); }, "Только один порт" + suffix, false},
        {"already", [&] { obj.raise_already("Сервер", true); }, "Сервер уже есть" + suffix, true},
        {"repeat with the parameter's name", [&] { obj.raise_repeat("7", "tmchk_speed", false); },
         "Параметр 'Скорость'. Повтор '7'" + suffix, false},
        {"below the range", [&] { obj.check_int_range(-1, 0, 60, "tmchk_speed", true); },
         "tmchk_speed (Скорость): от 0 до 60" + suffix, true},
        {"above the range", [&] { obj.check_int_range(61, 0, 60, "tmchk_speed", false); },
         "tmchk_speed (Скорость): от 0 до 60" + suffix, false},
        {"milliseconds show whole seconds", [&] { obj.check_ms_range(5, 0.01, 10, "tmchk_speed"); },
         "tmchk_speed (Скорость): от 0 до 10" + suffix, false},
        {"milliseconds above", [&] { obj.check_ms_range(2501, 0.5, 2.5, "tmchk_speed"); },
         "tmchk_speed (Скорость): от 0 до 2" + suffix, false},
        {"not in the set", [&] { obj.check_int_set(3, modes, "tmchk_speed", true); },
         "tmchk_speed (Скорость): одно из 1, 2, 5" + suffix, true},
        {"two Cyrillic letters are 4 bytes", [&] { obj.check_str_size("Ая", 1, 3, "tmchk_speed", false); },
         "tmchk_speed (Скорость): длина от 1 до 3" + suffix, false},
        {"empty string too short", [&] { obj.check_str_size("", 1, 3, "tmchk_speed", true); },
         "tmchk_speed (Скорость): длина от 1 до 3" + suffix, true},
        {"required if", [&] { obj.require_if(true, "tmchk_speed", true); },
         "Нужен tmchk_speed (Скорость)" + suffix, true},
        {"required string", [&] { obj.require_string("", "tmchk_speed", false); },
         "Нужен tmchk_speed (Скорость)" + suffix, false},
        {"required flag", [&] { obj.require_flag(false, "tmchk_speed", true); },
         "Нужен tmchk_speed (Скорость)" + suffix, true},
        {"empty signal name", [&] { obj.find_signal(&core, "", "isig", true); },
         "Пустой сигнал isig (isig)" + suffix, false},
        {"unknown signal", [&] { obj.find_signal(&core, "u2", "isig", false); },
         "Нет сигнала u2 в isig (isig)" + suffix, false},
        {"system signal", [&] { obj.find_user_signal(&core, "_sys", "isig", true); },
         "Системный сигнал _sys в isig (isig)" + suffix, false},
        {"name characters",
         [&] {
             // Renames the shared object, so this row has to stay last: the earlier rows expect
             // the old name in their suffix.
             obj.name.reset(new std::string("a;b"));
             obj.check(1, &core);
         },
         "Имя=a;b. Недопустимые символы (;#) : 'Объект' (tmChkSection / Group / a;b)", false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const qv_exception_ref_init e = thrown_by(r.call);
        EXPECT_EQ(std::string(e.what()), r.text);
        EXPECT_EQ(e.fatal, r.fatal);
    }
    // Names that reached a message without a human-readable name now map to
    // themselves.
    EXPECT_EQ(tm_param_names().at("isig"), "isig");
}

TEST_F(TmRefCheck, PassingChecksAreQuiet) {
    const int modes[] = {0, 1, 2, 5, 0};
    EXPECT_EQ(obj.require_parent(), &group);
    // The folder between the object and the section is skipped here, while require_parent()
    // returns it.
    EXPECT_EQ(obj.require_real_parent(), &section);
    obj.require_ptr(&core, "x");
    // The name "x" fits none of these objects. The check looks at the pointer alone and needs the
    // name for its message.
    obj.require_parent_type(&section, "x");
    obj.require_parent_tag(&section, "x");
    obj.require_child_type(&section, "x");
    // Here null is the good case: it means no earlier child of that type was found.
    obj.require_single_child(nullptr, "x");
    obj.check_int_range(0, 0, 60, "p", true);
    // Both limits belong to the range, so 0 and 60 pass.
    obj.check_int_range(60, 0, 60, "p", true);
    obj.check_ms_range(10, 0.01, 10, "p");
    // 10 s is 10000 ms, and the upper limit itself still passes, as does 10 ms for 0.01 s above.
    obj.check_ms_range(10000, 0.01, 10, "p");
    obj.check_int_set(5, modes, "p", true);
    obj.check_int_set(1, modes, "p", true);
    // Sizes are counted in bytes of UTF-8: two Cyrillic letters take 4, so a range from 4 to 4
    // fits.
    obj.check_str_size("Ая", 4, 4, "p", true);
    // The condition says when the parameter is missing, so false passes. require_flag() below
    // works the other way round and passes on true.
    obj.require_if(false, "p", true);
    obj.require_string("x", "p", true);
    obj.require_flag(true, "p", true);
    EXPECT_EQ(obj.find_signal(&core, "u1", "p", true), &u1);
    EXPECT_EQ(obj.find_user_signal(&core, "u1", "p", false), &u1);
    // Finding a user signal for writing also enters the object as its writer, which is how a
    // second writer is noticed later.
    EXPECT_EQ(core.writers.at(&u1), &obj);

    for (const char* nm : {"", "with spaces", "Вход 1"}) {
        SCOPED_TRACE(nm);
        if (*nm) {
            obj.name.reset(new std::string(nm));
        } else {
            // An object without a name passes too, so the check has to cope with a null pointer.
            obj.name.reset();
        }
        obj.check(1, &core);
    }
    // Names are checked in pass 1 only.
    obj.name.reset(new std::string("a#b"));
    obj.check(2, &core);
    obj.check(0, &core);
}

TEST_F(TmRefCheck, SecondWriterNamesBothObjectsTheEarlierLast) {
    chk_obj first(&section, "First");
    chk_obj second(&section, "Second");
    EXPECT_EQ(first.find_user_signal(&core, "u1", "isig", false), &u1);
    // Fails because the first object has already claimed the signal. The message names the object
    // that complains and then the one holding the claim.
    const qv_exception_ref_init e = thrown_by([&] { second.find_user_signal(&core, "u1", "osig", false); });
    EXPECT_EQ(std::string(e.what()),
              "Сигнал u1 из osig (osig) уже записан\r\n"
              " : 'Объект' (tmChkSection / Second)\r\n"
              " : 'Объект' (tmChkSection / First)");
    EXPECT_FALSE(e.fatal);
    // A failed claim leaves the earlier writer in place.
    EXPECT_EQ(core.writers.at(&u1), &first);
    // Where several writers are allowed, the second one passes.
    EXPECT_EQ(second.find_user_signal(&core, "u1", "osig", true), &u1);
}

TEST_F(TmRefCheck, ObjectReferences) {
    // The flag moves the separator: behind the object's name when the text follows, in front of it
    // when the name ends the message.
    EXPECT_EQ(obj.message_prefix(true), "'Объект' (tmChkSection / Group / Obj 1) : ");
    EXPECT_EQ(obj.message_prefix(false), suffix);
    chk_obj other(&section, "Other");
    const qv_exception_ref_init e = thrown_by([&] { obj.raise_conflict("Конфликт", other, true); });
    // The other object comes first and the complaining one last, on lines parted by "\r\n".
    EXPECT_EQ(std::string(e.what()), "Конфликт\r\n : 'Объект' (tmChkSection / Other)\r\n" + suffix);
    EXPECT_TRUE(e.fatal);
    // A placeholder that does not occur in the text is ignored.
    EXPECT_EQ(tm_check_text("refCheckOne", {{"%type_par%", "A"}, {"%none%", "B"}}), "Только один A");
}

class chk_device : public tm_ref_ok {
public:
    explicit chk_device(tm_ref* parent) : tm_ref_ok(parent) {}
    std::string tag() const override { return "tmChkDevice"; }
};

// Follows a device's status signal through pass 1: it is found by name, claimed, marked valid and
// tied to the device's state. Devices that fail the check must not be attached to the core.
TEST_F(TmRefCheck, AvailabilityObjectsClaimTheirStatusSignal) {
    tm_sig status;
    status.name = "ok_p1";
    // Starts the input as bad and old, so the test can tell clearing one flag from clearing them
    // all.
    status.input.flags = aBAD | aOLD;
    core.signals[status.name] = &status;
    tm_sig system_ok;
    core.signals["_ok"] = &system_ok;

    chk_device device(&section);
    device.var_ok = "ok_p1";
    device.name.reset(new std::string("First"));
    device.check(1, &core);
    EXPECT_EQ(device.state.signal, &status);
    EXPECT_EQ(core.writers.at(&status), &device);
    // Valid from the start, the rest of the quality as it was.
    EXPECT_EQ(status.value.flags, aINIT);
    // The check removed aBAD and left aOLD. In the value it likewise removed aBAD and left aINIT.
    EXPECT_EQ(status.input.flags, aOLD);
    // The state is entered under the variable's name with an underscore in front, "_ok_p1" for
    // "ok_p1". The core keeps the address of a member, so the device has to outlive its use there.
    EXPECT_EQ(core.ok_states.at("_ok_p1"), &device.state);

    // In these paths a device shows its variable before its name, or before its tag when it has no
    // name. With an empty variable only the space remains, hence the two spaces in the first text.
    struct row {
        const char* name;
        const char* var_ok;
        std::string text;
        bool fatal;
    } rows[] = {
        {"required", "", "Нужен var_ok (var_ok) : 'tmChkDevice' (tmChkSection /  tmChkDevice)", true},
        {"a system signal", "_ok",
         "Системный сигнал _ok в var_ok (var_ok) : 'tmChkDevice' (tmChkSection / _ok tmChkDevice)", false},
        {"written by another object", "ok_p1",
         "Сигнал ok_p1 из var_ok (var_ok) уже записан\r\n"
         " : 'tmChkDevice' (tmChkSection / ok_p1 tmChkDevice)\r\n"
         " : 'tmChkDevice' (tmChkSection / ok_p1 First)",
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        // The devices are new for each row but share one core, so the last row meets the claim
        // made by "First".
        chk_device other(&section);
        other.var_ok = r.var_ok;
        const qv_exception_ref_init e = thrown_by([&] { other.check(1, &core); });
        EXPECT_EQ(std::string(e.what()), r.text);
        EXPECT_EQ(e.fatal, r.fatal);
        // The pointer to the core is stored only once the checks have passed.
        EXPECT_EQ(other.core, nullptr);
    }
    // A rejected claim must not mark the signal valid: the flags are still those of a new signal,
    // with aBAD set.
    EXPECT_EQ(system_ok.value.flags, aBAD | aINIT);
}

TEST(TmRefCheckCatalog, MissingKeys) {
    // The failing checks look up names that have no entry and so add to the shared tables, which
    // this object undoes at the end.
    name_tables names;
    tm_test_catalog empty("", "{}");
    chk_obj obj(nullptr, "Obj");
    // A key missing from the server catalogue leaves only the object's name.
    EXPECT_STREQ(thrown_by([&] { obj.require_parent(); }).what(), " : 'tmChkObj' (Obj)");
    EXPECT_STREQ(thrown_by([&] { obj.check_int_range(9, 0, 1, "p", false); }).what(), " : 'tmChkObj' (Obj)");
    // One missing from the message table shows the key and the default text.
    EXPECT_STREQ(thrown_by([&] { obj.require_child_type(nullptr, "folder"); }).what(),
                 "<refCheckChildTp>: must have a child component 'folder' : 'tmChkObj' (Obj)");
    EXPECT_STREQ(thrown_by([&] { obj.raise_repeat("3", "p", false); }).what(),
                 "<queRepeat>: Parameter 'p'. Repeat value '3'. Must be unique : 'tmChkObj' (Obj)");
}

// ---- Check passes ----

// Writes each of its checks into a shared journal and fails when told.
class journal_obj : public tm_ref, public i_started {
public:
    journal_obj(tm_ref* parent, const char* nm, std::vector<std::string>* journal)
        : tm_ref(parent), journal(journal) {
        name.reset(new std::string(nm));
    }
    std::string tag() const override { return "tmChkJournal"; }
    // The initialisation decides by this pointer whether an object goes into the list to be
    // started, so null keeps it out.
    i_started* as_started() override { return startable ? this : nullptr; }
    void start() override {}
    void stop() override {}
    void check(int pass, tm_queue* core) override {
        tm_ref::check(pass, core);
        // Written before the failures below, so an object that fails still shows up in the journal
        // for that pass.
        journal->push_back(*name + std::to_string(pass));
        if (pass == fail_pass) raise("сломан", fatal);
        if (pass == throw_other) throw std::runtime_error("other");
    }

    std::vector<std::string>* journal;
    bool startable = false;
    // Passes are numbered from 1 here, so 0 means the object never fails. The same holds for the
    // next member.
    int fail_pass = 0;
    int throw_other = 0;
    bool fatal = false;
};

// Gives each test an empty object list and a real log file, which is read back to compare the
// written lines.
class TmInitObjects : public ::testing::Test {
protected:
    TmInitObjects() : catalog("", message_table) {
        // Not ASSERT_TRUE, because that returns from the function and cannot be used in a
        // constructor.
        EXPECT_TRUE(log.open(dir.file("core.log").c_str(), 1000000, 0));
        core.log = &log;
    }
    ~TmInitObjects() override { log.close(); }

    // The list takes the object over, so the returned pointer is good only until the list is
    // cleared.
    journal_obj* add(tm_ref* parent, const char* nm) {
        auto* o = new journal_obj(parent, nm, &journal);
        core.objects.push_back(o);
        return o;
    }
    // Tag and text of every line written so far.
    std::vector<std::string> lines() {
        // A record begins with its newline, so the search starts at one and the text runs up to
        // the next. With newlines at 0 and 60, the part kept starts at 22 and is 38 characters
        // long. The last record has no newline after it and runs to the end of the file.
        std::vector<std::string> out;
        const std::string text = tm_test::read_file(log.file_path());
        size_t at = 0;
        while ((at = text.find('\n', at)) != std::string::npos) {
            const size_t next = text.find('\n', at + 1);
            // "\n" + 21 characters of local time, then the tag.
            out.push_back(
                text.substr(at + 22, next == std::string::npos ? std::string::npos : next - at - 22));
            // After the last record this is npos, the next search finds nothing, and the loop
            // ends.
            at = next;
        }
        return out;
    }

    name_tables names;
    tm_test::temp_dir dir;
    tm_test_catalog catalog;
    qvCODE::qv_log log;
    tm_sig command;
    tm_fake_queue core;
    std::vector<std::string> journal;
    std::list<i_started*> started;
};

// Links the pairs: throws like a pair without its partner when told.
bool link_fails = false;
// Counted outside the function because a plain function keeps no state between tests. Tests that
// look at the count set it to zero first.
int link_calls = 0;
void test_link_pairs(tm_queue* core) {
    ++link_calls;
    // Raised in the name of the first object, so the list must not be empty when link_fails is
    // set.
    if (link_fails) core->objects.front()->raise("без пары", true);
}

// Expects pass 1 to finish for the whole list before pass 2 begins, so that in pass 2 an object
// can rely on what the others registered.
TEST_F(TmInitObjects, BothPassesInDocumentOrder) {
    journal_obj* a = add(nullptr, "A");
    journal_obj* b = add(a, "B");
    b->startable = true;
    journal_obj* off = add(a, "Off");
    off->startable = true;
    journal_obj* below_off = add(off, "BelowOff");
    below_off->startable = true;
    // The flag sits on the parent alone, yet the object below it is skipped as well: neither of
    // them appears in the journal.
    off->flags |= tm_ref_flag_off;
    // Entries with a null partner, to see that the tables are emptied once the pairs have been
    // linked.
    core.tu_on[&command] = nullptr;
    core.tu_off[&command] = nullptr;
    // A leftover entry, which has to be gone before new objects are collected.
    started.push_back(nullptr);
    link_fails = false;
    link_calls = 0;

    EXPECT_EQ(tm_init_objects(&core, started, test_link_pairs), 1);
    EXPECT_EQ(journal, (std::vector<std::string>{"A1", "B1", "A2", "B2"}));
    // BelowOff could be started too, but it was skipped, and A does not offer the interface.
    EXPECT_EQ(started, (std::list<i_started*>{b}));
    EXPECT_EQ(link_calls, 1);
    EXPECT_TRUE(core.tu_on.empty());
    EXPECT_TRUE(core.tu_off.empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{" | MES | Инициализация", " | MES | Всего ошибок 0"}));
}

// Runs the same failure once as non-fatal and once as fatal. The result is the same both times, so
// the flag does not decide whether the load goes on.
TEST_F(TmInitObjects, FirstErrorEndsBothPasses) {
    for (bool fatal : {false, true}) {
        SCOPED_TRACE(fatal);
        journal.clear();
        // Drops the objects of the previous turn. The list of started objects still points to one
        // of them, but it is cleared at the beginning of the next call.
        core.objects.clear_owned();
        journal_obj* a = add(nullptr, "A");
        a->startable = true;
        journal_obj* bad = add(nullptr, "Bad");
        bad->fail_pass = 1;
        bad->fatal = fatal;
        journal_obj* worse = add(nullptr, "Worse");
        // Would fail as well but is never reached, which the journal and the error count of 1 both
        // show.
        worse->fail_pass = 1;
        core.tu_on[&command] = nullptr;
        link_calls = 0;

        EXPECT_EQ(tm_init_objects(&core, started, test_link_pairs), 0);
        EXPECT_EQ(journal, (std::vector<std::string>{"A1", "Bad1"}));
        // What pass 1 appended before the error stays.
        EXPECT_EQ(started, (std::list<i_started*>{a}));
        EXPECT_EQ(link_calls, 0);
        // The pairs were not linked, so the table keeps its entry. The second turn sets the same
        // key again and the size stays 1.
        EXPECT_EQ(core.tu_on.size(), 1u);
    }
    const std::vector<std::string> once = {" | MES | Инициализация", " | ERR | сломан : 'tmChkJournal' (Bad)",
                                           " | MES | Всего ошибок 1"};
    std::vector<std::string> twice = once;
    // The log stays open over both turns and is appended to, so the same three lines are expected
    // twice.
    twice.insert(twice.end(), once.begin(), once.end());
    EXPECT_EQ(lines(), twice);
}

TEST_F(TmInitObjects, ErrorInPassTwo) {
    add(nullptr, "A");
    add(nullptr, "B")->fail_pass = 2;
    add(nullptr, "C");
    EXPECT_EQ(tm_init_objects(&core, started, nullptr), 0);
    // C is checked in pass 1 but not in pass 2, because B ends that pass. A null link function is
    // accepted.
    EXPECT_EQ(journal, (std::vector<std::string>{"A1", "B1", "C1", "A2", "B2"}));
}

TEST_F(TmInitObjects, PairLinkingErrorIsLoggedButTheLoadSucceeds) {
    add(nullptr, "A");
    core.tu_on[&command] = nullptr;
    link_fails = true;
    EXPECT_EQ(tm_init_objects(&core, started, test_link_pairs), 1);
    // The variable is shared by the whole program, so it is reset at once for the tests that
    // follow.
    link_fails = false;
    // The exception leaves the linking step before the tables are emptied.
    EXPECT_EQ(core.tu_on.size(), 1u);
    // The linking error gets its own line but is not added to the total, which stays 0 and fits
    // the returned 1.
    EXPECT_EQ(lines(),
              (std::vector<std::string>{" | MES | Инициализация", " | ERR | без пары : 'tmChkJournal' (A)",
                                        " | MES | Всего ошибок 0"}));
}

// An empty list counts as a failed load and returns 0. The old list of started objects is cleared
// all the same, and the log gets a warning in place of the error total.
TEST_F(TmInitObjects, NoObjects) {
    started.push_back(nullptr);
    EXPECT_EQ(tm_init_objects(&core, started, test_link_pairs), 0);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(lines(), (std::vector<std::string>{" | MES | Инициализация",
                                                 " | WAR | The list of objects to initialize is empty"}));
}

TEST_F(TmInitObjects, OtherExceptionsPassThrough) {
    add(nullptr, "A")->throw_other = 1;
    // Just the exceptions raised by the checks are turned into log lines. Others reach the caller,
    // who has to be ready for them.
    EXPECT_THROW(tm_init_objects(&core, started, nullptr), std::runtime_error);
}

TEST(TmInitObjectsCatalog, DefaultsWithoutCatalogue) {
    tm_test::temp_dir dir;
    tm_test_catalog empty("", "{}");
    qvCODE::qv_log log;
    ASSERT_TRUE(log.open(dir.file("core.log").c_str(), 1000000, 0));
    tm_fake_queue core;
    core.log = &log;
    std::list<i_started*> started;
    core.objects.push_back(new chk_obj(nullptr, "A"));
    // One object with nothing to complain about is enough to get past the empty-list case and
    // reach the final count.
    EXPECT_EQ(tm_init_objects(&core, started, nullptr), 1);
    const std::string text = tm_test::read_file(log.file_path());
    // Searches for a part of the text, because the local time in front of the tag changes from run
    // to run.
    EXPECT_NE(text.find(" | MES | <queInit>: Initialization"), std::string::npos) << text;
    EXPECT_NE(text.find(" | MES | <queInitErrCount>: Total initialization errors 0"), std::string::npos)
        << text;
    log.close();
}

}  // namespace
