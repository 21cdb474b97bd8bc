// The test bed of the Modbus master tests: a conf.xml with a port, its TCP
// channel and an "MBclient" "M" over a set of signals, loaded and checked on
// the fake core, with readers for what the master handed over and writers
// for what the core would queue for it.
#pragma once

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "app/tm_auto_name.h"
#include "app/tm_canal.h"
#include "app/tm_queue.h"
#include "modbus/tm_mb_master.h"
#include "modbus/tm_mb_master_read.h"
#include "modbus/tm_mb_master_write.h"
#include "qv/qv_thread.h"
#include "tests/app/tm_test_catalog.h"
#include "tests/app/tm_test_conf.h"
#include "tests/modbus/mb_test_support.h"
#include "tests/support/tm_test_conf_xml.h"
#include "tests/support/tm_test_support.h"

namespace mb_master_test {

inline const char* server_catalog() {
    return "refCheckParIf=нужен %xml_par%\n"
           "refCheckParInt=%xml_par% от %min_vl% до %max_vl%\n"
           "refCheckParIntSet=%xml_par% одно из %vl_set%\n"
           "refCheckSig=пустой %xml_par%\n"
           "refCheckSigNo=нет сигнала %sig_var%\n"
           "refCheckSigUse=сигнал %sig_var% уже записан\n"
           "refCheckSigSys=системный %sig_var%\n";
}

inline const char* message_table() {
    return R"({"refCheckParentTp": "родитель должен быть '%parent_type%'"})";
}

using tm_test::ref;

// Signals: the states mok, pok, cok; s1 to s9; the commands c1 to c3
// (command group 1 holds c3); lk and ad for locks and addresses; then extra
// definitions; then body.
inline std::string conf_xml(const std::string& body, const std::string& extra_sigs = "") {
    std::string sigs;
    for (const char* n : {"mok", "pok", "cok", "lk", "ad"}) sigs += tm_test::sig(n);
    for (int i = 1; i <= 9; ++i) sigs += tm_test::sig("s" + std::to_string(i), "sigtp=\"2\" sigpr=\"3\"");
    for (int i = 1; i <= 3; ++i) sigs += tm_test::sig("c" + std::to_string(i), "sigcmd=\"1\"");
    return tm_test::conf_doc(sigs + extra_sigs, body);
}

// The port "P" with its client channel "C" and the master "M" (Modbus TCP,
// unit 1) with the given attributes and children.
// Defaults that attrs does not name: log_sz 1, kp 1, mbtp 2, mbtin 100.
inline std::string master(const std::string& children, const std::string& attrs = "",
                          const std::string& port_attrs = "kpsz=\"1\"") {
    std::string all = "var_ok=\"mok\" " + attrs;
    for (const char* d : {"log_sz=\"1\"", "kp=\"1\"", "mbtp=\"2\"", "mbtin=\"100\""}) {
        const std::string key = std::string(d).substr(0, std::string(d).find('=') + 1);
        if (attrs.find(key) == std::string::npos) all += std::string(" ") + d;
    }
    return ref("port", "P", "var_ok=\"pok\" log_sz=\"1\" " + port_attrs,
               ref("canalTCP", "C", "var_ok=\"cok\" ip=\"127.0.0.1\" port=\"1502\"") +
                   ref("MBclient", "M", all, children));
}

// Stops every channel of the configuration and waits for their threads,
// before the objects go.
inline void stop_channels(tm_test::conf_builder& c) {
    for (tm_ref* r : c.core.objects) {
        if (tm_canal* ch = r->as_canal()) ch->stop();
    }
    qvCODE::qv_ThreadWaitAll(&c.core.threads, 0, 20000);
}

// The master's test bed over a conf builder: tm_test::conf_builder for the
// Modbus tests (conf_fixture), the earlier tm_test_conf for the tests that
// derive from fixture.
template <class Conf>
class basic_fixture : public ::testing::Test {
protected:
    basic_fixture() : catalog(server_catalog(), message_table()) {}
    ~basic_fixture() override { stop_channels(conf); }

    // Loads and checks the document with the generated names counted from
    // 1, as every load does; the first error's text, "" when none.
    std::string run(const std::string& body, const std::string& extra_sigs = "") {
        tm_reset_auto_name();
        return conf.run(conf_xml(body, extra_sigs));
    }

    tm_mb_master* m() { return conf.template named<tm_mb_master>("M"); }
    tm_sig* sig(const std::string& name) { return conf.sig(name); }
    template <class T>
    T* named(const std::string& nm) {
        return conf.template named<T>(nm);
    }
    // The polling list as a vector.
    std::vector<tm_mb_request*> requests() {
        return std::vector<tm_mb_request*>(m()->requests().begin(), m()->requests().end());
    }

    // The values handed over for the signal, in order; taken out of the
    // fake core's record.
    std::vector<muDS> take_values(const std::string& name) {
        tm_sig* s = sig(name);
        return take_record(conf.core.values, [s](const tUPD& u) { return u.sig == s; });
    }
    // The same for the values alone.
    std::vector<double> take_numbers(const std::string& name) {
        std::vector<double> out;
        for (const muDS& v : take_values(name)) out.push_back(v.value);
        return out;
    }
    // Every availability update of the state, taken out of the record.
    std::vector<muDS> take_oks(const tm_ok_state* state) {
        return take_record(conf.core.oks, [state](const tm_ok_upd& u) { return u.state == state; });
    }
    // The values of the records that match, in order, erased from the list.
    template <class List, class Match>
    std::vector<muDS> take_record(List& list, Match match) {
        std::vector<muDS> out;
        tm_rlock l(&conf.core.values_mutex);
        for (auto it = list.begin(); it != list.end();) {
            if (match(*it)) {
                out.push_back(it->value);
                it = list.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    void clear_record() {
        tm_rlock l(&conf.core.values_mutex);
        conf.core.values.clear();
        conf.core.oks.clear();
    }

    // The consumer keys the signal is linked to, in link order.
    std::vector<const void*> keys_of(const std::string& name) {
        std::vector<const void*> out;
        const auto range = conf.core.sig_consumers.equal_range(sig(name));
        for (auto it = range.first; it != range.second; ++it) out.push_back(it->second);
        return out;
    }
    // What CALC does with a change of a linked signal: the value joins the
    // pending list of every registered key the signal is linked to.
    void change(const std::string& name, double value, uint32_t flags = 0) {
        tm_sig* s = sig(name);
        const muDS v{value, flags, 1000};
        tm_rlock l(&conf.core.consumer_mutex);
        const auto range = conf.core.sig_consumers.equal_range(s);
        for (auto it = range.first; it != range.second; ++it) {
            const auto p = conf.core.pending.find(it->second);
            if (p != conf.core.pending.end()) p->second->push_back(tUPD{s, v});
        }
    }
    // What CALC does with the values handed over so far: each becomes its
    // signal's current and input value. The record stays.
    void apply_record() {
        tm_rlock v(&conf.core.values_mutex);
        tm_rlock l(&conf.core.signal_mutex);
        for (const tUPD& u : conf.core.values) u.sig->value = u.sig->input = u.value;
    }
    // A signal's current and input value, as a restore from the store leaves
    // them.
    void set_restored(const std::string& name, double value, uint32_t flags, long long time) {
        tm_rlock l(&conf.core.signal_mutex);
        sig(name)->value = sig(name)->input = muDS{value, flags, time};
    }
    // A signal's current value, as the signal table holds it.
    void set_current(const std::string& name, double value, uint32_t flags = 0) {
        tm_rlock l(&conf.core.signal_mutex);
        sig(name)->value = muDS{value, flags, 1000};
    }

    tm_test_catalog catalog;
    Conf conf;
};

using conf_fixture = basic_fixture<tm_test::conf_builder>;
using fixture = basic_fixture<tm_test_conf>;

}  // namespace mb_master_test
