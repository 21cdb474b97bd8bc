// The archives of archive/ behind the runtime core's archive seam: the
// factory this folder registers, the start and stop protocol, and what the
// measurement archive answers while it stores nothing yet.
#include "archive/tm_dbts.h"

#include <gtest/gtest.h>

#include "app/tm_sigs.h"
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

TEST(Archives, StartAndStopProtocolAndEmptyAnswers) {
    installation inst;
    auto core = inst.core();
    tm_dbti ts(core.get());
    EXPECT_TRUE(ts.is_stopped());
    qvCODE::qv_cfg settings(inst.tmp.file("all.cfg").c_str());
    ts.start(settings);
    EXPECT_FALSE(ts.is_stopped());
    ts.request_stop();
    EXPECT_TRUE(ts.is_stopped());
    ts.request_stop();
    EXPECT_TRUE(ts.is_stopped());

    // No schema yet: CALC keeps its list, and the reads answer as those of a
    // closed archive.
    tm_ref_sig sig(nullptr);
    sig.name = "s";
    tm_upd_list list;
    tm_upd_list_push(list, &sig, muDS{1, 0, 1});
    ts.push(list);
    EXPECT_EQ(list.size(), 1u);
    muDS v{};
    EXPECT_FALSE(ts.value_at_or_before(&sig, 1, v));
    EXPECT_FALSE(ts.value_at_or_after(&sig, 1, v));
    tm_archive_query q;
    q.sig = &sig;
    EXPECT_EQ(ts.query_series(q), 2);
    EXPECT_TRUE(q.result.empty());
    std::string text = "x";
    EXPECT_FALSE(ts.query()->last_acks_json("u", text));
    EXPECT_EQ(ts.copy_file("a", "b", nullptr), "не найден файл: a");
    std::list<std::string> files;
    ts.list_files(files);
    EXPECT_TRUE(files.empty());
}

// What the registered factory made for the core, by kind.
i_archive* made[2] = {nullptr, nullptr};
i_archive* make_and_note(tm_queue* core, tm_archive_kind kind) {
    return made[kind] = tm_make_archive(core, kind);
}

TEST(Archives, TheCoreMakesAndStartsThemAtItsFirstWorkStart) {
    tm_set_archive_factory(make_and_note);
    installation inst;
    qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
    auto core = inst.core();
    ASSERT_EQ(
        core->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\"/></REFs>", false, false),
        1);
    core->start(false);
    tm_set_archive_factory(tm_make_archive);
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

TEST(Archives, TheCoreHandsTheStatusArchiveItsUsersAndAcknowledgements) {
    tm_set_archive_factory(make_and_note);
    installation inst;
    qvCODE::qv_MkDirs(tm_path_card_db_dir().c_str());
    auto core = inst.core();
    ASSERT_EQ(core->load_config("<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">"
                                "<ref tp=\"sig\" a=\"1\" var=\"TS1\" db=\"1\"/></ref></REFs>",
                                false, false),
              1);
    core->start(false);
    tm_set_archive_factory(tm_make_archive);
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

}  // namespace
