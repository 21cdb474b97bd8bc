// Shared pieces of the channel, port and bridge tests: a protocol object that
// takes channels ("tmTestLine"), scripted engines that also record what a
// port set on them, their factory, and a fixture that loads a conf.xml with
// status signals and stops every transport before the configuration goes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/tm_canal.h"
#include "app/tm_ref.h"
#include "app/tm_registry.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/qv/qv_engine_fake.h"
#include "tests/support/tm_test_conf_xml.h"
#include "tests/support/tm_test_net.h"
#include "tests/support/tm_test_support.h"

namespace tm_line {

// What the engines of one factory did, with the port's set-up calls.
struct probe : tm_test::engine_probe {
    std::vector<int> speeds;
    std::vector<int> flags;
    std::vector<std::pair<uint8_t*, int>> shared_in;  // set_buffers' input area and size
    int deleted = 0;
};

class engine : public tm_test::fake_engine {
public:
    engine(probe* p, std::vector<int> script, reply_fn reply, bool take_buffers)
        : fake_engine(p, std::move(script), std::move(reply)), probe_(p), take_buffers_(take_buffers) {}
    ~engine() override {
        std::lock_guard<std::mutex> l(probe_->m);
        ++probe_->deleted;
    }
    void set_speed(int baud) override {
        std::lock_guard<std::mutex> l(probe_->m);
        probe_->speeds.push_back(baud);
    }
    void set_flags(int flags) override {
        std::lock_guard<std::mutex> l(probe_->m);
        probe_->flags.push_back(flags);
    }
    bool set_buffers(uint8_t* in, int in_size, uint8_t*, int) override {
        std::lock_guard<std::mutex> l(probe_->m);
        probe_->shared_in.emplace_back(in, in_size);
        return take_buffers_;
    }

private:
    probe* probe_;
    bool take_buffers_;
};

// Makes engines that report to one probe; refuse makes the first creates
// answer null.
struct factory : qvCODE::qv_buf_parser_factory {
    probe p;
    std::string nm = "line";
    qvCODE::qv_log* log_ptr = nullptr;
    std::vector<int> script{-1};
    tm_test::fake_engine::reply_fn reply;
    int wait = 10;
    bool own = true;
    bool take_buffers = false;
    std::atomic<int> refuse{0};

    qvCODE::qv_buf_parser* create(void*, const std::string& peer) override {
        {
            std::lock_guard<std::mutex> l(p.m);
            ++p.created;
            p.peers.push_back(peer);
        }
        p.cv.notify_all();
        if (refuse > 0) {
            --refuse;
            return nullptr;
        }
        auto* e = new engine(&p, script, reply, take_buffers);
        e->wait = wait;
        e->own = own;
        return e;
    }
    qvCODE::qv_log* log() override { return log_ptr; }
    std::string name() override { return nm; }

    int created() {
        return p.read([&] { return p.created; });
    }
    int closed() {
        return p.read([&] { return p.closed; });
    }
    std::string received() {
        return p.read([&] { return p.received; });
    }
};

// "tmTestLine": a protocol that takes its channels itself.
class protocol : public tm_ref, public i_protocol {
public:
    explicit protocol(tm_ref* parent) : tm_ref(parent) {}
    std::string tag() const override { return "tmTestLine"; }
    i_protocol* as_protocol() override { return this; }
    int add_canal(i_canal* canal) override {
        canals.push_back(canal);
        return static_cast<int>(canals.size());
    }
    std::vector<i_canal*> canals;
};

inline const tm_type_registrar line_types({{"tmTestLine", tm_creator<protocol>}});

// Status signals ok0 ... ok9 and l (a lock signal), then body.
inline std::string conf_xml(const std::string& body) {
    std::string sigs;
    for (int i = 0; i < 10; ++i) sigs += tm_test::sig("ok" + std::to_string(i));
    return tm_test::conf_doc(sigs + tm_test::sig("l"), body);
}

using tm_test::ref;

inline const char* server_catalog() {
    return "refCheckParIf=нужен %xml_par%\n"
           "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
           "refCheckSigNo=нет сигнала %sig_var%\n";
}

inline const char* message_table() {
    return R"({"refCheckParentTp": "родитель должен быть '%parent_type%'", "queAlready": "%comp% уже есть"})";
}

// Loads configurations; at its end every channel is stopped and the core's
// threads are waited for, before the objects go.
class fixture : public ::testing::Test {
protected:
    fixture() : catalog(server_catalog(), message_table()) {}
    ~fixture() override { finish(); }

    // load and both check passes; the first error's text, "" when none.
    std::string run(const std::string& body) { return conf.run(conf_xml(body)); }

    // Stops every channel (and with it its bridge) and waits for the
    // transports' threads.
    void finish() {
        for (tm_ref* r : conf.core.objects) {
            if (tm_canal* c = r->as_canal()) c->stop();
        }
        qvCODE::qv_ThreadWaitAll(&conf.core.threads, 0, 20000);
    }

    template <class T>
    T* named(const std::string& nm) {
        return conf.named<T>(nm);
    }

    // The last availability the object published: 1 OK, 0 not OK, -1 none.
    int last_ok(tm_ref_ok* object) {
        tm_rlock l(&conf.core.values_mutex);
        int last = -1;
        for (const tm_ok_upd& u : conf.core.oks) {
            if (u.state == &object->state) last = u.value.value != 0.0 ? 1 : 0;
        }
        return last;
    }

    tm_test_catalog catalog;
    tm_test::conf_builder conf;
    tm_test::temp_dir dir;
};

}  // namespace tm_line
