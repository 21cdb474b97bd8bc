// Users, groups and rights: users.xml as the table reads it, the verifiers
// of users.cfg, password changes and reloads, the default file with the
// initial administrator password, and the user of a session id.
#include "web/tm_users.h"

#include <gtest/gtest.h>

#include <vector>

#include "qv/qv_cfg.h"
#include "tests/support/tm_test_clock.h"
#include "tests/web/tm_web_test.h"

using namespace tm_web_test;
using tm_test::read_file;
using tm_test::write_file;

namespace {

std::string users_cfg_value(const std::string& user) {
    qvCODE::qv_cfg cfg(tm_path_users_cfg().c_str());
    return cfg.value(user);
}

class UsersTest : public ::testing::Test, protected web_installation {};

TEST(UserForms, VerifiersAsPythonComputesThem) {
    for (const known_user& u : {k_admin, k_op, k_op_x, k_ivan}) {
        SCOPED_TRACE(u.name);
        EXPECT_EQ(tm_client_hash(u.name, u.password), u.client_hash);
        EXPECT_EQ(tm_password_verifier(u.name, u.client_hash), u.verifier);
    }
}

TEST(UserForms, TheUserOfASessionIsTheTextBeforeItsLastUnderscore) {
    const std::string tail = "0123456789abcdef0123456789abcdef";
    struct row {
        std::string id;
        const char* user;
        const char* masked;
    } rows[] = {
        {"admin_" + tail, "admin", "admin_012345"},
        {"op_x_" + tail, "op_x", "op_x_012345"},
        {"admin_x_" + tail, "admin_x", "admin_x_012345"},
        {"_" + tail, "", "_012345"},
        {"admin_abc", "admin", "admin_abc"},
        {"admin", "", ""},
        {"", "", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.id);
        EXPECT_EQ(tm_session_user(r.id), r.user);
        EXPECT_EQ(tm_session_masked(r.id), r.masked);
    }
}

TEST_F(UsersTest, UsersXmlAsATable) {
    struct check {
        const char* user;
        int right;
        bool has;
    };
    struct row {
        const char* name;
        std::string xml;
        bool loads;
        bool op_logs_in;
        std::vector<check> checks;
        const char* logged;  // the "XML: " line holds this, or null for none
    } rows[] = {
        {"a group's rights stop at the first below 1",
         users_xml("<user a=\"1\" n=\"op\" g=\"r\"/><group n=\"r\" r=\"5,21,0,22\"/>"),
         true,
         true,
         {{"op", 5, true}, {"op", 21, true}, {"op", 22, false}, {"op", 0, false}},
         nullptr},
        {"a non-number or an empty field ends the rights too",
         users_xml(
             "<user a=\"1\" n=\"op\" g=\"x,y\"/><group n=\"x\" r=\"7,abc,8\"/><group n=\"y\" r=\"9,,10\"/>"),
         true,
         true,
         {{"op", 7, true}, {"op", 8, false}, {"op", 9, true}, {"op", 10, false}},
         nullptr},
        {"\"a\" 0 or missing loads no user",
         users_xml("<user a=\"0\" n=\"op\" g=\"r\"/><user n=\"op_x\" g=\"r\"/><group n=\"r\" r=\"22\"/>"),
         true,
         false,
         {{"op", 22, false}, {"op_x", 22, false}},
         nullptr},
        {"an unknown group is skipped, names compared exactly",
         users_xml(
             "<user a=\"1\" n=\"op\" g=\"none,r, r\"/><group n=\"r\" r=\"6\"/><group n=\" R\" r=\"7\"/>"),
         true,
         true,
         {{"op", 6, true}, {"op", 7, false}},
         nullptr},
        {"admin holds every right without a group",
         users_xml("<user a=\"1\" n=\"admin\"/>"),
         true,
         false,
         {{"admin", 21, true}, {"admin", 13, true}, {"admin", 99999, true}, {"nobody", 21, false}},
         nullptr},
        {"version 2 loads nobody",
         users_xml("<user a=\"1\" n=\"op\" g=\"r\"/><group n=\"r\" r=\"22\"/>", "2"),
         false,
         false,
         {{"op", 22, false}, {"admin", 22, true}},
         "Не поддерживается 'users.xml' версии '2'. Поддерживается версия '1'."},
        {"a broken file loads nobody",
         "<MAIN ver=\"1\"><user a=\"1\" n=\"op\" g=\"r\"/><group n=\"r\" r=\"22\"/>",
         false,
         false,
         {{"op", 22, false}},
         "Parse error"},
        {"users outside MAIN are not read",
         "<OTHER><user a=\"1\" n=\"op\" g=\"r\"/><group n=\"r\" r=\"22\"/></OTHER>",
         true,
         false,
         {{"op", 22, false}},
         nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        users(r.xml, line_of(k_op));
        tm_users_buff table;
        const int errors_before = log.count_prefix("ERR XML: ");
        EXPECT_EQ(table.load(false), r.loads);
        for (const check& c : r.checks) {
            SCOPED_TRACE(std::string(c.user) + " " + std::to_string(c.right));
            EXPECT_EQ(table.has_right(c.user, c.right), c.has);
        }
        const std::vector<std::string> lines = log.lines();
        EXPECT_EQ(log.count_prefix("ERR XML: ") - errors_before, r.logged ? 1 : 0);
        if (r.logged) {
            EXPECT_NE(lines.back().find(r.logged), std::string::npos) << lines.back();
        }
        // Only a loaded user logs in.
        EXPECT_EQ(table.check_password("op", k_op.client_hash), r.op_logs_in);
    }
}

TEST_F(UsersTest, PasswordsAreCheckedAgainstUsersCfgAtOnce) {
    standard();
    tm_test::moved_clock clock;
    const long long start = qvCODE::qv_MonotonicNs();
    tm_users_buff table;
    ASSERT_TRUE(table.load(false));
    EXPECT_TRUE(table.check_password("op", k_op.client_hash));
    EXPECT_TRUE(table.check_plain("op", "op pass"));
    EXPECT_TRUE(table.check_plain("admin", "s3cret"));
    EXPECT_FALSE(table.check_password("op", k_op_x.client_hash));
    EXPECT_FALSE(table.check_password("op", ""));
    EXPECT_FALSE(table.check_plain("op", "op pass "));
    // In the table without a verifier, and a verifier without a user.
    EXPECT_FALSE(table.check_plain("Иван", "пароль"));
    write_file(tm_path_users_cfg(), line_of(k_op) + line_of(k_ivan) + "ghost=" + k_op.verifier + "\n");
    EXPECT_FALSE(table.check_password("ghost", k_op.client_hash));
    // users.cfg is read at every check: no reload needed.
    EXPECT_TRUE(table.check_plain("Иван", "пароль"));
    // A wrong password costs the table nothing: the caller makes it wait.
    EXPECT_EQ(qvCODE::qv_MonotonicNs(), start);
}

TEST_F(UsersTest, ChangePasswordAsATable) {
    const std::string new_hash = tm_client_hash("x", "new");
    struct row {
        const char* name;
        const char* session_user;
        std::string message;
        bool ok;
        const char* refusal;
        const char* changed;  // whose verifier now belongs to new_hash
        long long pause_ms;
    } rows[] = {
        {"one's own with the old one needs no right 13", "op",
         std::string("#old=") + k_op.client_hash + "\nop=" + new_hash, true, "", "op", 500},
        {"another user's name needs right 13", "op",
         std::string("#old=") + k_op.client_hash + "\nop_x=" + new_hash, false, "Для выполнения нет прав.",
         nullptr, 500},
        {"one's own without the old one needs right 13", "op", "op=" + new_hash, false,
         "Для выполнения нет прав.", nullptr, 500},
        {"right 13 sets another user's without the old one", "Иван", "op=" + new_hash, true, "", "op", 500},
        {"a wrong old one", "op", std::string("#old=") + k_op_x.client_hash + "\nop=" + new_hash, false,
         "Cтарый пароль неверный.", nullptr, 1000},
        {"no pair after the old one", "op", std::string("#old=") + k_op.client_hash, false,
         "Ошибка параметров.", nullptr, 500},
        {"no pair at all without right 13", "op", "", false, "Для выполнения нет прав.", nullptr, 500},
        {"no pair at all with right 13", "Иван", "\n# comment\n", false, "Ошибка параметров.", nullptr, 500},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        standard();
        write_file(tm_path_users_cfg(), line_of(k_admin) + line_of(k_op) + line_of(k_op_x) + line_of(k_ivan));
        tm_users_buff table;
        ASSERT_TRUE(table.load(false));
        tm_test::moved_clock clock;
        const long long start = qvCODE::qv_MonotonicNs();
        std::string out;
        EXPECT_EQ(table.change_password(r.message, r.session_user, out), r.ok);
        EXPECT_EQ(out, r.refusal);
        EXPECT_EQ((qvCODE::qv_MonotonicNs() - start) / 1000000, r.pause_ms);
        for (const known_user& u : {k_op, k_op_x, k_ivan}) {
            SCOPED_TRACE(u.name);
            const bool changed = r.changed && std::string(r.changed) == u.name;
            EXPECT_EQ(users_cfg_value(u.name), changed ? tm_password_verifier(u.name, new_hash) : u.verifier);
        }
    }
    // The refusal of a wrong old password begins with a Latin C.
    EXPECT_EQ(std::string("Cтарый пароль неверный.")[0], 0x43);
}

TEST_F(UsersTest, ReloadListsChangedAndRemovedUsersAndDropsTheirVerifiers) {
    standard();
    tm_users_buff table;
    ASSERT_TRUE(table.load(false));
    // op goes, op_x loses a group, Иван stays as he was.
    write_file(tm_path_users_xml(), users_xml("<user a=\"1\" n=\"admin\"/>\r\n"
                                              "<user a=\"1\" n=\"op_x\" g=\"view\"/>\r\n"
                                              "<user a=\"1\" n=\"Иван\" g=\"cfg\"/>\r\n"
                                              "<group n=\"view\" r=\"22,5\"/>\r\n"
                                              "<group n=\"cfg\" r=\"21,13\"/>\r\n"));
    std::string out;
    ASSERT_TRUE(table.reload_changed(out));
    EXPECT_EQ(out, "op,op_x");
    EXPECT_FALSE(table.has_right("op", 22));
    EXPECT_FALSE(table.has_right("op_x", 21));
    EXPECT_EQ(users_cfg_value("op"), "");
    EXPECT_EQ(users_cfg_value("op_x"), k_op_x.verifier);
    EXPECT_EQ(users_cfg_value("admin"), k_admin.verifier);
    EXPECT_EQ(file_mode(tm_path_users_cfg()), 0600);

    // A failed reload lists nobody.
    write_file(tm_path_users_xml(), "<MAIN ver=\"3\"/>");
    out.clear();
    EXPECT_FALSE(table.reload_changed(out));
    EXPECT_EQ(out, "");
}

TEST_F(UsersTest, WithoutUsersXmlTheDefaultFileAndTheInitialPassword) {
    write_file(tm_users_initial_password_file(), "Initial pw\n");
    tm_users_buff table;
    ASSERT_TRUE(table.load(false));
    EXPECT_EQ(read_file(tm_path_users_xml()),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<MAIN ver=\"1\" dt=\"\">\r\n<user a=\"1\" "
              "n=\"admin\"/>\r\n<group n=\"admin\"/>\r\n</MAIN>");
    EXPECT_TRUE(table.check_plain("admin", "Initial pw"));
    EXPECT_TRUE(table.has_right("admin", 21));
    EXPECT_EQ(file_mode(tm_path_users_cfg()), 0600);
    EXPECT_EQ(log.count("MES load " + tm_path_users_xml()), 1);

    // Writing the default file again puts the initial password back.
    ASSERT_TRUE(table.set_password("admin", tm_client_hash("admin", "changed")));
    EXPECT_TRUE(table.check_plain("admin", "changed"));
    ASSERT_TRUE(tm_users_default_file());
    EXPECT_TRUE(table.check_plain("admin", "Initial pw"));
}

TEST_F(UsersTest, WithoutASettingTheInitialPasswordIsMadeAtRandom) {
    tm_users_buff table;
    ASSERT_TRUE(table.load(false));
    const std::string file = tm_users_initial_password_file();
    const std::string text = read_file(file);
    ASSERT_EQ(text.size(), 13u) << text;
    const std::string password = text.substr(0, 12);
    EXPECT_EQ(file_mode(file), 0600);
    EXPECT_TRUE(table.check_plain("admin", password));
    // The log names the file, never the password.
    EXPECT_EQ(log.count("WAR начальный пароль пользователя admin записан в " + file), 1);
    for (const std::string& l : log.lines()) EXPECT_EQ(l.find(password), std::string::npos) << l;
    // The next load keeps it; another installation gets another.
    ASSERT_TRUE(table.load(true));
    EXPECT_TRUE(table.check_plain("admin", password));
    EXPECT_EQ(read_file(file), text);
}

// An installation that comes with users.xml but no verifier for "admin"
// gives it the initial password.
TEST_F(UsersTest, AnAdministratorWithoutAVerifierGetsTheInitialPassword) {
    write_file(tm_users_initial_password_file(), "first\r\n");
    users(standard_users(), line_of(k_op));
    tm_users_buff table;
    ASSERT_TRUE(table.load(false));
    EXPECT_TRUE(table.check_plain("admin", "first"));
    EXPECT_TRUE(table.check_password("op", k_op.client_hash));
    // A verifier that exists stays.
    write_file(tm_users_initial_password_file(), "second\n");
    ASSERT_TRUE(table.load(false));
    EXPECT_TRUE(table.check_plain("admin", "first"));
}

TEST_F(UsersTest, ASessionOfOpXHasTheRightsOfOpX) {
    users(users_xml("<user a=\"1\" n=\"op\" g=\"a\"/><user a=\"1\" n=\"op_x\" g=\"b\"/>"
                    "<group n=\"a\" r=\"21\"/><group n=\"b\" r=\"22\"/>"),
          "");
    tm_users_buff table;
    ASSERT_TRUE(table.load(false));
    const std::string id = "op_x_0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(table.has_right(tm_session_user(id), 22));
    EXPECT_FALSE(table.has_right(tm_session_user(id), 21));
    // A user "admin_x" is not "admin".
    EXPECT_FALSE(table.has_right(tm_session_user("admin_x_0123456789abcdef0123456789abcdef"), 21));
}

}  // namespace
