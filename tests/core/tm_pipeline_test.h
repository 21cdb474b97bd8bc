// Test environment of the update pipeline and the news: a core loaded from a
// signal section, consumers and subscribers to attach to it, and CALC and
// NEWS either driven by hand on the test's thread or run as threads with
// short periods.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/tm_buff.h"
#include "tests/core/tm_core_test.h"

namespace tm_pipeline_test {

// A document whose signal section holds sigs, followed by after.
inline std::string conf(const std::string& sigs, const std::string& after = "") {
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"0.01\">" + sigs + "</ref>" + after + "</REFs>";
}

// A signal definition; exp (may be empty) is its expression.
inline std::string sig(const std::string& var, const std::string& more = "", const std::string& exp = "") {
    return "<ref tp=\"sig\" a=\"1\" var=\"" + var + "\"" + more +
           (exp.empty() ? "/>" : "><exp>" + exp + "</exp></ref>");
}

// A real measurement with one decimal.
inline std::string ti(const std::string& var, const std::string& exp = "", const std::string& more = "") {
    return sig(var, " sigtp=\"2\" sigpr=\"1\"" + more, exp);
}

inline muDS v(double value, uint32_t flags, long long time) {
    return muDS{value, flags, time};
}

inline bool same(const muDS& a, const muDS& b) {
    return a.value == b.value && a.flags == b.flags && a.time == b.time;
}

// What a consumer or subscriber saw: name, value, flags, time (and the kind
// of news), one line each, so that failures print readably.
inline std::string line(const std::string& name, const muDS& value, int kind = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s=%g f%#x t%lld", name.c_str(), value.value, value.flags, value.time);
    std::string out = buf;
    if (kind) out += " k" + std::to_string(kind);
    return out;
}

class pipeline : public ::testing::Test {
protected:
    ~pipeline() override {
        if (core && !core->is_stopped()) core->stop_threads();
    }

    // A core with the configuration loaded in run mode; CALC's periods
    // short.
    void load(const std::string& sigs, const std::string& after = "") {
        core = inst.core();
        ASSERT_EQ(core->load_config(conf(sigs, after), false, false), 1)
            << ::testing::PrintToString(inst.log().lines());
        core->calc_period = 1;
        core->news_period_ms = 2;
        core->start_phase_ms = 0;
        // The time step samples no CPU load, so that cycles carry only what
        // the test hands over.
        core->cpu_probe = [](qvCODE::qv_cpu_sample&) { return 0.0; };
    }

    tm_sig* s(const std::string& name) {
        tm_sig* found = core->find_signal(name, false);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }

    // Hands the updates over as one batch.
    void push(std::initializer_list<std::pair<const char*, muDS>> updates) {
        tm_upd_list list;
        for (const auto& u : updates) tm_upd_list_push(list, s(u.first), u.second);
        core->push_values(list);
    }

    // Links the signals to the key and registers it.
    void consume(const void* key, std::initializer_list<const char*> names) {
        for (const char* n : names) core->link_signal(s(n), key);
        tm_rlock l(&core->consumer_mutex);
        core->add_consumer(key);
    }

    // What the consumer has pending, one line per update.
    std::vector<std::string> taken(const void* key) {
        std::vector<std::string> out;
        std::unique_ptr<tm_upd_list> list = core->take_updates(key);
        if (!list) return out;
        for (const tUPD& u : *list) out.push_back(line(u.sig->name, u.value));
        return out;
    }

    // What the subscriber has pending, one line per record.
    std::vector<std::string> news(tm_nsub* subscriber) {
        std::list<tm_news_rec> recs;
        core->take_news(subscriber, recs);
        std::vector<std::string> out;
        for (const tm_news_rec& r : recs)
            out.push_back(line(r.is_ok() ? r.state()->id : r.sig()->name, r.value, r.kind));
        return out;
    }

    // Starts NEWS and CALC as START does, and waits for CALC's first cycle.
    void start() { ASSERT_TRUE(core->run_pipeline()); }

    // Polls done for up to 5 s; true once it answered true.
    template <class F>
    static bool wait_for(F done) {
        return tm_test::wait_for(done, 5000);
    }

    tm_core_test::installation inst;
    std::unique_ptr<tm_buff> core;
};

}  // namespace tm_pipeline_test
