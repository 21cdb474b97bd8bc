// The archives of archive/ behind the runtime core's archive seam: the
// factory this folder registers, what both answer before their start, the
// start and stop protocol with the core, and what the core hands the
// archives: users and acknowledgements, and a live client's feed while CALC
// runs.
#include "archive/tm_dbti.h"
#include "archive/tm_dbts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/tm_sigs.h"
#include "core/tm_buff.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "tests/core/tm_core_test.h"
#include "tests/support/tm_test_sqlite.h"

using tm_core_test::installation;

namespace {

TEST(Archives, FactoryIsRegisteredAndMakesBothKinds) {
    EXPECT_EQ(tm_archive_factory_installed(), tm_make_archive);
    installation inst;
    auto core = inst.core();
    std::unique_ptr<i_archive> ts(tm_make_archive(core.get(), tm_archive_ts));
    std::unique_ptr<i_archive> ti(tm_make_archive(core.get(), tm_archive_ti));
    auto* status = dynamic_cast<tm_dbts*>(ts.get());
    auto* measurement = dynamic_cast<tm_dbti*>(ti.get());
    ASSERT_NE(status, nullptr);
    ASSERT_NE(measurement, nullptr);
    EXPECT_EQ(ts->query(), &status->query_view);
    EXPECT_EQ(ti->query(), &measurement->query_view);
    EXPECT_EQ(ts->files(), static_cast<i_archive_files*>(status));
    EXPECT_EQ(ti->files(), static_cast<i_archive_files*>(measurement));
}

TEST(Archives, BeforeTheirStartBothAnswerAsClosedArchives) {
    installation inst;
    auto core = inst.core();
    for (tm_archive_kind kind : {tm_archive_ts, tm_archive_ti}) {
        SCOPED_TRACE(kind);
        std::unique_ptr<i_archive> archive(tm_make_archive(core.get(), kind));
        EXPECT_TRUE(archive->is_stopped());
        archive->request_stop();
        EXPECT_TRUE(archive->is_stopped());
        tm_ref_sig sig(nullptr);
        sig.name = "s";
        muDS v{};
        EXPECT_FALSE(archive->value_at_or_before(&sig, 1, v));
        EXPECT_FALSE(archive->value_at_or_after(&sig, 1, v));
        tm_archive_query q;
        q.sig = &sig;
        EXPECT_EQ(archive->query_series(q), 2);
        EXPECT_TRUE(q.result.empty());
        i_archive_query* view = archive->query();
        const int client = 0;
        std::string text = "x";
        EXPECT_FALSE(view->last_acks_json("u", text));
        EXPECT_EQ(view->query_events(&client, "1;10", text), 0);
        EXPECT_EQ(view->write_ack("s", "u"), 0);
        EXPECT_EQ(view->query_history(&client, "10;;;s"), 0);
        text = "x";
        EXPECT_EQ(view->next_history_chunk(&client, text), 0);
        EXPECT_EQ(text, "x");
        EXPECT_EQ(archive->files()->copy_file("a", "b", nullptr), "не найден файл: a");
        std::list<std::string> files;
        archive->files()->list_files(files);
        EXPECT_TRUE(files.empty());
        EXPECT_EQ(archive->cleanup_stamp(), 0);
    }
}

// What the registered factory made for the core, by kind.
i_archive* made[2] = {nullptr, nullptr};
i_archive* make_and_note(tm_queue* core, tm_archive_kind kind) {
    return made[kind] = tm_make_archive(core, kind);
}

// A core in a fresh installation, started in work mode with the signals
// given, whose archives the registered factory made.
class CoreArchives : public ::testing::Test {
protected:
    void start_core(const std::string& signals) {
        tm_set_archive_factory(make_and_note);
        qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
        core = inst.core();
        ASSERT_EQ(core->load_config(
                      "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">" + signals + "</ref></REFs>",
                      false, false),
                  1);
        core->start(false);
        tm_set_archive_factory(tm_make_archive);
    }

    installation inst;
    std::unique_ptr<tm_buff> core;
};

TEST_F(CoreArchives, TheCoreMakesAndStartsThemAtItsFirstWorkStart) {
    start_core("");
    auto* ts = dynamic_cast<tm_dbts*>(made[tm_archive_ts]);
    auto* ti = dynamic_cast<tm_dbti*>(made[tm_archive_ti]);
    ASSERT_NE(ts, nullptr);
    ASSERT_NE(ti, nullptr);
    EXPECT_FALSE(ts->is_stopped());
    EXPECT_FALSE(ti->is_stopped());
    EXPECT_NE(ts->state_signal(), nullptr);
    core->stop();
    EXPECT_TRUE(ts->is_stopped());
    EXPECT_TRUE(ti->is_stopped());
}

TEST_F(CoreArchives, TheCoreHandsTheStatusArchiveItsUsersAndAcknowledgements) {
    start_core("<ref tp=\"sig\" a=\"1\" var=\"TS1\" db=\"1\"/>");
    i_archive* ts = made[tm_archive_ts];
    tm_sig* signal = core->signals.at("TS1");

    // A value set by a user, through CALC to the archive's row.
    const long long at = qvCODE::qv_NowMs() - 1000;
    core->user_actions.add(signal, "ivanov", at);
    tm_upd_list list;
    tm_upd_list_push(list, signal, muDS{1, 0, at});
    core->push_values(list);
    muDS v{};
    EXPECT_TRUE(tm_test::wait_for([&] { return ts->value_at_or_before(signal, at, v); }, 5000));

    // An acknowledgement rebuilds the user's text.
    core->cvit_add_ref("ivanov");
    const int version = core->cvit_version("ivanov");
    ASSERT_EQ(ts->query()->write_ack("TS1", "ivanov"), 1);
    std::string text;
    EXPECT_EQ(core->cvit_text("ivanov", text), version + 1);
    EXPECT_EQ(text.rfind("[[\"TS1\",", 0), 0u) << text;
    core->stop();
    EXPECT_EQ(
        tm_test::sqlite(tm_path_ts_db(), "SELECT fVR, fTP, fVL, fUN FROM vMES WHERE fID > 0 ORDER BY fDT;"),
        "TS1|0|1.0|ivanov\nTS1|30|0.0|ivanov\n");
    EXPECT_EQ(core->user_actions.count, 0u);
}

TEST_F(CoreArchives, ALiveClientWatchesWhileCalcRuns) {
    start_core(
        "<ref tp=\"sig\" a=\"1\" var=\"m1\" sigtp=\"2\" sigpr=\"1\" db=\"1\"/>"
        "<ref tp=\"sig\" a=\"1\" var=\"free\" sigtp=\"2\" sigpr=\"1\"/>");
    i_archive_query* view = made[tm_archive_ti]->query();
    const int client = 0;
    // Watched before CALC has seen either signal change, and while it runs.
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        for (int i = 0; !stop && i < 2000; ++i) {
            tm_upd_list list;
            const long long now = qvCODE::qv_NowMs() + i;
            tm_upd_list_push(list, core->signals.at("m1"), muDS{double(i), 0, now});
            tm_upd_list_push(list, core->signals.at("free"), muDS{double(i), 0, now});
            core->push_values(list);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    ASSERT_EQ(view->query_history(&client, "100;60000;;m1,free"), 1);
    std::string out;
    EXPECT_EQ(view->next_history_chunk(&client, out), 0) << "live";
    std::string fed;
    EXPECT_TRUE(tm_test::wait_for(
        [&] {
            std::string part;
            view->take_output(&client, part);
            fed += part;
            return fed.find("#m1;2;") != std::string::npos && fed.find("#free;2;") != std::string::npos;
        },
        10000))
        << fed;
    stop = true;
    producer.join();
    view->remove_client(&client);
    core->stop();
    EXPECT_EQ(tm_test::sqlite(tm_path_ti_db(),
                              "SELECT count(*) > 0 FROM vMES WHERE fVR = 'm1';\n"
                              "SELECT count(*) FROM tSIG WHERE fVR = 'free';\n"),
              "1\n0\n");
}

}  // namespace
