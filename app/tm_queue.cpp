#include "app/tm_queue.h"

#include "app/tm_sig.h"
#include "core/tm_news.h"
#include "qv/qv_time.h"

tm_queue::tm_queue(qvCODE::qv_log* log, unsigned char log_flag)
    : reserve_state{0xFF, 0xFF},
      calc_period(0),
      bad_restart_s(300),
      startup_extra_s(0),
      log(log),
      log_flag(log_flag),
      stopping(0),
      values_stale(0),
      timesync_source(2),
      timesync_reboot_s(0),
      last_wall(qvCODE::qv_NowMs()) {
    qvCODE::qv_ThreadRegistryInit(&threads, 100);
}

tm_queue::~tm_queue() {
    // The objects go last: threads of the group may still use them until the
    // group is empty.
    qvCODE::qv_ThreadRegistryFree(&threads);
}

void tm_queue::note_ok_change(bool ok, tm_ref_ok* object) {
    if (!object->restart_on_fail()) return;
    tm_rlock l(&watch_mutex);
    if (ok) {
        watch.erase(object);
    } else {
        watch.emplace(object, qvCODE::qv_NowMs());
    }
}

void tm_queue::push_batch(tm_upd_pair& pair) {
    push_values(pair.values);
    push_ok_states(pair.oks);
}

void tm_queue::take_news_batches(tm_nsub* subscriber, tm_news_batches& out) {
    std::list<tm_news_rec> recs;
    take_news(subscriber, recs);
    if (recs.empty()) return;
    std::shared_ptr<tm_news_batch> batch = std::make_shared<tm_news_batch>();
    batch->recs.assign(recs.begin(), recs.end());
    out.push_back(std::move(batch));
}

void tm_queue::mark_point_invalid(tm_ok_state& state, long long now, tm_upd_pair& pair, bool with_signal) {
    state.value.flags |= aBAD;
    state.value.time = now;
    if (with_signal && state.signal) {
        muDS value;
        {
            tm_rlock l(&signal_mutex);
            value = state.signal->input;
        }
        if ((value.flags & (aINIT | aBAD)) != (aINIT | aBAD))
            pair.values.push_back(tUPD{state.signal, muDS{value.value, value.flags | aBAD, now}});
    }
    pair.oks.push_back(tm_ok_upd{&state, state.value});
}

void tm_queue::register_thread(const char* name) {
    qvCODE::qv_ThreadBegin(&threads, name);
}
