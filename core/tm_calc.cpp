// CALC: the thread that applies the producers' updates to the signal table,
// evaluates what depends on them and hands the changes to the archives, the
// consumers and NEWS.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

#include "app/tm_ref.h"
#include "core/tm_archive.h"
#include "core/tm_buff.h"
#include "muParser/muParserBase.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_time.h"

namespace {

// The flags an expression result leaves alone: aCALC, aUSE, aFORCE.
constexpr uint32_t kept_by_result = aCALC | aUSE | aFORCE;
// Kept from before the statements ran: aCALC, aUSE, aBLOCK.
constexpr uint32_t kept_by_evaluation = aCALC | aUSE | aBLOCK;
// What a statement's result gives: every carried bit but aBLOCK.
constexpr uint32_t from_result = muds_carry_mask & ~aBLOCK;
// What a reserve signal passes on: the same without aREPL, which the signal
// it stands in for sets itself.
constexpr uint32_t from_reserve = from_result & ~aREPL;
// A value that the reserve may stand in for, and one that may not stand in.
constexpr uint32_t unusable = aHAND | aOLD | aBAD;

constexpr long long ns_per_ms = 1000000LL;
// How often the time-outs are scanned while none is running.
constexpr long long timeout_scan_ns = 60LL * 1000 * ns_per_ms;
// START's wait for the first cycle.
constexpr int ready_polls = 100;
constexpr int ready_poll_ms = 100;

// The time a value gets when an equal one follows it: 1 ms later, wrapping
// instead of overflowing (as the assignment does).
long long next_ms(long long t) {
    return static_cast<long long>(static_cast<unsigned long long>(t) + 1);
}

}  // namespace

void* tm_buff::calc_body(void* core) {
    static_cast<tm_buff*>(core)->calc_thread();
    return nullptr;
}

// ---- Threads ----

int tm_buff::start_calc() {
    {
        tm_rlock l(&threads.lock);
        calc_ready = 0;
    }
    return qvCODE::qv_ThreadStart(&threads, calc_body, this);
}

bool tm_buff::wait_calc_ready() {
    for (int i = 0; i < ready_polls; ++i) {
        qvCODE::qv_SleepMs(ready_poll_ms);
        tm_rlock l(&threads.lock);
        if (calc_ready == 1) return true;
    }
    return false;
}

bool tm_buff::run_pipeline() {
    {
        tm_rlock l(&threads.lock);
        stopped = 0;
    }
    if (start_news() != 0 || start_calc() != 0) return false;
    return wait_calc_ready();
}

void tm_buff::stop_threads() {
    {
        tm_rlock l(&threads.lock);
        stopped = 1;
    }
    qvCODE::qv_ThreadWaitAll(&threads, 0, stop_wait_ms);
}

void tm_buff::calc_thread() {
    qvCODE::qv_ThreadBegin(&threads, "CALC");
    run_guarded(calc_error, "CALC", &tm_buff::calc_prepare);
    calc_context.first_cycle = true;
    run_guarded(calc_error, "CALC", &tm_buff::calc_cycle);
    calc_context.first_cycle = false;
    {
        tm_rlock l(&threads.lock);
        calc_ready = 1;
    }
    const int period = std::max(1, calc_period);
    const long long turns = (static_cast<long long>(startup_extra_s) * 1000 + start_phase_ms) / period;
    bool running = true;
    for (long long i = 0; running && i < turns; ++i) {
        run_guarded(calc_error, "CALC", &tm_buff::calc_cycle);
        // Limits that arrive while the system starts are applied, not saved.
        limits_changed.clear();
        running = !is_stopped();
        if (!running) break;
        run_guarded(calc_error, "CALC", &tm_buff::send_new_snapshots);
        qvCODE::qv_SleepMs(period);
    }
    if (running) run_guarded(calc_error, "CALC", &tm_buff::resync_ok_objects);
    while (running) {
        run_guarded(calc_error, "CALC", &tm_buff::calc_cycle);
        run_guarded(calc_error, "CALC", &tm_buff::save_changed_limits);
        if (is_stopped()) break;
        run_guarded(calc_error, "CALC", &tm_buff::send_new_snapshots);
        qvCODE::qv_SleepMs(period);
    }
    qvCODE::qv_ThreadEnd(&threads);
}

void tm_buff::calc_prepare() {
    {
        tm_rlock l(&push_mutex);
        queue_numbers.reserve(signals.size());
        for (const auto& entry : signals) queue_numbers.of(entry.second);
    }
    {
        tm_rlock l(&signal_mutex);
        calc_number_signals();
    }
    build_routes();
}

void tm_buff::calc_number_signals() {
    // A signal that never had an update counts from now: the monotonic clock
    // starts at boot, so from 0 every time-out would have run out.
    const long long now = qvCODE::qv_MonotonicNs();
    for (tm_sig* s : timed_signals) {
        if (s->last_update_ns == 0) s->last_update_ns = now;
    }
    // Every signal numbered and every set at its full size now, so that the
    // cycles allocate nothing for them.
    size_t calculated = 0;
    calc_index.reserve(signals.size());
    for (const auto& entry : signals) {
        if (entry.second->statements) ++calculated;
    }
    build_dependency_index();
    pauses.reserve(calculated);
    for (tm_sig_set* set : {&to_eval, &done, &changed_now}) set->reserve(signals.size());
}

void tm_buff::resync_ok_objects() {
    for (tm_ref_ok* o : ok_objects) o->resync_signal();
}

void tm_buff::run_guarded(std::string& last_error, const char* thread, void (tm_buff::*step)()) {
    try {
        (this->*step)();
        return;
    } catch (...) {
        const std::string text = exception_text();
        if (last_error == text) return;
        last_error = text;
    }
    try {
        log_err(std::string(thread) + ": " + last_error);
    } catch (...) {
    }
}

// ---- The cycle ----

void tm_buff::calc_cycle() {
    time_step(qvCODE::qv_MonotonicNs());
    while (calc_turn()) {
    }
    tell_merged(false);
}

bool tm_buff::calc_turn() {
    // Links made after the routes were built (a consumer's own set-up).
    if (sig_consumers.size() != routes_links) build_routes();
    {
        tm_rlock l(&push_mutex);
        working_bound.append(working, incoming, queue_max, queue_numbers, calc_spare);
        incoming_bound.reset();
        incoming_bound.absorb(working_bound);
    }
    calc_context.pause = &pauses;
    tm_expr_scope scope(calc_context);
    tm_rlock values(&signal_mutex);
    // A cycle run without calc_prepare (STOP's, or a test's).
    if (input_first.empty()) build_dependency_index();
    const long long now = qvCODE::qv_MonotonicNs();
    apply_updates(now);
    check_timeouts(now);
    take_due_pauses();
    if (to_eval.empty() && changed_now.empty()) {
        tm_lock_release(&values);
        if (!to_store.empty()) store_changed();
        return false;
    }
    evaluate_all();
    // The lists are built before the lock goes: other threads write values
    // under it (command checks).
    tm_upd_list all, ts, ti;
    const std::vector<unsigned>& ids = done.ids();
    size_t i = 0;
    for (tm_sig* s : done) {
        calc_push(all, s, s->value);
        route(s, ids[i++]);
        if (s->archive_id) {
            const bool measurement = s->kind == tm_sig_kind_ti_int || s->kind == tm_sig_kind_ti;
            i_archive* archive = measurement ? archive_ti : archive_ts;
            if (archive) calc_push(measurement ? ti : ts, s, s->value);
        }
        if (s->has_option(tm_sig_opt_vlmem) || (s->value.flags & aBLOCK)) to_store.emplace(s->name, s);
    }
    done.clear();
    tm_lock_release(&values);
    distribute(all, ts, ti);
    return true;
}

void tm_buff::apply_updates(long long now_ns) {
    // What is applied leaves working: the merge must look at it afresh.
    if (!working.empty()) working_bound.reset();
    while (!working.empty()) {
        const tUPD& u = working.front();
        tm_sig* s = u.sig;
        if (s) {
            const unsigned id = calc_index.of(s);
            // One distinct time per signal and turn, so that every change
            // reaches the consumers; the rest waits for the next turn.
            if (to_eval.contains(id)) {
                if (s->input.time != u.value.time) break;
            } else if (changed_now.contains(id) && s->value.time != u.value.time) {
                break;
            }
            if (u.value.flags & aRELEASE) {
                s->input.time = u.value.time;
                s->input.flags &= ~aBLOCK;
                muds_assign(s->value, s->input);
                to_eval.insert(s, id);
                changed_now.insert(s, id);
                to_store.emplace(s->name, s);
                to_store_released.insert(s);
            } else if (s->command || s->value_changed(s->input, u.value) || (u.value.flags & aFORCE)) {
                if (u.value.flags & aDIRECT) {
                    s->value = u.value;
                    changed_now.insert(s, id);
                } else {
                    s->input = u.value;
                    to_eval.insert(s, id);
                }
            }
            if (s->old_timeout_ns != 0) {
                s->last_update_ns = now_ns;
                if (now_ns + s->old_timeout_ns < timeout_next) timeout_next = now_ns;
            }
        }
        calc_spare.splice(calc_spare.end(), working, working.begin());
    }
}

void tm_buff::check_timeouts(long long now_ns) {
    if (now_ns < timeout_next) return;
    timeout_next = now_ns + timeout_scan_ns;
    bool running = false;
    long long wall = 0;
    for (tm_sig* s : timed_signals) {
        if (s->old_timeout_ns == 0) continue;
        if (now_ns - s->last_update_ns <= s->old_timeout_ns) {
            running = true;
            continue;
        }
        if ((s->input.flags & aOLD) || (s->value.flags & aBLOCK)) continue;
        if (wall == 0) wall = qvCODE::qv_NowMs();
        s->input.flags |= aOLD;
        s->input.time = wall;
        to_eval.insert(s);
    }
    if (running) timeout_next = now_ns;
}

void tm_buff::take_due_pauses() {
    const long long wall = qvCODE::qv_NowMs();
    pauses.take_due(wall, [&](tm_sig* s) {
        s->input.time = wall;
        to_eval.insert(s);
    });
}

// ---- Evaluation ----

void tm_buff::evaluate_all() {
    for (;;) {
        while (!to_eval.empty()) evaluate(*(to_eval.end() - 1));
        if (changed_now.empty()) return;
        const std::vector<unsigned>& ids = changed_now.ids();
        size_t i = 0;
        for (tm_sig* s : changed_now) done.insert(s, ids[i++]);
        for (const unsigned id : ids) {
            if (id + 1 >= dependent_first.size()) continue;
            for (unsigned k = dependent_first[id]; k < dependent_first[id + 1]; ++k) {
                const t_link& d = dependent_to[k];
                if (!d.sig->command && !done.contains(d.id)) to_eval.insert(d.sig, d.id);
            }
        }
        changed_now.clear();
    }
}

void tm_buff::evaluate(tm_sig* sig) {
    // Inputs due in the same turn are evaluated first, depth first, on a
    // stack of our own: chains of calculated signals may be long.
    eval_stack.clear();
    if (!eval_enter(sig)) return;
    while (!eval_stack.empty()) {
        t_eval_frame& f = eval_stack.back();
        if (f.next == f.end) {
            const t_eval_frame finished = f;
            eval_stack.pop_back();
            eval_leave(finished);
            continue;
        }
        const t_link& link = input_to[f.next];
        tm_sig* input = link.sig;
        // Entering an input takes it out of to_eval, so the frame sees it
        // again here once it is done.
        if (to_eval.contains(link.id)) {
            eval_enter(input);
            continue;
        }
        if (input != f.sig->reserve) {
            ++f.counted;
            if (input->value.time > f.sig->value.time) f.sig->value.time = input->value.time;
        }
        ++f.next;
    }
}

bool tm_buff::eval_enter(tm_sig* s) {
    to_eval.erase(s);
    if (s->value.flags & aBLOCK) return false;
    if ((!s->statements && !s->reserve) || (s->input.flags & aBLOCK)) {
        if (!s->command && !s->value_changed(s->input, s->value)) return false;
        muds_assign(s->value, s->input);
        muds_normalize_strict(s->value);
        changed_now.insert(s);
        return false;
    }
    const unsigned id = calc_index.find(s);
    unsigned first = 0, end = 0;
    if (id + 1 < input_first.size()) {
        first = input_first[id];
        end = input_first[id + 1];
    }
    eval_stack.push_back(t_eval_frame{s, s->value, first, end, first != end, 0});
    muds_assign(s->value, s->input);
    return true;
}

void tm_buff::eval_leave(const t_eval_frame& f) {
    tm_sig* s = f.sig;
    muDS& v = s->value;
    if (!s->statements && !f.has_inputs) {
        muds_normalize_strict(v);
    } else {
        if (s->statements) run_statements(s, f.old);
        if (f.counted > 0) {
            muds_normalize(v);
            // An invalid or old input wins over a hand or replaced mark.
            if ((v.flags & (aHAND | aREPL)) && (v.flags & (aOLD | aBAD))) v.flags &= ~(aHAND | aREPL);
        } else {
            muds_normalize_strict(v);
        }
    }
    const tm_sig* r = s->reserve;
    if (r && (v.flags & unusable) && !(r->value.flags & unusable)) {
        v.value = r->value.value;
        if (r->value.time != v.time) {
            v.time = r->value.time;
        } else if (!(r->value.flags & aFORCE)) {
            v.time = next_ms(v.time);
        }
        v.flags = (v.flags & kept_by_result) | aREPL | (r->value.flags & from_reserve);
    }
    if (s->command) {
        // The expression vetoed the command.
        if (v.value == 0) return;
        muds_assign(v, s->input);
    } else if (!s->value_changed(f.old, v)) {
        return;
    }
    changed_now.insert(s);
}

void tm_buff::run_statements(tm_sig* s, const muDS& old) {
    calc_context.sig = s;
    calc_context.old = old;
    muDS& v = s->value;
    const uint32_t before = v.flags;
    if (!s->parsers || s->parsers->empty()) {
        log_err(s->name + "no parsers");
    } else {
        for (mu::Parser* p : *s->parsers) {
            try {
                const muDS r = p->Compute();
                v.value = r.value;
                v.time = r.time;
                v.flags = r.flags | (v.flags & kept_by_result);
            } catch (const mu::ParserError& e) {
                log_err(s->name + ": " + e.GetMsg());
            }
        }
    }
    v.flags = (before & kept_by_evaluation) | (v.flags & from_result);
}

// ---- Hand-over ----

void tm_buff::calc_push(tm_upd_list& list, tm_sig* sig, const muDS& value) {
    if (calc_spare.empty()) {
        list.push_back(tUPD{sig, value});
        return;
    }
    list.splice(list.end(), calc_spare, calc_spare.begin());
    list.back() = tUPD{sig, value};
}

void tm_buff::push_archive(i_archive* archive, tm_upd_list& list) {
    if (archive) archive->push(list);
}

void tm_buff::distribute(tm_upd_list& all, tm_upd_list& ts, tm_upd_list& ti) {
    if (!ts.empty()) push_archive(archive_ts, ts);
    if (!ti.empty()) push_archive(archive_ti, ti);
    calc_spare.splice(calc_spare.end(), ts);
    calc_spare.splice(calc_spare.end(), ti);

    // One move per consumer under consumer_mutex; the lists were built by
    // route before.
    {
        tm_rlock l(&consumer_mutex);
        for (const std::unique_ptr<t_route>& r : routes) {
            if (r->out.empty()) continue;
            const auto it = pending.find(r->key);
            if (it != pending.end())
                r->bound.append(*it->second, r->out, queue_max, queue_numbers, calc_spare);
        }
    }
    // Changes for consumers that are not registered are dropped.
    for (const std::unique_ptr<t_route>& r : routes) calc_spare.splice(calc_spare.end(), r->out);

    apply_limit_updates();

    {
        tm_rlock l(&changed_mutex);
        changed_bound.append(changed, all, queue_max, queue_numbers, calc_spare);
        calc_spare.splice(calc_spare.end(), changed_spare);
    }
    // Past two turns over the whole table the elements go back to the block
    // stores at once, where the producers' next batches take them: kept here,
    // the ones a flood brings in would pile up while producers carve new ones.
    const size_t keep = 2 * signals.size();
    while (calc_spare.size() > keep) calc_spare.pop_back();
}

void tm_buff::build_dependency_index() {
    for (const auto& entry : signals) calc_index.of(entry.second);
    for (const auto& d : deps) {
        calc_index.of(d.first);
        calc_index.of(d.second);
    }
    const size_t numbered = calc_index.size();
    const auto fill = [&](const std::multimap<tm_sig*, tm_sig*>& links, std::vector<unsigned>& first,
                          std::vector<t_link>& to) {
        first.assign(numbered + 1, 0);
        for (const auto& l : links) ++first[calc_index.find(l.first) + 1];
        for (size_t n = 1; n < first.size(); ++n) first[n] += first[n - 1];
        to.assign(first.back(), t_link{nullptr, 0});
        std::vector<unsigned> next(first.begin(), first.end() - 1);
        for (const auto& l : links)
            to[next[calc_index.find(l.first)]++] = t_link{l.second, calc_index.find(l.second)};
    };
    fill(deps, input_first, input_to);
    fill(dependents, dependent_first, dependent_to);
}

// ---- Routes to the consumers ----

void tm_buff::route(tm_sig* sig, unsigned id) {
    if (id + 1 < route_first.size()) {
        for (unsigned k = route_first[id]; k < route_first[id + 1]; ++k)
            calc_push(routes[route_to[k]]->out, sig, sig->value);
        return;
    }
    // A signal numbered after the routes were built.
    const auto range = sig_consumers.equal_range(sig);
    for (auto it = range.first; it != range.second; ++it) {
        const auto r = route_of.find(it->second);
        if (r != route_of.end()) calc_push(r->second->out, sig, sig->value);
    }
}

void tm_buff::build_routes() {
    tm_rlock l(&consumer_mutex);
    routes_links = sig_consumers.size();
    std::map<const void*, unsigned> slot;
    for (unsigned i = 0; i < routes.size(); ++i) slot.emplace(routes[i]->key, i);
    for (const auto& link : sig_consumers) {
        if (slot.count(link.second)) continue;
        slot.emplace(link.second, static_cast<unsigned>(routes.size()));
        routes.emplace_back(new t_route(link.second, "consumer '" + consumer_title(link.second) + "'"));
        route_of.emplace(link.second, routes.back().get());
    }
    const size_t numbered = calc_index.size();
    route_first.assign(numbered + 1, 0);
    for (const auto& link : sig_consumers) {
        const unsigned id = calc_index.find(link.first);
        if (id != tm_sig_index::npos && id < numbered) ++route_first[id + 1];
    }
    for (size_t n = 1; n < route_first.size(); ++n) route_first[n] += route_first[n - 1];
    route_to.assign(route_first.back(), 0);
    std::vector<unsigned> fill(route_first.begin(), route_first.end() - 1);
    // In the order of sig_consumers, as the links were made.
    for (const auto& link : sig_consumers) {
        const unsigned id = calc_index.find(link.first);
        if (id != tm_sig_index::npos && id < numbered) route_to[fill[id]++] = slot[link.second];
    }
}

tm_buff::t_route* tm_buff::route_for(const void* consumer) {
    const auto it = route_of.find(consumer);
    return it == route_of.end() ? nullptr : it->second;
}

std::string tm_buff::consumer_title(const void* consumer) {
    for (const tm_ref* o : objects) {
        if (o == consumer || dynamic_cast<const void*>(o) == consumer) return o->title();
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%p", consumer);
    return buf;
}

// ---- Telling what the bounds merged ----

void tm_buff::tell_merged(bool final) {
    const long long now = qvCODE::qv_MonotonicNs();
    std::vector<std::pair<std::string, size_t>> due;
    {
        tm_rlock l(&push_mutex);
        if (const size_t n = incoming_bound.due(now, final)) due.emplace_back(incoming_bound.name(), n);
    }
    {
        tm_rlock l(&changed_mutex);
        if (const size_t n = changed_bound.due(now, final)) due.emplace_back(changed_bound.name(), n);
    }
    {
        tm_rlock l(&ok_mutex);
        if (const size_t n = ok_bound.due(now, final)) due.emplace_back(ok_bound.name(), n);
    }
    {
        tm_rlock l(&consumer_mutex);
        for (const std::unique_ptr<t_route>& r : routes) {
            if (const size_t n = r->bound.due(now, final)) due.emplace_back(r->bound.name(), n);
        }
    }
    for (const auto& entry : due) tell_merged_line(entry.first, entry.second);
}

void tm_buff::tell_merged_line(const std::string& queue, size_t count) {
    if (!log) return;
    log->war(qvCODE::qv_LocMsg().format(
        "queMerged", "Queue %queue% over %limit% values: %count% measurement values merged", "%queue%",
        queue.c_str(), "%limit%", std::to_string(queue_max).c_str(), "%count%", std::to_string(count).c_str(),
        nullptr));
}
