// A runtime core for tests of configuration objects: it keeps what objects
// hand over (values, availability updates, registered states) in plain
// members, answers every other operation with "nothing there", and runs no
// thread. Tests that need more derive from it.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "app/tm_queue.h"
#include "app/tm_ref_tu.h"
#include "app/tm_sig.h"
#include "qv/qv_exception.h"

// Signals, ok states, signal classes and writer claims go into keyed tables where the first entry
// for a key wins and a repeat is reported by return value or, for signals, by an exception. Values
// and ok-state updates pile up in two lists that a test reads after driving an object. Each
// consumer has its own pending list, created by add_consumer, swapped out by take_updates and
// freed by remove_consumer. The remaining overrides return constants and leave their output
// arguments untouched.
class tm_fake_queue : public tm_queue {
public:
    tm_fake_queue() : tm_queue(nullptr, 0) {}

    std::string check_expression(const std::string&) override { return ""; }

    // The lookup never creates an entry: an unknown name gives nullptr, and the flag argument has
    // no effect here.
    tm_sig* find_signal(const std::string& name, bool) override {
        const auto it = signals.find(name);
        return it == signals.end() ? nullptr : it->second;
    }
    // Returns nullptr when this call made the claim, otherwise the writer already recorded. The
    // first claim stays, so a writer claiming the same signal twice gets itself back.
    tm_ref* claim_signal(tm_sig* signal, tm_ref* writer) override {
        const auto r = writers.emplace(signal, writer);
        return r.second ? nullptr : r.first->second;
    }
    // The number returned is the table size after the insert: starting from an empty table, the
    // first state gets 1 and the second 2. A repeated id gives 0 and keeps the earlier state.
    int register_ok_state(tm_ok_state* state) override {
        if (!ok_states.emplace(state->id, state).second) return 0;
        return static_cast<int>(ok_states.size());
    }
    // Enters the signal under its name; a name in the table throws.
    void add_signal(tm_sig* signal) override {
        // Unnamed signals are skipped silently; otherwise a second one would collide on the empty
        // key and throw.
        if (signal->name.empty()) return;
        if (!signals.emplace(signal->name, signal).second) {
            throw qv_exception_ref_init("duplicate signal " + signal->name, false);
        }
    }
    // 1 for a new name, 0 for a repeat, which leaves the first record in place.
    int register_signal_class(const std::string& name, tm_sig_class* record) override {
        return classes.emplace(name, record).second ? 1 : 0;
    }
    tm_sig_class* find_signal_class(const std::string& name) override {
        const auto it = classes.find(name);
        return it == classes.end() ? nullptr : it->second;
    }
    void add_group_signal(unsigned char group, tm_sig* signal) override {
        tu_group_sigs[group].insert(signal);
    }
    tm_ref_tu* add_group_object(tm_ref_tu* object) override {
        return tm_ref_tu_register_group_object(tu_group_objects, object);
    }

    // Objects report from transport threads too: both lists are guarded by
    // values_mutex.
    void push_values(tm_upd_list& list) override {
        tm_rlock l(&values_mutex);
        // Splicing moves the nodes without copying and leaves the caller's list empty, so batches
        // line up in the order they were pushed.
        values.splice(values.end(), list);
    }
    void push_ok_states(tm_ok_list& list) override {
        tm_rlock l(&values_mutex);
        oks.splice(oks.end(), list);
    }
    bool execute_command(tm_sig*, const muDS&) override { return true; }

    int add_consumer(const void* consumer) override {
        // A repeat call returns 0 before the assignment below, which would otherwise overwrite the
        // pointer and lose the updates already queued.
        if (pending.count(consumer)) return 0;
        pending[consumer] = new tm_upd_list;
        return 1;
    }
    // Takes no snapshot: it just makes sure the consumer has a pending list, and an existing one
    // is kept.
    void add_consumer_snapshot(const void* consumer) override { add_consumer(consumer); }
    void add_signal_link(tm_sig* signal, const void* consumer) override {
        sig_consumers.emplace(signal, consumer);
    }
    // Reuses an existing signal and consumer pair, so repeated calls add one entry.
    // add_signal_link and link_signal_input insert without this search, and calling them twice
    // stores the pair twice.
    tm_sig_consumer_map::iterator link_signal(tm_sig* signal, const void* consumer) override {
        auto range = sig_consumers.equal_range(signal);
        for (auto it = range.first; it != range.second; ++it) {
            if (it->second == consumer) return it;
        }
        return sig_consumers.emplace(signal, consumer);
    }
    void link_signal_input(tm_sig* signal, const void* consumer) override {
        sig_consumers.emplace(signal, consumer);
    }
    std::unique_ptr<tm_upd_list> take_updates(const void* consumer) override {
        tm_rlock l(&consumer_mutex);
        const auto it = pending.find(consumer);
        // An unknown consumer and one with nothing queued look the same to the caller: both give
        // nullptr.
        if (it == pending.end() || it->second->empty()) return nullptr;
        // Ownership of the filled list passes to the caller, and a fresh empty list takes its
        // place so the consumer stays registered.
        std::unique_ptr<tm_upd_list> taken(it->second);
        it->second = new tm_upd_list;
        return taken;
    }
    // Frees the list along with any updates not yet taken; an unknown consumer is ignored. This
    // method takes no lock itself.
    void remove_consumer(const void* consumer) override {
        const auto it = pending.find(consumer);
        if (it == pending.end()) return;
        delete it->second;
        pending.erase(it);
    }
    // Holds consumer_mutex, the mutex take_updates uses, around the plain removal.
    void remove_consumer_locked(const void* consumer) override {
        tm_rlock l(&consumer_mutex);
        remove_consumer(consumer);
    }

    void add_all_subscriber(tm_nsub*) override {}
    void add_set_subscriber(tm_nsub*, const std::set<std::string>&) override {}
    void take_news(tm_nsub*, std::list<tm_news_rec>&) override {}
    void remove_subscriber(tm_nsub*) override {}
    void send_new_snapshots() override {}

    // True until a test clears the flag, since stopped starts at 1.
    bool is_stopped() override {
        tm_rlock l(&threads.lock);
        return stopped != 0;
    }
    void load_sys_cfg() override {}

    int add_raw_publisher(const std::string&, bool) override { return 1; }
    int add_raw_subscriber(const std::string&, const void*, bool) override { return 0; }
    void publish_raw(const std::string&, const void*, int) override {}
    int take_raw(const void*, std::list<tm_raw_rec>&) override { return 0; }
    int remove_raw_subscriber(const void*) override { return 0; }
    int take_raw_web(const void*, std::list<tm_raw_rec>&) override { return 0; }
    void remove_web_raw(const void*) override {}
    void warn_raw_without_subscribers() override {}

    void add_client_pars(const std::string&) override {}
    // An empty JSON array, so a caller that parses the text still gets well-formed input.
    std::string client_pars() override { return "[]"; }
    void cvit_add_ref(const std::string&) override {}
    void cvit_release(const std::string&) override {}
    // The version is constant, so cvit_refresh never makes it change.
    int cvit_version(const std::string&) override { return 1; }
    int cvit_text(const std::string&, std::string&) override { return 0; }
    void cvit_refresh(const std::string&) override {}

    void limits_text(const std::string&, std::string&) override {}
    bool set_limits(const std::string&) override { return false; }

    int add_lua_source(const std::string&, tm_luasource*) override { return 1; }
    // Finds nothing even after add_lua_source returned 1, because that call stores nothing.
    tm_luasource* find_lua_source(const std::string&) override { return nullptr; }
    void add_user_lua_source(const std::string&) override {}
    bool has_user_lua_source(const std::string&) override { return false; }

    int archive_last(tm_sig*, long long, muDS&) override { return 0; }
    int archive_first(tm_sig*, long long, muDS&) override { return 0; }
    int archive_last_by_name(const std::string&, long long, muDS&) override { return 0; }
    int query_archive(tm_archive_query&) override { return 2; }
    std::string backup_ts_file(const std::string&, const std::string&,
                               qvCODE::i_backupdb_progress*) override {
        return "";
    }
    std::string backup_ti_file(const std::string&, const std::string&,
                               qvCODE::i_backupdb_progress*) override {
        return "";
    }
    void list_ts_files(std::list<std::string>&) override {}
    void list_ti_files(std::list<std::string>&) override {}

    // What objects handed over, in order; guarded by values_mutex.
    tm_rmutex values_mutex;
    // Filled by push_values; take_updates does not read it, since it serves the separate
    // per-consumer lists.
    tm_upd_list values;
    tm_ok_list oks;
    // claim_signal's record.
    std::map<tm_sig*, tm_ref*> writers;
    // register_signal_class's record.
    std::map<std::string, tm_sig_class*> classes;
    // The runtime's stopped flag, under threads.lock.
    unsigned char stopped = 1;
};
