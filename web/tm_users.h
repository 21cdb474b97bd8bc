// The web server's users: users.xml names the users, their groups and the
// rights each group grants; users.cfg keeps one password verifier per user.
// tm_users_buff, one per process, loads both and answers the password and
// rights checks of the login, the HTTP handler and every WebSocket command,
// changes passwords and reloads both files after an upload. Passwords never
// rest in clear:
//   client hash = sha256hex(password + user)         (made by the browser)
//   verifier    = sha256hex(sha256hex(client hash + user))   (users.cfg)
// The administrator's first password is an installation setting: the first
// line of "admin_password" beside users.cfg; when there is none, one is
// made at random and written there, readable by the program's user alone.
#pragma once

#include <map>
#include <set>
#include <string>

#include "qv/qv_ptr.h"
#include "qv/qv_thread.h"
#include "qv/qv_xml.h"

// One user of users.xml. Owned by the user table; read under its lock.
class tm_user {
public:
    virtual ~tm_user() = default;
    std::string n;  // login name, the key of the table
    std::string f;  // surname
    std::string i;  // first name
    std::string o;  // patronymic
    std::string r;  // kept as text; grants nothing
    std::set<int> rights;
};

typedef qvCODE::qv_ptr_map<std::map<std::string, tm_user*>> tm_user_map;

// The reader of users.xml: users with "a" 1, groups with their rights, and
// the format version of "MAIN". Used by one load on its thread.
class tm_xml_users : public qvCODE::qv_xml_client {
public:
    // users: filled with the users read (the caller owns the map).
    explicit tm_xml_users(tm_user_map& users) : users_(users) {}
    // Throws qv_exception with the version text when "MAIN" has a "ver"
    // other than 1: that ends the parse.
    void load(qvCODE::qv_xml_elem* elem) override;
    void load_text(qvCODE::qv_xml_elem*) override {}
    void load_end(qvCODE::qv_xml_elem*) override {}
    // Adds to every user read the rights of the groups its "g" names.
    void grant_rights();

private:
    tm_user_map& users_;
    std::map<std::string, std::string> user_groups_;  // user -> its "g"
    qvCODE::qv_ptr_map<std::map<std::string, std::set<int>*>> groups_;
    bool main_seen_ = false;
};

// The process's user table. Every operation may be called from any web
// thread (service thread, registry workers, the "tm_send" worker): lock_
// guards the users and every read and write of users.cfg, and a reload
// holds it throughout, so no check sees half a table.
class tm_users_buff {
public:
    // The table, made and loaded (load(false)) on first use.
    static tm_users_buff& instance();

    // An empty table (the process's one is instance()).
    tm_users_buff();
    virtual ~tm_users_buff();
    tm_users_buff(const tm_users_buff&) = delete;
    tm_users_buff& operator=(const tm_users_buff&) = delete;

    // Reads users.xml again (writing the default file first when it is
    // missing). When "admin" is loaded but users.cfg holds no verifier for
    // it, the initial administrator password gives one. With clean, every
    // users.cfg key that names no loaded user is removed. False, with an
    // ERR line in the default log and an empty table, when users.xml can
    // neither be made nor read, or its "MAIN" is not version 1.
    bool load(bool clean);
    // load(true), appending to out ("," between names) every user whose
    // names, rights or verifier changed, or who is gone. False when the load
    // failed.
    bool reload_changed(std::string& out);

    // "admin" holds every right; a user not in the table none.
    bool has_right(const std::string& user, int right);
    // Whether the verifier of client_hash matches the user's in users.cfg,
    // compared in constant time. A failure returns at once: the caller makes
    // the client wait.
    bool check_password(const std::string& user, const std::string& client_hash);
    // check_password with the client hash of a password in clear.
    bool check_plain(const std::string& user, const std::string& password);
    // Stores the verifier of client_hash as the user's; false when users.cfg
    // could not be written.
    bool set_password(const std::string& user, const std::string& client_hash);
    // A password change from key=value lines: "#old" the session user's old
    // client hash (optional), then one pair user=new client hash. Another
    // user's password, or any without a good "#old", needs right 13. False
    // with the refusal in out: "Cтарый пароль неверный.", "Для выполнения
    // нет прав." or "Ошибка параметров.". Takes at least 500 ms (a wrong
    // old password 1 s), waited outside the lock.
    bool change_password(const std::string& message, const std::string& session_user, std::string& out);
    // Whether the web session is valid (refreshes it).
    bool validate_session(const std::string& id);

private:
    // One line per user of its names, rights and verifier; under lock_.
    void snapshot(std::map<std::string, std::string>& out);

    tm_user_map users_;
    tm_rmutex lock_;
};

// The user of a session id: the text before its last '_' (an id ends in "_"
// and 32 hex digits; a user name may hold '_'); "" for a text without '_'.
std::string tm_session_user(const std::string& id);
// The id as logs show it: its user, "_" and the next 6 characters.
std::string tm_session_masked(const std::string& id);

// The two password forms above.
std::string tm_client_hash(const std::string& user, const std::string& password);
std::string tm_password_verifier(const std::string& user, const std::string& client_hash);

// Writes the default users.xml (the user "admin" and an empty group
// "admin") and gives "admin" the initial administrator password in
// users.cfg. False when either file could not be written.
bool tm_users_default_file();
// The setting of the initial administrator password: "admin_password" in
// the folder of users.cfg.
std::string tm_users_initial_password_file();
// The initial administrator password: the first line of that file; without
// one a random password is written there (mode 0600) and the default log
// names the file, never the password. False when none could be had.
bool tm_users_initial_password(std::string& password);

// n random bytes from the operating system's generator as 2n lowercase hex
// digits; false when the generator fails.
bool tm_random_hex(int n, std::string& out);
// Makes path a file that only its owner may read and write: created empty
// when missing, its mode narrowed otherwise. False when that failed.
bool tm_make_private_file(const std::string& path);
