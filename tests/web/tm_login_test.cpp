// Login and web sessions: the answers of a login message, session ids, their
// expiry on the moved clock, the "users" log, and the file "sess" of
// digests read back after a restart.
#include "web/tm_login.h"

#include <gtest/gtest.h>

#include <regex>
#include <vector>

#include "qv/qv_digest.h"
#include "qv/qv_time.h"
#include "tests/support/tm_test_clock.h"
#include "tests/web/tm_web_test.h"
#include "web/tm_users.h"

using namespace tm_web_test;
using tm_test::read_file;
using tm_test::write_file;

namespace {

const long long k_second_ms = 1000;
const std::regex k_id_tail("_[0-9a-f]{32}$");

std::string digest(const std::string& id) {
    std::string out;
    qvCODE::qv_Sha256HexStr(id, out);
    return out;
}

class SessionsTest : public ::testing::Test, protected web_installation {
protected:
    void SetUp() override { ASSERT_TRUE(qvCODE::qv_LogAddView(tm_path_users_log(), &users_log_view)); }
    void TearDown() override { qvCODE::qv_LogRemoveView(tm_path_users_log(), &users_log_view); }

    tm_test::moved_clock clock;
    // Outlives the registry, whose log tells it of the close.
    tm_core_test::log_view users_log_view;
    tm_web_sessions sessions;
};

TEST_F(SessionsTest, AnIdleSessionEndsAfterTheTimeoutAndLeavesSessAtTheNextSave) {
    sessions.set_timeout(1);
    EXPECT_EQ(sessions.timeout_ns(), 300LL * 1000000000LL);
    const std::string id = sessions.create("op", "127.0.0.1:50000");
    ASSERT_TRUE(std::regex_search(id, k_id_tail)) << id;
    ASSERT_EQ(id.substr(0, 3), "op_");
    const std::string masked = tm_session_masked(id);
    EXPECT_EQ(users_log_view.lines(), std::vector<std::string>{"MES ВХОД  " + masked + " - 127.0.0.1:50000"});
    EXPECT_EQ(read_file(tm_path_sess_file()), digest(id) + "\r\n");
    EXPECT_EQ(file_mode(tm_path_sess_file()), 0600);

    // Exactly the timeout is still active; each presentation refreshes.
    clock.advance_ms(300 * k_second_ms);
    EXPECT_TRUE(sessions.validate(id));
    clock.advance_ms(301 * k_second_ms);
    EXPECT_FALSE(sessions.validate(id));
    EXPECT_EQ(users_log_view.lines().back(), "MES выход " + masked + " - timeout");
    EXPECT_FALSE(sessions.validate(id));
    EXPECT_EQ(users_log_view.lines().size(), 2u);
    EXPECT_EQ(read_file(tm_path_sess_file()), digest(id) + "\r\n");

    const std::string next = sessions.create("op", "127.0.0.1:50001");
    EXPECT_EQ(read_file(tm_path_sess_file()), digest(next) + "\r\n");
    // Logs show masked ids only.
    for (const std::string& l : users_log_view.lines()) {
        EXPECT_EQ(l.find(id), std::string::npos);
        EXPECT_EQ(l.find(next), std::string::npos);
    }
}

TEST_F(SessionsTest, TheTimeoutIsAtLeastFiveMinutes) {
    for (const auto& mt : std::vector<std::pair<int, long long>>{{-3, 5}, {1, 5}, {5, 5}, {10, 10}}) {
        SCOPED_TRACE(mt.first);
        sessions.set_timeout(mt.first);
        EXPECT_EQ(sessions.timeout_ns(), mt.second * 60 * 1000000000LL);
    }
}

TEST_F(SessionsTest, TwoLoginsInOneMillisecondGetDifferentIds) {
    const std::string a = sessions.create("op", "p");
    const std::string b = sessions.create("op", "p");
    EXPECT_NE(a, b);
    EXPECT_TRUE(sessions.validate(a));
    EXPECT_TRUE(sessions.validate(b));
    EXPECT_EQ(read_file(tm_path_sess_file()),
              a < b ? digest(a) + "\r\n" + digest(b) + "\r\n" : digest(b) + "\r\n" + digest(a) + "\r\n");
}

TEST_F(SessionsTest, TheSweepEndsIdleSessionsAndForgetsOldUnknownIds) {
    // The first sweep is due one timeout after the registry's start, less
    // the 300 s it starts back.
    EXPECT_FALSE(sessions.sweep_due(qvCODE::qv_MonotonicNs()));
    const std::string idle = sessions.create("op", "p");
    EXPECT_TRUE(sessions.note_unknown("stranger_1"));
    EXPECT_FALSE(sessions.note_unknown("stranger_1"));
    clock.advance_ms(200 * k_second_ms);
    const std::string busy = sessions.create("admin", "p");
    clock.advance_ms(150 * k_second_ms);
    EXPECT_TRUE(sessions.sweep_due(qvCODE::qv_MonotonicNs()));
    sessions.sweep(qvCODE::qv_MonotonicNs());
    EXPECT_FALSE(sessions.sweep_due(qvCODE::qv_MonotonicNs()));
    EXPECT_EQ(users_log_view.lines().back(), "MES выход " + tm_session_masked(idle) + " - timeout");
    EXPECT_EQ(read_file(tm_path_sess_file()), digest(busy) + "\r\n");
    EXPECT_TRUE(sessions.validate(busy));
    // The unknown id is noted once per period: again after the sweep.
    EXPECT_TRUE(sessions.note_unknown("stranger_1"));
    EXPECT_FALSE(sessions.note_unknown("stranger_1"));
}

TEST_F(SessionsTest, AfterARestartAnOldIdIsAcceptedAndSessHoldsNoId) {
    const std::string id = sessions.create("op_x", "p");
    const std::string saved = read_file(tm_path_sess_file());
    EXPECT_EQ(saved.find(id), std::string::npos);
    EXPECT_EQ(saved.find(id.substr(id.size() - 32)), std::string::npos);

    tm_web_sessions restarted;
    restarted.load_saved();
    EXPECT_FALSE(restarted.validate("op_x_00000000000000000000000000000000"));
    EXPECT_TRUE(restarted.validate(id));
    EXPECT_TRUE(restarted.validate(id));
    ASSERT_TRUE(restarted.save());
    EXPECT_EQ(read_file(tm_path_sess_file()), saved);

    // A restored digest that nobody presents goes with the sweep.
    tm_web_sessions again;
    again.load_saved();
    clock.advance_ms(301 * k_second_ms);
    again.sweep(qvCODE::qv_MonotonicNs());
    EXPECT_EQ(read_file(tm_path_sess_file()), "");
    EXPECT_FALSE(again.validate(id));
}

TEST_F(SessionsTest, ARestoredSessionExpiresFromItsLoadTime) {
    const std::string id = sessions.create("op", "p");
    tm_web_sessions restarted;
    restarted.load_saved();
    clock.advance_ms(301 * k_second_ms);
    EXPECT_FALSE(restarted.validate(id));
}

TEST_F(SessionsTest, LogoutEndsTheSessionSavesAndDeletesItsPage) {
    const std::string id = sessions.create("op", "p");
    const std::string other = sessions.create("admin", "p");
    write_file(tm_path_temp_local_dir() + id, "page");
    sessions.end_and_save(id, "logout");
    EXPECT_EQ(users_log_view.lines().back(), "MES выход " + tm_session_masked(id) + " - logout");
    EXPECT_FALSE(tm_test::file_exists(tm_path_temp_local_dir() + id));
    EXPECT_EQ(read_file(tm_path_sess_file()), digest(other) + "\r\n");
    EXPECT_FALSE(sessions.validate(id));
    // Ending what is not there writes nothing.
    const size_t lines = users_log_view.lines().size();
    sessions.end(id, "logout");
    EXPECT_EQ(users_log_view.lines().size(), lines);
}

TEST_F(SessionsTest, ASessFileThatCannotBeWrittenIsLogged) {
    ASSERT_EQ(mkdir(tm_path_sess_file().c_str(), 0700), 0);
    const std::string id = sessions.create("op", "p");
    EXPECT_TRUE(sessions.validate(id));
    EXPECT_EQ(log.count("ERR Не удалось сохранить файл " + tm_path_sess_file()), 1);
}

TEST(SessFile, LinesUpToTheFirstEmptyOne) {
    struct row {
        const char* name;
        std::string text;
        std::vector<std::string> digests;
    } rows[] = {
        {"two lines", "a\r\nb\r\n", {"a", "b"}},
        {"a last line without its end", "a\r\nb", {"a", "b"}},
        {"an empty line ends the reading", "a\r\n\r\nb\r\n", {"a"}},
        {"empty", "", {}},
        {"a bare line feed is no line end", "a\nb\r\n", {"a\nb"}},
        {"a lone carriage return", "a\rb", {"a\rb"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> out;
        tm_sess_read(r.text, out);
        EXPECT_EQ(out, r.digests);
    }
}

// ---- The login message ----

class LoginTest : public ::testing::Test, protected web_installation {
protected:
    void SetUp() override {
        standard();
        write_file(tm_path_users_cfg(), line_of(k_admin) + line_of(k_op) + line_of(k_ivan));
        ASSERT_TRUE(users.load(false));
    }

    tm_users_buff users;
    tm_web_sessions sessions;
};

TEST_F(LoginTest, AnswersAsATable) {
    const std::string bad = "Неверное имя пользователя или пароль.";
    struct row {
        const char* name;
        std::string message;
        std::string answer;  // "<id>" stands for the new session id
        bool delayed;
    } rows[] = {
        {"the web client by a user with right 22",
         std::string("user=op\nhash=") + k_op.client_hash + "\nclient=1", "conf_sess=<id>;user=op;", false},
        {"the configurator by a user with right 22 only",
         std::string("user=op\r\nhash=") + k_op.client_hash + "\r\nclient=0",
         "user=op;loginmess=У пользователя 'op' нет прав открыть ТМ-конфигуратор.;", false},
        {"no client field asks for the configurator", std::string("hash=") + k_op.client_hash + "\nuser=op",
         "user=op;loginmess=У пользователя 'op' нет прав открыть ТМ-конфигуратор.;", false},
        {"the web client by a user with right 21 only",
         std::string("user=Иван\nhash=") + k_ivan.client_hash + "\nclient=7",
         "user=Иван;loginmess=У пользователя 'Иван' нет прав открыть ТМ-клиент.;", false},
        {"the configurator by a user with right 21", std::string("user=Иван\nhash=") + k_ivan.client_hash,
         "conf_sess=<id>;user=Иван;", false},
        {"admin holds every right", std::string("user=admin\nhash=") + k_admin.client_hash + "\nclient=1",
         "conf_sess=<id>;user=admin;", false},
        {"a wrong hash", std::string("user=op\nhash=") + k_ivan.client_hash + "\nclient=1",
         "user=op;loginmess=" + bad + ";", true},
        {"an unknown user", std::string("user=nobody\nhash=") + k_op.client_hash,
         "user=nobody;loginmess=" + bad + ";", true},
        {"no pair at all", "\r\n# just a comment\n", "loginmess=" + bad + ";", true},
        {"no user", std::string("hash=") + k_op.client_hash, "loginmess=" + bad + ";", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        int peer_calls = 0;
        const tm_login_result res = tm_login_answer(users, sessions, r.message, [&] {
            ++peer_calls;
            return std::string("127.0.0.1:1");
        });
        std::string expected = r.answer;
        const size_t at = expected.find("<id>");
        if (at != std::string::npos) {
            ASSERT_TRUE(std::regex_search(res.session, k_id_tail)) << res.session;
            EXPECT_TRUE(sessions.validate(res.session));
            expected.replace(at, 4, res.session);
        } else {
            EXPECT_EQ(res.session, "");
        }
        EXPECT_EQ(res.answer, expected);
        EXPECT_EQ(res.delayed, r.delayed);
        EXPECT_EQ(peer_calls, res.session.empty() ? 0 : 1);
    }
}

TEST(LoginMessage, ParsedAsKeyValueLines) {
    struct row {
        const char* name;
        const char* text;
        bool any;
        const char* user;
        const char* hash;
        int client;
    } rows[] = {
        {"all three", "user=a\nhash=h\nclient=1", true, "a", "h", 1},
        {"the first non-empty value wins", "user=\nuser=b\nuser=c", true, "b", "", 0},
        {"a value may hold '='", "user=a=b\rclient=x", true, "a=b", "", 0},
        {"a line without '=' is a key", "junk", true, "", "", 0},
        {"comments and empty lines", "#user=a\n\n\r\n", false, "", "", 0},
        {"client read as atoi", "client=12abc", true, "", "", 12},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const tm_login_request q = tm_login_parse(r.text);
        EXPECT_EQ(q.any, r.any);
        EXPECT_EQ(q.user, r.user);
        EXPECT_EQ(q.hash, r.hash);
        EXPECT_EQ(q.client, r.client);
    }
}

}  // namespace
