#include "app/tm_ref.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "qv/qv_time.h"
#include "tests/app/tm_fake_queue.h"

using qvCODE::qv_xml_elem;

namespace {

// A top-level section in the manner of "INPUT": answers as_root.
class test_section : public tm_root {
public:
    explicit test_section(tm_ref* parent) : tm_root(parent) {}
    std::string tag() const override { return "tmTestSection"; }
};

// A device with an availability state; restarting itself is configurable.
class test_device : public tm_ref_ok {
public:
    explicit test_device(tm_ref* parent) : tm_ref_ok(parent) {}
    std::string tag() const override { return "tmTestDevice"; }
    bool restart_on_fail() override { return restarts; }
    bool restarts = false;
};

const tm_type_registrar test_types({{"tmTestSection", tm_creator<test_section>},
                                    {"tmTestDevice", tm_creator<test_device>}});

// An element "ref" (or another tag) with the given attributes.
qv_xml_elem element(const std::map<std::string, std::string>& attrs, const std::string& tag = "ref") {
    qv_xml_elem e;
    e.tag = tag;
    e.attrs = attrs;
    return e;
}

void load(tm_ref& object, const std::map<std::string, std::string>& attrs) {
    qv_xml_elem e = element(attrs);
    object.load(&e);
}

// Sets a component name for the test's duration.
class component_name {
public:
    component_name(const std::string& tag, const std::string& text) : tag_(tag) {
        tm_component_names()[tag] = text;
    }
    ~component_name() { tm_component_names().erase(tag_); }

private:
    std::string tag_;
};

TEST(TmRef, SwitchOffFlagFromA) {
    struct row {
        const char* name;
        std::map<std::string, std::string> attrs;
        bool off;
    } rows[] = {
        {"absent", {}, true},
        {"zero", {{"a", "0"}}, true},
        {"hex zero", {{"a", "0x0"}}, true},
        {"empty", {{"a", ""}}, true},
        {"one", {{"a", "1"}}, false},
        {"five", {{"a", "5"}}, false},
        {"hex one", {{"a", "0x1"}}, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_folder f(nullptr);
        load(f, r.attrs);
        EXPECT_EQ((f.flags & tm_ref_flag_off) != 0, r.off);
        // A later load with "a" on clears the bit again; other bits stay.
        f.flags |= 0x20;
        load(f, {{"a", "1"}});
        EXPECT_EQ(f.flags, 0x20u);
    }
}

TEST(TmRef, OtherElementsChangeNothing) {
    tm_folder f(nullptr);
    load(f, {{"a", "1"}, {"nm", "A"}});
    qv_xml_elem e = element({{"a", "0"}, {"nm", "B"}}, "exp");
    f.load(&e);
    EXPECT_EQ(f.flags, 0u);
    ASSERT_TRUE(f.name);
    EXPECT_EQ(*f.name, "A");
}

TEST(TmRef, NameComesAndGoesWithNm) {
    tm_folder f(nullptr);
    load(f, {{"a", "1"}, {"nm", ""}});
    EXPECT_FALSE(f.name);
    EXPECT_EQ(f.title(), "folder");

    load(f, {{"a", "1"}, {"nm", "Group A"}});
    ASSERT_TRUE(f.name);
    EXPECT_EQ(f.title(), "Group A");

    load(f, {{"a", "1"}});
    EXPECT_FALSE(f.name);
    EXPECT_EQ(f.title(), "folder");
}

TEST(TmRef, PathUsesTitlesAndComponentNames) {
    test_section section(nullptr);
    tm_folder group(&section);
    load(group, {{"a", "1"}, {"nm", "Group A"}});
    tm_folder inner(&group);

    EXPECT_EQ(section.path(), "tmTestSection");
    EXPECT_EQ(group.path(), "tmTestSection / Group A");
    EXPECT_EQ(inner.path(), "tmTestSection / Group A / folder");
    {
        component_name n("tmTestSection", "Входы");
        EXPECT_EQ(section.type_name(), "Входы");
        EXPECT_EQ(group.path(), "Входы / Group A");
    }
    EXPECT_EQ(section.type_name(), "tmTestSection");
}

TEST(TmRef, AvailabilityObjectsShowTheirStatusSignalInPaths) {
    test_section section(nullptr);
    test_device device(&section);
    load(device, {{"a", "1"}, {"nm", "Port 1"}, {"var_ok", "ok_p1"}});
    tm_folder child(&device);
    EXPECT_EQ(device.var_ok, "ok_p1");
    EXPECT_EQ(device.title(), "ok_p1 Port 1");
    EXPECT_EQ(child.path(), "tmTestSection / ok_p1 Port 1 / folder");

    load(device, {{"a", "1"}});
    EXPECT_EQ(device.var_ok, "");
    EXPECT_EQ(device.title(), " tmTestDevice");
}

TEST(TmRef, FoldersAreTransparentThroughScope) {
    test_section section(nullptr);
    std::unique_ptr<tm_ref> outer(tm_type_registry_create(&section, "folder"));
    ASSERT_TRUE(outer);
    std::unique_ptr<tm_ref> inner(tm_type_registry_create(outer.get(), "folder"));
    ASSERT_TRUE(inner);
    tm_folder leaf_parent(inner.get());

    EXPECT_EQ(inner->parent, outer.get());
    EXPECT_EQ(inner->scope(), &section);
    EXPECT_EQ(outer->scope(), &section);
    EXPECT_EQ(section.scope(), &section);
    // A child finds its real parent through its parent's scope and a query.
    ASSERT_TRUE(leaf_parent.parent->scope());
    EXPECT_EQ(leaf_parent.parent->scope()->as_root(), &section);
    EXPECT_EQ(inner->as_root(), nullptr);

    tm_folder orphan(nullptr);
    tm_folder under_orphan(&orphan);
    EXPECT_EQ(orphan.scope(), nullptr);
    EXPECT_EQ(under_orphan.scope(), nullptr);
}

TEST(TmRef, SwitchedOffAncestorCoversTheSubtree) {
    test_section section(nullptr);
    tm_folder group(&section);
    tm_folder leaf(&group);
    EXPECT_FALSE(leaf.flag_in_chain(tm_ref_flag_off));
    group.flags |= tm_ref_flag_off;
    EXPECT_TRUE(leaf.flag_in_chain(tm_ref_flag_off));
    EXPECT_TRUE(group.flag_in_chain(tm_ref_flag_off));
    EXPECT_FALSE(section.flag_in_chain(tm_ref_flag_off));
    EXPECT_FALSE(leaf.flag_in_chain(0x40));
}

TEST(TmRef, TypeQueriesAnswerOnlyForTheirClass) {
    test_section section(nullptr);
    test_device device(&section);
    tm_folder folder(&section);
    EXPECT_EQ(section.as_root(), &section);
    EXPECT_EQ(device.as_ok(), static_cast<qvCODE::qvtm_OK*>(&device));
    for (tm_ref* r : std::vector<tm_ref*>{&section, &device, &folder}) {
        EXPECT_EQ(r->as_port(), nullptr);
        EXPECT_EQ(r->as_started(), nullptr);
        EXPECT_EQ(r->as_sig(), nullptr);
        EXPECT_EQ(r->as_canal(), nullptr);
        EXPECT_EQ(r->as_class_ts(), nullptr);
        EXPECT_EQ(r->as_spare21(), nullptr);
    }
    EXPECT_EQ(folder.as_ok(), nullptr);
    EXPECT_EQ(device.as_root(), nullptr);
}

TEST(TmRef, LiveChangeHooks) {
    tm_folder f(nullptr);
    std::map<std::string, std::string> current{{"nm", "a"}, {"tp", "folder"}};
    std::map<std::string, std::string> fresh{{"nm", "b"}, {"tp", "folder"}};
    EXPECT_TRUE(f.strip_live_attrs(current, fresh));
    EXPECT_EQ(current, (std::map<std::string, std::string>{{"tp", "folder"}}));
    EXPECT_EQ(fresh.size(), 2u);
    qv_xml_elem e = element({});
    EXPECT_FALSE(f.can_apply_text_live(&e, "x"));
}

// ---- Availability ----

class TmRefOk : public ::testing::Test {
protected:
    void SetUp() override {
        signal.name = "ok_p1";
        core.signals[signal.name] = &signal;
        load(device, {{"a", "1"}, {"nm", "Port 1"}, {"var_ok", "ok_p1"}});
        device.check(1, &core);
    }

    tm_sig signal;
    tm_fake_queue core;
    test_device device{nullptr};
};

TEST_F(TmRefOk, CheckRegistersTheState) {
    EXPECT_EQ(device.core, &core);
    EXPECT_EQ(device.state.id, "_ok_p1");
    EXPECT_EQ(device.state.signal, &signal);
    ASSERT_EQ(core.ok_states.count("_ok_p1"), 1u);
    EXPECT_EQ(core.ok_states["_ok_p1"], &device.state);
    EXPECT_EQ(device.state.value.value, 0.0);
    EXPECT_EQ(device.state.value.flags, 0u);
    EXPECT_EQ(device.state.value.time, 0);
    EXPECT_FALSE(device.is_ok());
    EXPECT_TRUE(core.ok_objects.empty());

    device.check(2, &core);
    ASSERT_EQ(core.ok_objects.size(), 1u);
    EXPECT_EQ(core.ok_objects.front(), &device);
    // It does not restart itself, so nothing watches it.
    EXPECT_TRUE(core.watch.empty());
    device.check(3, &core);
    EXPECT_EQ(core.ok_objects.size(), 1u);
}

TEST_F(TmRefOk, SetOkPublishesOnlyChanges) {
    device.state.value.flags = aBAD;
    device.set_ok(false);
    EXPECT_TRUE(core.values.empty());

    const long long before = qvCODE::qv_NowMs();
    device.set_ok(true);
    device.set_ok(true);
    ASSERT_EQ(core.values.size(), 1u);
    ASSERT_EQ(core.oks.size(), 1u);
    EXPECT_TRUE(device.is_ok());
    EXPECT_EQ(device.state.value.value, 1.0);
    EXPECT_EQ(device.state.value.flags, aBAD);  // flags are the object's own business
    EXPECT_GE(device.state.value.time, before);
    EXPECT_EQ(core.values.front().sig, device.state.signal);
    EXPECT_EQ(core.values.front().value.value, 1.0);
    EXPECT_EQ(core.values.front().value.time, device.state.value.time);
    EXPECT_EQ(core.oks.front().state, &device.state);
    EXPECT_EQ(core.oks.front().value.value, 1.0);

    device.set_ok(false);
    ASSERT_EQ(core.values.size(), 2u);
    ASSERT_EQ(core.oks.size(), 2u);
    EXPECT_EQ(core.oks.back().value.value, 0.0);
    EXPECT_FALSE(device.is_ok());
}

TEST_F(TmRefOk, NothingIsPublishedWhileTheCoreStopsItsObjects) {
    core.stopping = 1;
    device.set_ok(true);
    EXPECT_TRUE(core.values.empty());
    EXPECT_TRUE(core.oks.empty());
    EXPECT_FALSE(device.is_ok());
    core.stopping = 0;
    device.set_ok(true);
    EXPECT_EQ(core.oks.size(), 1u);
}

TEST_F(TmRefOk, SilentPresetPublishesNothing) {
    device.state.value = muDS{0.0, aBAD, 1234};
    device.set_ok_silent(true);
    EXPECT_TRUE(device.is_ok());
    EXPECT_EQ(device.state.value.flags, 0u);
    EXPECT_EQ(device.state.value.time, 1234);
    EXPECT_TRUE(core.values.empty());
    EXPECT_TRUE(core.oks.empty());
    // The preset is the state that later reports compare with.
    device.set_ok(true);
    EXPECT_TRUE(core.oks.empty());
}

TEST_F(TmRefOk, TheAvailabilityInterfaceReachesTheObject) {
    qvCODE::qvtm_OK* ok = device.as_ok();
    ok->set_ok(true);
    EXPECT_TRUE(ok->is_ok());
    EXPECT_EQ(core.oks.size(), 1u);
}

TEST_F(TmRefOk, RestartingObjectsAreWatchedWhileNotOk) {
    device.restarts = true;
    const long long before = qvCODE::qv_NowMs();
    device.check(2, &core);
    ASSERT_EQ(core.watch.count(&device), 1u);
    const long long since = core.watch[&device];
    EXPECT_GE(since, before);

    // A second not-OK note keeps the time since which it is not OK.
    core.note_ok_change(false, &device);
    EXPECT_EQ(core.watch[&device], since);

    device.set_ok(true);
    EXPECT_EQ(core.watch.count(&device), 0u);
    device.set_ok(false);
    EXPECT_EQ(core.watch.count(&device), 1u);
}

TEST_F(TmRefOk, ObjectsThatDoNotRestartAreNotWatched) {
    core.note_ok_change(false, &device);
    EXPECT_TRUE(core.watch.empty());
    device.set_ok(true);
    device.set_ok(false);
    EXPECT_TRUE(core.watch.empty());
}

// A core whose hand-over may be called from several threads at once.
class locked_queue : public tm_fake_queue {
public:
    void push_values(tm_upd_list& list) override {
        tm_rlock l(&lock);
        tm_fake_queue::push_values(list);
    }
    void push_ok_states(tm_ok_list& list) override {
        tm_rlock l(&lock);
        tm_fake_queue::push_ok_states(list);
    }
    tm_rmutex lock;
};

TEST(TmRefOkThreads, ReportsFromSeveralThreads) {
    locked_queue core;
    tm_sig signal;
    core.signals["ok"] = &signal;
    test_device device(nullptr);
    load(device, {{"a", "1"}, {"var_ok", "ok"}});
    device.restarts = true;
    device.check(1, &core);
    device.check(2, &core);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&device, t] {
            for (int i = 0; i < 500; ++i) {
                device.set_ok(((i + t) & 1) != 0);
                (void)device.is_ok();
            }
        });
    }
    for (auto& t : threads) t.join();
    tm_rlock l(&core.lock);
    EXPECT_EQ(core.values.size(), core.oks.size());
    EXPECT_FALSE(core.oks.empty());
}

// ---- Helpers ----

TEST(TmRefHelpers, FormatDouble) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct row {
        const char* name;
        int digits;
        double value;
        const char* text;
    } rows[] = {
        {"NaN counts as 0", 2, nan, "0"},
        {"infinity counts as 0", 0, inf, "0"},
        {"-0.5 without digits", 0, -0.5, "0"},
        {"2.5 without digits is not rounded", 0, 2.5, "2"},
        {"negative digits take the whole part", -1, -7.9, "-7"},
        {"huge value without digits saturates", 0, 1e30, "9223372036854775807"},
        {"12.5 with 3 digits", 3, 12.5, "12.5"},
        {"12.0 with 3 digits", 3, 12.0, "12"},
        {"3.14159 with 2 digits", 2, 3.14159, "3.14"},
        {"rounding half away from zero", 1, -0.25, "-0.3"},
        {"rounds up to a whole number", 2, 99.999, "100"},
        {"a tiny negative value is no -0", 2, -0.001, "0"},
        {"nine digits are kept", 9, 1.123456789, "1.123456789"},
        {"large value", 1, 1e20, "100000000000000000000"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_format_double(r.digits, r.value), r.text);
    }
}

TEST(TmRefHelpers, SecondsAndMilliseconds) {
    struct row {
        const char* name;
        double seconds;
        unsigned int ms;
    } rows[] = {
        {"fraction", 1.5, 1500},
        {"sub-millisecond dropped", 0.0019, 1},
        {"zero", 0.0, 0},
        {"negative", -1.0, 0},
        {"NaN", std::numeric_limits<double>::quiet_NaN(), 0},
        {"too large", 1e12, std::numeric_limits<unsigned int>::max()},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(tm_sec_to_ms(r.seconds), r.ms);
    }
    EXPECT_DOUBLE_EQ(tm_ms_to_sec(1500), 1.5);
}

TEST(TmRefHelpers, SmallStringHelpers) {
    qv_xml_elem ref = element({{"x", "1"}});
    qv_xml_elem other = element({}, "exp");
    EXPECT_TRUE(tm_xml_elem_is_ref(&ref));
    EXPECT_FALSE(tm_xml_elem_is_ref(&other));

    std::string target = "old";
    tm_xml_attr_string(target, "x", &ref);
    EXPECT_EQ(target, "1");
    tm_xml_attr_string(target, "missing", &ref);
    EXPECT_EQ(target, "");

    const std::string s = "abc";
    EXPECT_EQ(&tm_str_or_empty(&s), &s);
    EXPECT_EQ(&tm_str_or_empty(nullptr), &tm_empty_string());
    EXPECT_TRUE(tm_empty_string().empty());

    std::string id = "ok_p1";
    tm_str_prefix_underscore(id);
    EXPECT_EQ(id, "_ok_p1");
}

TEST(TmRefHelpers, ProcessWideObjects) {
    EXPECT_EQ(&tm_config_mutex(), &tm_config_mutex());
    EXPECT_NE(&tm_config_mutex(), &tm_limits_lock());
    EXPECT_NE(&tm_limits_lock(), &tm_ts2_pair_mutex());
    // Taken before main: not later than now, and the same at every call.
    const long long start = tm_program_start_ms();
    EXPECT_GT(start, 0);
    EXPECT_LE(start, qvCODE::qv_NowMs());
    EXPECT_EQ(tm_program_start_ms(), start);
}

}  // namespace
