// Test environment of the runtime core: an installation in a temporary folder,
// a log whose lines the test can read, and configuration types registered
// before main. "testDev" is an object with an availability state that the
// core starts and stops (tests/core/fixtures/conf_demo.xml uses it);
// "testProbe" does in its load and checks what its attribute "do" asks; a
// plug-in object records what the loader hands it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "app/tm_auto_name.h"
#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_ref.h"
#include "app/tm_registry.h"
#include "core/tm_buff.h"
#include "muParser/muParserError.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "tests/support/tm_test_support.h"

namespace tm_core_test {

// An object with an availability state ("var_ok") and a running part.
class test_dev : public tm_ref_ok, public i_started {
public:
    explicit test_dev(tm_ref* parent) : tm_ref_ok(parent) {}
    std::string tag() const override { return "testDev"; }
    i_started* as_started() override { return this; }
    void check(int pass, tm_queue* core) override {
        tm_ref_ok::check(pass, core);
        passes.push_back(pass);
    }
    void start() override {
        ++starts;
        start_rank = ++start_counter;
    }
    void stop() override { ++stops; }

    std::vector<int> passes;
    int starts = 0;
    int stops = 0;
    // The place of its last start among every device's, counted over the
    // process.
    int start_rank = 0;
    static inline int start_counter = 0;
};

// What the load hooks of a test program have done so far ("begin 1", "end
// 1", ...); a probe notes how much of it had happened when it was loaded.
inline std::vector<std::string> load_hook_calls;

// How many probes are inside a "slow" check at once, and the most seen.
inline std::atomic<int> probes_inside{0};
inline std::atomic<int> probes_inside_max{0};

// "do" of a "ref" element chooses: "load_oom" and "load_error" throw
// std::bad_alloc and a qv_exception from load; "fail1", "fail2" and
// "fatal1" raise configuration errors in that pass; "db", "oom", "parser"
// and "int" throw a qvdb_exception, std::bad_alloc, a mu::ParserError and an
// int in pass 1; "slow" stays "arg" ms in pass 1 while counting probes
// inside; "auto" takes a generated name in pass 1; "raw_pub", "raw_sub" and
// "clpars" register "arg" as raw publisher, raw subscriber and web-client
// settings piece in pass 1. Every probe records its passes and the texts it
// receives.
class test_probe : public tm_ref {
public:
    explicit test_probe(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "testProbe"; }

    void load(qvCODE::qv_xml_elem* elem) override {
        tm_ref::load(elem);
        if (!tm_xml_elem_is_ref(elem)) return;
        action = elem->attr("do");
        arg = elem->attr("arg");
        hook_calls_seen = load_hook_calls;
        if (action == "load_oom") throw std::bad_alloc();
        if (action == "load_error") throw qvCODE::qv_exception("probe load error");
    }
    void load_text(qvCODE::qv_xml_elem* elem) override { texts.push_back(elem->tag + ":" + elem->text); }

    void check(int pass, tm_queue* core) override {
        tm_ref::check(pass, core);
        passes.push_back(pass);
        if (action == "fail" + std::to_string(pass)) raise("probe failed", false);
        if (pass != 1) return;
        if (action == "fatal1") raise("probe broken", true);
        if (action == "db") throw qvCODE::qvdb_exception("database disk image is malformed", 11);
        if (action == "oom") throw std::bad_alloc();
        if (action == "parser") throw mu::ParserError("probe parser error");
        if (action == "int") throw 42;
        if (action == "auto") auto_name = tm_next_auto_name();
        if (action == "raw_pub") core->add_raw_publisher(arg, false);
        if (action == "raw_sub") core->add_raw_subscriber(arg, this, false);
        if (action == "clpars") core->add_client_pars(arg);
        if (action == "slow") {
            const int now = ++probes_inside;
            int seen = probes_inside_max.load();
            while (now > seen && !probes_inside_max.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
            --probes_inside;
        }
    }

    std::string action;
    std::string arg;
    std::vector<int> passes;
    std::vector<std::string> texts;
    std::string auto_name;
    std::vector<std::string> hook_calls_seen;
};

inline const tm_type_registrar test_types({{"testDev", tm_creator<test_dev>},
                                           {"testProbe", tm_creator<test_probe>}});

// The object of a plug-in type: everything the loader hands it, in order.
class test_plugin : public tm_ref {
public:
    test_plugin(tm_ref* parent, const std::string& tag) : tm_ref(parent), tag_(tag) {}
    std::string tag() const override { return tag_; }
    void load(qvCODE::qv_xml_elem* elem) override {
        tm_ref::load(elem);
        calls.push_back("load " + elem->attr("tp"));
    }
    void load_text(qvCODE::qv_xml_elem* elem) override {
        calls.push_back("text " + elem->tag + ":" + elem->text);
    }
    void load_end(qvCODE::qv_xml_elem* elem) override { calls.push_back("end " + elem->tag); }

    std::vector<std::string> calls;

private:
    std::string tag_;
};

// The plug-in creator of the tests: "tbPlug" is their one plug-in type.
inline tm_ref* make_test_plugin(tm_ref* parent, const std::string& tag) {
    return tag == "tbPlug" ? new test_plugin(parent, tag) : nullptr;
}

// The lines written to the logs it is a view of, kept as "ERR text",
// "WAR text", "MES text".
class log_view : public qvCODE::i_log_view {
public:
    void line(const std::string& text) override {
        static const char* const tags[] = {" | ERR | ", " | WAR | ", " | MES | ", " |INFO | "};
        for (const char* tag : tags) {
            const size_t at = text.find(tag);
            if (at == std::string::npos) continue;
            std::lock_guard<std::mutex> l(mutex_);
            lines_.push_back(std::string(tag + 3, 3) + " " + text.substr(at + 9));
            return;
        }
    }
    void closed() override {}

    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> l(mutex_);
        return lines_;
    }
    // The lines that begin with level ("ERR", "WAR", "MES").
    std::vector<std::string> lines(const std::string& level) {
        std::vector<std::string> out;
        for (const std::string& l : lines()) {
            if (l.compare(0, level.size() + 1, level + " ") == 0) out.push_back(l.substr(level.size() + 1));
        }
        return out;
    }
    bool has(const std::string& line) {
        for (const std::string& l : lines()) {
            if (l == line) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> l(mutex_);
        lines_.clear();
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A log in a file, with a view of its own lines.
class captured_log : public log_view {
public:
    explicit captured_log(const std::string& path) {
        log.open(path.c_str(), 100000000, 0);
        qvCODE::qv_LogAddView(log.file_path(), this);
    }
    ~captured_log() { log.close(); }

    qvCODE::qv_log log;
};

// A runtime core whose producers' hand-over the test reads: every value
// handed over with push_values (by objects, the time step, the limits) is
// kept in order and, unless forward is set, goes no further, so that CALC
// never applies it.
class recording_core : public tm_buff {
public:
    using tm_buff::tm_buff;
    void push_values(tm_upd_list& list) override {
        {
            std::lock_guard<std::mutex> l(lock_);
            pushed_.insert(pushed_.end(), list.begin(), list.end());
        }
        if (forward) {
            tm_buff::push_values(list);
        } else {
            list.clear();
        }
    }
    // What was handed over since the last call, oldest first.
    tm_upd_list take_pushed() {
        std::lock_guard<std::mutex> l(lock_);
        tm_upd_list out;
        out.swap(pushed_);
        return out;
    }

    std::atomic<bool> forward{false};

private:
    std::mutex lock_;
    tm_upd_list pushed_;
};

// An installation in a fresh folder: the program in <tmp>/opt/tm/, its
// temporary root and memory card inside the folder too; the layout starts
// over as in a new process, and the alias file counts as not read. The real
// layout comes back at the end.
class installation {
public:
    installation() : saved_exe_(qvCODE::qv_GetExePath()) {
        prog = tmp.path() + "/opt/tm/";
        qvCODE::qv_MkDirs(prog.c_str());
        tm_test::write_file(
            prog + "pars_default.json",
            "{\"dirs\": {\"TMP\": \"" + tmp.path() + "/ram/\", \"DB\": \"" + tmp.path() + "/card/\"}}");
        qvCODE::qv_SetExePath((prog + "tm_gateway").c_str());
        tm_paths::reset();
        std::string report;
        tm_load_parameters(report);
        tm_rlock l(&tm_config_mutex());
        tm_xml_client::forget_aliases_read();
    }
    ~installation() {
        qvCODE::qv_SetExePath(saved_exe_.c_str());
        tm_paths::reset();
    }
    installation(const installation&) = delete;
    installation& operator=(const installation&) = delete;

    // A core (a tm_buff, or a class derived from it such as recording_core)
    // with a log of its own in the installation; no thread ever joins it, so
    // its end need not wait a whole poll of its thread group.
    template <class C = tm_buff>
    std::unique_ptr<C> core(const std::string& log_name = "core") {
        logs.emplace_back(
            new captured_log(tmp.path() + "/" + log_name + std::to_string(logs.size()) + ".log"));
        std::unique_ptr<C> c(new C(&logs.back()->log, 1));
        c->threads.period = 1;
        return c;
    }
    // The log of the core made last.
    captured_log& log() { return *logs.back(); }

    tm_test::temp_dir tmp;
    // The program folder, with a trailing "/".
    std::string prog;
    std::vector<std::unique_ptr<captured_log>> logs;

private:
    std::string saved_exe_;
};

// The threads registered in the core's group: none while it is stopped or
// waits, NEWS, CALC and ntpget (and the drivers') while it works.
inline size_t running_threads(tm_queue& core) {
    tm_rlock l(&core.threads.lock);
    return core.threads.threads.size();
}

// A catalogue text without a catalogue: the key shows in front of the
// default.
inline std::string text(const char* key, const std::string& def) {
    return "<" + std::string(key) + ">: " + def;
}

// The demo configuration of the fixtures folder.
inline std::string demo_conf() {
    return tm_test::read_file(std::string(TM_TEST_DIR) + "/fixtures/conf_demo.xml");
}

}  // namespace tm_core_test
