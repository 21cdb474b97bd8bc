// Test environment of the configurator's commands: stub programs first on
// PATH (and in the program folder) that note their arguments and answer as
// told, a server that notes restarts and exit requests, archives whose files
// are plain files, users with the configurator's rights, and "tm_send"
// connections with a command's message already received. The commands are
// called as the dispatcher calls them: pos at the first field after the
// command's own words.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app/i_restart.h"
#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "qv/qv_file.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "tests/web/tm_ws_data_test.h"
#include "web/tm_ws_handlers.h"

namespace tm_web_test {

// A stub's runs, each its program's path and then its arguments.
using args = std::vector<std::string>;
using runs = std::vector<args>;

// The server as the commands see it; any thread.
class fake_server : public i_restart {
public:
    int restart() override {
        ++restarts;
        return 0;
    }
    int request_exit() override {
        std::lock_guard<std::mutex> l(lock_);
        ++exit_requests;
        asked_.notify_all();
        return exit_answer.load();
    }
    int reserve_text(std::string& out) override {
        if (!reserve) return 1;
        out = "резерв сервер";
        return 0;
    }
    int reserve_mode() override { return reserve ? 2 : 0; }
    int request_db_reset() override { return 1; }

    // Waits up to limit_ms for the n-th exit request; whatever its caller
    // did before it is then seen by the waiting thread.
    bool wait_exit_requests(int n, int limit_ms = 10000) {
        std::unique_lock<std::mutex> l(lock_);
        return asked_.wait_for(l, std::chrono::milliseconds(limit_ms), [&] { return exit_requests >= n; });
    }

    std::atomic<int> restarts{0};
    std::atomic<int> exit_requests{0};
    // request_exit's answer: 1 as a worker, 0 in console mode.
    std::atomic<int> exit_answer{0};
    bool reserve = false;

private:
    std::mutex lock_;
    std::condition_variable asked_;
};

// Programs that note each run's arguments (the program's own path first)
// and write and exit as told: in a folder put first on PATH, or in another
// folder (the program folder for the installation's scripts). PATH is set
// back at the end.
class stub_programs {
public:
    explicit stub_programs(const std::string& dir) : dir_(dir + "/") {
        qvCODE::qv_MkDirs(dir_.c_str());
        const char* path = std::getenv("PATH");
        saved_ = path ? path : "";
        setenv("PATH", (dir + (saved_.empty() ? "" : ":" + saved_)).c_str(), 1);
    }
    ~stub_programs() { setenv("PATH", saved_.c_str(), 1); }
    stub_programs(const stub_programs&) = delete;
    stub_programs& operator=(const stub_programs&) = delete;

    // The stub name in folder (the PATH folder when empty): out on its
    // standard output, err on its standard error, then exit status.
    // extra: shell lines run before the exit.
    void add(const std::string& name, int status, const std::string& out = "", const std::string& err = "",
             const std::string& folder = "", const std::string& extra = "") {
        const std::string base = dir_ + name;
        tm_test::write_file(base + ".out", out);
        tm_test::write_file(base + ".err", err);
        std::remove((base + ".argv").c_str());
        const std::string path = (folder.empty() ? dir_ : folder) + name;
        tm_test::write_file(path, "#!/bin/sh\nprintf '%s\\001' \"$0\" \"$@\" >> '" + base +
                                      ".argv'\nprintf '\\n' >> '" + base + ".argv'\ncat '" + base +
                                      ".out'\ncat '" + base + ".err' >&2\n" + extra + "\nexit " +
                                      std::to_string(status) + "\n");
        chmod(path.c_str(), 0755);
    }
    // The arguments of every run of the stub, in order, each led by the
    // program's path.
    std::vector<std::vector<std::string>> runs(const std::string& name) const {
        std::vector<std::vector<std::string>> out;
        const std::string text = tm_test::read_file(dir_ + name + ".argv");
        size_t begin = 0;
        for (size_t end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
            std::vector<std::string> run;
            for (size_t a = begin, b; (b = text.find('\001', a)) != std::string::npos && b < end; a = b + 1)
                run.push_back(text.substr(a, b - a));
            out.push_back(run);
        }
        return out;
    }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string saved_;
};

// An archive whose files are the paths the test gives: copies are plain
// file copies that report half and all of each file, unless the test
// scripted a failure for a source.
class file_archive : public fake_web_archive, public i_archive_files {
public:
    i_archive_files* files() override { return this; }
    std::string copy_file(const std::string& source, const std::string& target,
                          qvCODE::i_backupdb_progress* progress) override {
        copies.push_back(source + " -> " + target);
        if (failing.count(source)) return failing[source];
        if (progress) progress->progress(50, 100);
        if (!qvCODE::qv_FileCopy(source.c_str(), target.c_str())) return "copy failed";
        if (progress) progress->progress(0, 100);
        return "";
    }
    void list_files(std::list<std::string>& out) override {
        out.insert(out.end(), paths.begin(), paths.end());
    }

    std::vector<std::string> paths;
    std::map<std::string, std::string> failing;
    std::vector<std::string> copies;
};

inline file_archive* files_ts = nullptr;
inline file_archive* files_ti = nullptr;

inline i_archive* make_file_archive(tm_queue*, tm_archive_kind kind) {
    file_archive* a = new file_archive;
    (kind == tm_archive_ts ? files_ts : files_ti) = a;
    return a;
}

// The users of the commands: "conf" holds every right of the configurator,
// "tester" may open the configurator and test but not apply, "client" only
// opens the web client and reads history.
inline std::string command_users() {
    return users_xml(
        "<user a=\"1\" n=\"admin\"/>\r\n"
        "<user a=\"1\" n=\"conf\" g=\"conf\"/>\r\n"
        "<user a=\"1\" n=\"tester\" g=\"test\"/>\r\n"
        "<user a=\"1\" n=\"client\" g=\"client\"/>\r\n"
        "<group n=\"conf\" r=\"7,8,9,10,11,12,16,19,21,27\"/>\r\n"
        "<group n=\"test\" r=\"8,21\"/>\r\n"
        "<group n=\"client\" r=\"5,22\"/>\r\n");
}

// A core with file archives (ts and ti files laid out by the tests), a web
// server object on it that reaches a fake server, and stub programs.
class Commands : public WebCore {
protected:
    Commands() : stubs(inst.tmp.file("bin")) {
        users(command_users(), "");
        tm_users_buff::instance().load(false);
    }
    ~Commands() override {
        connections.clear();
        registries.clear();
        ws.reset();
        core.reset();
        files_ts = files_ti = nullptr;
    }

    void SetUp() override {
        tm_set_archive_factory(make_file_archive);
        load(signals, "", false);
        // The same registries, on a web server object that has a server.
        registries.clear();
        ws.reset(new tm_ws(core.get(), &group, &server));
        registries.emplace_back(new tm_ws_base_SEND(ws.get(), &web.log, &group));
    }

    // A "tm_send" connection of the user whose message is head (the
    // command's own words, as "send$0#post#") and then rest; pos lies at
    // rest, as the dispatcher leaves it.
    tm_ws_protocol_SEND* command(const std::string& user, const std::string& head, const std::string& rest) {
        connections.emplace_back(registries.at(0)->create_connection("tm_send:127.0.0.1:5000 :"));
        tm_ws_protocol_SEND* c = static_cast<tm_ws_protocol_SEND*>(connections.back().get());
        const std::string start = session(user) + "*" + head;
        c->work.text = start + rest;
        c->pos = start.size();
        c->user = user;
        return c;
    }

    // What the connection is to send, left in place.
    static std::string output_of(tm_ws_protocol& c) {
        tm_rlock l(&c.mutex);
        return c.output.text;
    }

    fake_server server;
    stub_programs stubs;
    // The signals SetUp loads; a fixture may set others in its constructor.
    std::string signals = "<ref tp=\"sig\" a=\"1\" var=\"A\"/>";
};

// The answer of a text: its UTF-8 character count, '#', the text.
inline std::string framed(const std::string& text) {
    return std::to_string(qvCODE::qv_Utf8Length(text.c_str())) + "#" + text;
}

const std::string k_no_right = "ERR - Для выполнения нет прав.";

}  // namespace tm_web_test
