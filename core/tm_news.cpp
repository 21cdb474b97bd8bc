// NEWS: the thread that publishes the changes CALC applied and the
// availability changes objects reported to the news subscribers, and the
// snapshots that new subscribers get from CALC after its cycles.
#include <algorithm>

#include "app/tm_ref.h"
#include "core/tm_buff.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"
#include "qv/qv_time.h"

namespace {

// A stalled subscriber may hold at least this many records, and at least
// this many snapshots of everything.
constexpr size_t min_news_cap = 100000;
constexpr size_t news_cap_snapshots = 4;

// Repeated while list has any: takes all of it (under list_mutex), turns
// each update into news with record (under published_mutex), and hands the
// news and the taken updates to deliver. One lock at a time.
template <class L, class R, class D>
void publish_all(tm_rmutex& list_mutex, L& list, tm_upd_bound* bound, tm_rmutex& published_mutex, R record,
                 D deliver) {
    for (;;) {
        L taken;
        {
            tm_rlock l(&list_mutex);
            taken.splice(taken.end(), list);
            if (bound) bound->reset();
        }
        if (taken.empty()) return;
        std::list<tm_news_rec> recs;
        {
            tm_rlock l(&published_mutex);
            for (const auto& u : taken) recs.push_back(record(u));
        }
        deliver(recs, taken);
    }
}

}  // namespace

void* tm_buff::news_body(void* core) {
    static_cast<tm_buff*>(core)->news_thread();
    return nullptr;
}

// ---- Subscribers ----

void tm_buff::add_all_subscriber(tm_nsub* subscriber) {
    tm_rlock l(&subscriber_mutex);
    new_all_subscribers.insert(subscriber);
}

void tm_buff::add_set_subscriber(tm_nsub* subscriber, const std::set<std::string>& names) {
    tm_rlock l(&subscriber_mutex);
    new_set_subscribers.emplace(subscriber, names);
}

void tm_buff::take_news(tm_nsub* subscriber, std::list<tm_news_rec>& out) {
    tm_rlock l(&subscriber_mutex);
    const auto it = subscribers.find(subscriber);
    if (it != subscribers.end()) out.splice(out.end(), it->second.news);
}

void tm_buff::remove_subscriber(tm_nsub* subscriber) {
    // A subscriber that goes before its snapshot must not get one: the
    // snapshot step would write to a connection that no longer exists.
    tm_rlock l(&subscriber_mutex);
    subscribers.erase(subscriber);
    new_all_subscribers.erase(subscriber);
    new_set_subscribers.erase(subscriber);
}

void tm_buff::send_new_snapshots() {
    tm_rlock l(&subscriber_mutex);
    if (!new_set_subscribers.empty()) {
        for (const auto& [subscriber, names] : new_set_subscribers) {
            tm_news_queue& queue = subscribers[subscriber];
            tm_rlock p(&published_mutex);
            for (const std::string& name : names) {
                const auto it = signals.find(name);
                if (it == signals.end()) continue;
                queue.news.push_back(tm_news_rec{it->second->published, it->second, tm_news_snapshot});
            }
            queue.names.insert(names.begin(), names.end());
        }
        new_set_subscribers.clear();
    }
    if (!new_all_subscribers.empty()) {
        for (tm_nsub* subscriber : new_all_subscribers) {
            tm_news_queue& queue = subscribers[subscriber];
            queue.all = true;
            {
                tm_rlock p(&published_mutex);
                for (const auto& entry : signals)
                    queue.news.push_back(
                        tm_news_rec{entry.second->published, entry.second, tm_news_snapshot});
            }
            if (!subscriber->ok_wanted) continue;
            tm_rlock p(&ok_published_mutex);
            for (const auto& entry : ok_states)
                queue.news.push_back(tm_news_rec{entry.second->published, entry.second, tm_news_ok});
        }
        new_all_subscribers.clear();
    }
}

// ---- NEWS ----

int tm_buff::start_news() {
    return qvCODE::qv_ThreadStart(&threads, news_body, this);
}

void tm_buff::news_thread() {
    qvCODE::qv_ThreadBegin(&threads, "NEWS");
    for (;;) {
        qvCODE::qv_SleepMs(news_period_ms);
        if (is_stopped()) break;
        run_guarded(news_error, "NEWS", &tm_buff::news_turn);
    }
    qvCODE::qv_ThreadEnd(&threads);
}

void tm_buff::news_turn() {
    publish_all(
        changed_mutex, changed, &changed_bound, published_mutex,
        [](const tUPD& u) {
            u.sig->published = u.value;
            return tm_news_rec{u.value, u.sig, tm_news_change};
        },
        [this](std::list<tm_news_rec>& recs, tm_upd_list& taken) {
            deliver_news(recs, false);
            tm_rlock l(&changed_mutex);
            changed_spare.splice(changed_spare.end(), taken);
        });
    publish_all(
        ok_mutex, ok_updates, nullptr, ok_published_mutex,
        [](const tm_ok_upd& u) {
            u.state->published = u.value;
            return tm_news_rec{u.value, u.state, tm_news_ok};
        },
        [this](std::list<tm_news_rec>& recs, tm_ok_list&) { deliver_news(recs, true); });
}

size_t tm_buff::news_cap() const {
    if (news_backlog_cap != 0) return news_backlog_cap;
    return std::max(min_news_cap, news_cap_snapshots * (signals.size() + ok_states.size()));
}

void tm_buff::deliver_news(std::list<tm_news_rec>& recs, bool ok_news) {
    const size_t cap = news_cap();
    std::vector<size_t> dropped;
    {
        tm_rlock l(&subscriber_mutex);
        tm_news_queue* last = nullptr;
        for (auto& [subscriber, queue] : subscribers) {
            if (ok_news && !subscriber->ok_wanted) continue;
            if (last) last->news.insert(last->news.end(), recs.begin(), recs.end());
            last = &queue;
        }
        if (last) last->news.splice(last->news.end(), recs);
        // A subscriber that stopped taking its news (a stalled web client)
        // must not eat the router's memory: its backlog goes and it starts
        // again from a snapshot.
        for (auto& [subscriber, queue] : subscribers) {
            if (queue.news.size() <= cap) continue;
            dropped.push_back(queue.news.size());
            queue.news.clear();
            if (queue.all) new_all_subscribers.insert(subscriber);
            if (!queue.names.empty()) new_set_subscribers.emplace(subscriber, queue.names);
        }
    }
    for (size_t n : dropped) {
        if (!log) continue;
        log->war(qvCODE::qv_LocMsg().format(
            "queNewsDropped",
            "A news subscriber does not take its news: %count% records dropped, a new snapshot follows",
            "%count%", qvCODE::qv_IntToString(static_cast<int>(n)).c_str(), nullptr));
    }
}
