// The archive seam of the runtime core: without a registered factory the core
// has no archive and every archive read finds nothing; with one (a fake here,
// archive/ in the program) the core makes both archives at its first START in
// work mode, hands them their signals and CALC's changes, forwards the reads
// of scripts, history, acknowledgements and backups to the right one, stops
// them at STOP and deletes them with itself.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>

#include "core/tm_archive.h"
#include "qv/qv_file.h"
#include "tests/core/tm_core_test.h"

using tm_core_test::installation;

namespace {

// What the fake archives were asked, in order, over the whole case.
std::mutex calls_lock;
std::vector<std::string> calls;

void note(const std::string& call) {
    std::lock_guard<std::mutex> l(calls_lock);
    calls.push_back(call);
}
std::vector<std::string> taken_calls() {
    std::lock_guard<std::mutex> l(calls_lock);
    std::vector<std::string> out;
    out.swap(calls);
    return out;
}

// Answers every call with the archive's name ("ts" or "ti") and notes it.
class fake_archive : public i_archive, public i_archive_query, public i_archive_files {
public:
    explicit fake_archive(const char* name) : name_(name) {}
    ~fake_archive() override { note(name_ + " deleted"); }

    void start(qvCODE::qv_cfg&) override {
        note(name_ + " start");
        stopped_ = false;
    }
    bool is_stopped() override { return stopped_; }
    void request_stop() override {
        note(name_ + " stop");
        stopped_ = true;
    }
    void set_disk_free_signal(tm_sig* s) override { note(name_ + " disk " + name_of(s)); }
    void set_state_signal(tm_sig* s) override { note(name_ + " state " + name_of(s)); }
    void set_db_size_signal(tm_sig* s) override { note(name_ + " size " + name_of(s)); }
    // Takes the whole list, noted in name order.
    void push(tm_upd_list& list) override {
        std::set<std::string> values;
        for (const tUPD& u : list)
            values.insert(u.sig->name + "=" + std::to_string(static_cast<int>(u.value.value)));
        std::string text = name_ + " push";
        for (const std::string& v : values) text += " " + v;
        note(text);
        list.clear();
    }
    bool value_at_or_before(tm_sig* s, long long time_ms, muDS& out) override {
        note(name_ + " before " + s->name);
        out = muDS{1.0, 0, time_ms};
        return true;
    }
    bool value_at_or_after(tm_sig* s, long long time_ms, muDS& out) override {
        note(name_ + " after " + s->name);
        out = muDS{2.0, 0, time_ms};
        return false;
    }
    int query_series(tm_archive_query& q) override {
        note(name_ + " series " + q.sig->name);
        q.result.push_back(muDS{3.0, 0, q.from});
        return 1;
    }
    long long cleanup_stamp() override {
        note(name_ + " cleanup stamp");
        return name_ == "ti" ? 1709250000000LL : -1;
    }
    i_archive_query* query() override { return this; }
    i_archive_files* files() override { return this; }

    bool last_acks_json(const std::string& user, std::string& text) override {
        ++acks_built;
        note(name_ + " acks " + user);
        text = acks_ok ? "[[\"" + user + "\"," + std::to_string(acks_built) + "]]" : "partial";
        return acks_ok;
    }
    std::string copy_file(const std::string& source, const std::string& target,
                          qvCODE::i_backupdb_progress*) override {
        return name_ + " " + source + ">" + target;
    }
    void list_files(std::list<std::string>& out) override { out.push_back(name_ + ".sqlite"); }

    static inline bool acks_ok = true;
    static inline int acks_built = 0;

private:
    static std::string name_of(tm_sig* s) { return s ? s->name : "none"; }

    std::string name_;
    std::atomic<bool> stopped_{true};
};

i_archive* make_fake(tm_queue*, tm_archive_kind kind) {
    note(kind == tm_archive_ti ? "make ti" : "make ts");
    return new fake_archive(kind == tm_archive_ti ? "ti" : "ts");
}

// ts: an archived status signal; ti, tint: archived measurements; plain:
// not archived; _DBTSsz is read by an expression, so the status archive gets
// it as its size signal.
const char* const archive_conf =
    "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
    "<ref tp=\"sig\" a=\"1\" var=\"ts\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"ti\" sigtp=\"2\" sigpr=\"1\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"tint\" sigtp=\"1\" sigpr=\"0\" db=\"1\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"plain\"/>"
    "<ref tp=\"sig\" a=\"1\" var=\"size\" sigtp=\"2\" sigpr=\"1\"><exp>_DBTSsz</exp></ref>"
    "</ref></REFs>";

class ArchiveSeam : public ::testing::Test {
protected:
    void SetUp() override {
        qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
        fake_archive::acks_ok = true;
        fake_archive::acks_built = 0;
        taken_calls();
        core = inst.core();
        ASSERT_EQ(core->load_config(archive_conf, false, false), 1)
            << ::testing::PrintToString(inst.log().lines("ERR"));
    }
    void TearDown() override {
        core.reset();
        tm_set_archive_factory(nullptr);
    }

    void push(const char* name, double value) {
        tm_upd_list list;
        tm_upd_list_push(list, core->signals.at(name), muDS{value, 0, 1700000000000});
        core->push_values(list);
    }

    installation inst;
    std::unique_ptr<tm_buff> core;
};

TEST_F(ArchiveSeam, WithoutAFactoryThereIsNothingToRead) {
    tm_set_archive_factory(nullptr);
    core->start(false);
    push("ts", 1);
    EXPECT_TRUE(tm_test::wait_for(
        [&] {
            tm_rlock l(&core->signal_mutex);
            return core->signals.at("ts")->value.value == 1;
        },
        3000));
    muDS v{9, 0, 9};
    tm_archive_query q;
    q.name = "ti";
    std::list<std::string> files;
    EXPECT_EQ(core->archive_last(core->signals.at("ts"), 10, v), 0);
    EXPECT_EQ(core->archive_first(core->signals.at("ti"), 10, v), 0);
    EXPECT_EQ(core->query_archive(q), 0);
    EXPECT_EQ(q.sig, core->signals.at("ti"));
    EXPECT_TRUE(q.result.empty());
    EXPECT_EQ(core->backup_ts_file("s", "t", nullptr), "no archive");
    EXPECT_EQ(core->backup_ti_file("s", "t", nullptr), "no archive");
    core->list_ts_files(files);
    core->list_ti_files(files);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(core->ti_cleanup_stamp(), 0);
    // Acknowledgements are built empty and keep their version.
    std::string text = "x";
    core->cvit_add_ref("u");
    EXPECT_EQ(core->cvit_text("u", text), 1);
    EXPECT_EQ(text, "");
    core->stop();
}

TEST_F(ArchiveSeam, TheRegisteredArchivesGetTheirSignalsChangesAndStop) {
    tm_set_archive_factory(make_fake);
    // Wait mode opens no archive.
    core->start(true);
    core->stop();
    EXPECT_TRUE(taken_calls().empty());
    core->start(false);
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"make ts", "make ti", "ts disk none", "ts state _DBTS",
                                                       "ts size _DBTSsz", "ts start", "ti state _DBTI",
                                                       "ti size none", "ti start"}));
    // Each archived change goes to the archive of its kind; the plain one to
    // neither.
    push("plain", 4);
    push("ts", 1);
    push("ti", 2);
    push("tint", 3);
    std::vector<std::string> pushed;
    EXPECT_TRUE(tm_test::wait_for(
        [&] {
            for (const std::string& c : taken_calls()) pushed.push_back(c);
            return pushed.size() >= 2;
        },
        3000));
    EXPECT_EQ(pushed, (std::vector<std::string>{"ts push ts=1", "ti push ti=2 tint=3"}));

    core->stop();
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"ts stop", "ti stop"}));
    // The next START starts the same archives again.
    core->start(false);
    EXPECT_EQ(taken_calls(),
              (std::vector<std::string>{"ts disk none", "ts state _DBTS", "ts size _DBTSsz", "ts start",
                                        "ti state _DBTI", "ti size none", "ti start"}));
    core->stop();
    taken_calls();
    core.reset();
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"ts deleted", "ti deleted"}));
}

TEST_F(ArchiveSeam, ReadsGoToTheArchiveOfTheSignalsKind) {
    tm_set_archive_factory(make_fake);
    core->start(false);
    taken_calls();
    tm_sig* ts = core->signals.at("ts");
    tm_sig* ti = core->signals.at("ti");
    muDS v{0, 0, 0};
    EXPECT_EQ(core->archive_last(ts, 10, v), 1);
    EXPECT_EQ(v.time, 10);
    EXPECT_EQ(core->archive_last(ti, 11, v), 1);
    EXPECT_EQ(core->archive_first(core->signals.at("tint"), 12, v), 0);
    EXPECT_EQ(core->archive_last(core->signals.at("plain"), 13, v), 0);
    EXPECT_EQ(core->archive_last_by_name("ts", 14, v), 1);
    EXPECT_EQ(core->archive_last_by_name("none", 15, v), 0);
    tm_archive_query q;
    q.name = "ti";
    EXPECT_EQ(core->query_archive(q), 1);
    EXPECT_EQ(q.sig, ti);
    EXPECT_EQ(q.result.size(), 1u);
    q.name = "plain";
    EXPECT_EQ(core->query_archive(q), 0);
    EXPECT_EQ(q.sig, core->signals.at("plain"));
    q.name = "none";
    EXPECT_EQ(core->query_archive(q), 2);
    EXPECT_EQ(taken_calls(), (std::vector<std::string>{"ts before ts", "ti before ti", "ti after tint",
                                                       "ts before ts", "ti series ti"}));

    EXPECT_EQ(core->backup_ts_file("s", "t", nullptr), "ts s>t");
    EXPECT_EQ(core->backup_ti_file("s", "t", nullptr), "ti s>t");
    std::list<std::string> files;
    core->list_ts_files(files);
    core->list_ti_files(files);
    EXPECT_EQ(files, (std::list<std::string>{"ts.sqlite", "ti.sqlite"}));
    EXPECT_EQ(tm_backup_server_stub(), 1);
    // The meters' clean-up stamp is the measurement archive's.
    taken_calls();
    EXPECT_EQ(core->ti_cleanup_stamp(), 1709250000000LL);
    EXPECT_EQ(taken_calls(), std::vector<std::string>{"ti cleanup stamp"});
    core->stop();
}

TEST_F(ArchiveSeam, AcknowledgementVersionsFollowTheRebuilds) {
    tm_set_archive_factory(make_fake);
    std::string out = "x";
    // No archive yet: the text is built empty and the version stays.
    EXPECT_EQ(core->cvit_version("u"), 1);
    core->cvit_add_ref("u");
    EXPECT_EQ(core->cvit_text("u", out), 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(fake_archive::acks_built, 0);

    core->start(false);
    taken_calls();
    core->cvit_add_ref("u");
    core->cvit_refresh("u");
    EXPECT_EQ(core->cvit_version("u"), 2);
    EXPECT_EQ(core->cvit_text("u", out), 2);
    EXPECT_EQ(out, "[[\"u\",1]]");
    core->cvit_refresh("u");
    EXPECT_EQ(core->cvit_text("u", out), 3);
    EXPECT_EQ(out, "[[\"u\",2]]");
    // A failed rebuild leaves the version and an empty text.
    fake_archive::acks_ok = false;
    core->cvit_refresh("u");
    EXPECT_EQ(core->cvit_text("u", out), 3);
    EXPECT_EQ(out, "");
    // Users without an entry are not asked for.
    core->cvit_refresh("nobody");
    EXPECT_EQ(fake_archive::acks_built, 3);
    EXPECT_EQ(core->cvit_text("nobody", out), 0);

    // A new entry is built on first use, by the status archive.
    fake_archive::acks_ok = true;
    core->cvit_add_ref("w");
    EXPECT_EQ(core->cvit_text("w", out), 2);
    EXPECT_EQ(out, "[[\"w\",4]]");
    for (const std::string& c : taken_calls()) EXPECT_EQ(c.compare(0, 8, "ts acks "), 0) << c;

    // The entry goes with its last reference; a release of a user without one
    // leaves nothing behind.
    core->cvit_release("u");
    EXPECT_EQ(core->cvit_version("u"), 3);
    core->cvit_release("u");
    EXPECT_EQ(core->cvit_version("u"), 1);
    core->cvit_release("x");
    EXPECT_EQ(core->cvit_text("x", out), 0);
    EXPECT_EQ(core->cvit_version("w"), 2);
    core->stop();
}

TEST(UserActions, RecordsAreTakenByExactTimeAndTheOldestGoBeyondTheCap) {
    tm_user_actions actions;
    tm_sig a, b;
    actions.add(&a, "ivanov", 2000);
    actions.add(&a, "petrov", 1000);
    actions.add(&b, "sidorov", 2000);
    std::string user;
    tm_rlock l(&actions.lock);
    EXPECT_FALSE(actions.take(&a, 1500, user));
    ASSERT_TRUE(actions.take(&a, 1000, user));
    EXPECT_EQ(user, "petrov");
    EXPECT_FALSE(actions.take(&a, 1000, user)) << "taken once";
    EXPECT_EQ(actions.count, 2u);

    for (size_t i = 0; i < tm_user_actions::max_records; ++i)
        actions.add(&b, "u" + std::to_string(i), 3000 + static_cast<long long>(i));
    EXPECT_EQ(actions.count, tm_user_actions::max_records);
    EXPECT_EQ(actions.records.size(), tm_user_actions::max_records);
    EXPECT_FALSE(actions.take(&a, 2000, user)) << "the oldest two went";
    EXPECT_FALSE(actions.take(&b, 2000, user));
    ASSERT_TRUE(actions.take(&b, 3000, user));
    EXPECT_EQ(user, "u0");
}

}  // namespace
