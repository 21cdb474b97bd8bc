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
// each update into news with record (under published_mutex) in one batch,
// and hands the batch and the taken updates to deliver. One lock at a time.
template <class L, class B, class R, class D>
void publish_all(tm_rmutex& list_mutex, L& list, B* bound, tm_rmutex& published_mutex, R record, D deliver) {
    for (;;) {
        L taken;
        {
            tm_rlock l(&list_mutex);
            taken.splice(taken.end(), list);
            if (bound) bound->reset();
        }
        if (taken.empty()) return;
        std::shared_ptr<tm_news_batch> batch = std::make_shared<tm_news_batch>();
        batch->recs.reserve(taken.size());
        {
            tm_rlock l(&published_mutex);
            for (const auto& u : taken) batch->recs.push_back(record(u));
        }
        deliver(tm_news_batch_ptr(std::move(batch)), taken);
    }
}

// Queues a batch for one subscriber.
void queue_batch(tm_news_queue& queue, tm_news_batch_ptr batch) {
    queue.count += batch->recs.size();
    queue.batches.push_back(std::move(batch));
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
    tm_news_batches batches;
    take_news_batches(subscriber, batches);
    for (const tm_news_batch_ptr& b : batches) out.insert(out.end(), b->recs.begin(), b->recs.end());
}

void tm_buff::take_news_batches(tm_nsub* subscriber, tm_news_batches& out) {
    tm_rlock l(&subscriber_mutex);
    const auto it = subscribers.find(subscriber);
    if (it == subscribers.end()) return;
    tm_news_queue& queue = it->second;
    if (out.empty()) {
        out.swap(queue.batches);
    } else {
        for (tm_news_batch_ptr& b : queue.batches) out.push_back(std::move(b));
        queue.batches.clear();
    }
    queue.count = 0;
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
            std::shared_ptr<tm_news_batch> batch = std::make_shared<tm_news_batch>();
            batch->recs.reserve(names.size());
            {
                tm_rlock p(&published_mutex);
                for (const std::string& name : names) {
                    const auto it = signals.find(name);
                    if (it == signals.end()) continue;
                    batch->recs.push_back(tm_news_rec{it->second->published, it->second, tm_news_snapshot});
                }
            }
            queue_batch(queue, std::move(batch));
            queue.names.insert(names.begin(), names.end());
        }
        new_set_subscribers.clear();
    }
    if (!new_all_subscribers.empty()) {
        for (tm_nsub* subscriber : new_all_subscribers) {
            tm_news_queue& queue = subscribers[subscriber];
            queue.all = true;
            std::shared_ptr<tm_news_batch> batch = std::make_shared<tm_news_batch>();
            batch->recs.reserve(signals.size() + (subscriber->ok_wanted ? ok_states.size() : 0));
            {
                tm_rlock p(&published_mutex);
                for (const auto& entry : signals)
                    batch->recs.push_back(
                        tm_news_rec{entry.second->published, entry.second, tm_news_snapshot});
            }
            if (subscriber->ok_wanted) {
                tm_rlock p(&ok_published_mutex);
                for (const auto& entry : ok_states)
                    batch->recs.push_back(tm_news_rec{entry.second->published, entry.second, tm_news_ok});
            }
            queue_batch(queue, std::move(batch));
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
        [this](const tm_news_batch_ptr& batch, tm_upd_list& taken) {
            deliver_news(batch, false);
            tm_rlock l(&changed_mutex);
            changed_spare.splice(changed_spare.end(), taken);
        });
    publish_all(
        ok_mutex, ok_updates, &ok_bound, ok_published_mutex,
        [](const tm_ok_upd& u) {
            u.state->published = u.value;
            return tm_news_rec{u.value, u.state, tm_news_ok};
        },
        [this](const tm_news_batch_ptr& batch, tm_ok_list&) { deliver_news(batch, true); });
}

size_t tm_buff::news_cap() const {
    if (news_backlog_cap != 0) return news_backlog_cap;
    return std::max(min_news_cap, news_cap_snapshots * (signals.size() + ok_states.size()));
}

void tm_buff::deliver_news(const tm_news_batch_ptr& batch, bool ok_news) {
    const size_t cap = news_cap();
    std::vector<size_t> dropped;
    {
        tm_rlock l(&subscriber_mutex);
        for (auto& [subscriber, queue] : subscribers) {
            if (ok_news && !subscriber->ok_wanted) continue;
            queue_batch(queue, batch);
            // A subscriber that stopped taking its news (a stalled web client)
            // must not eat the router's memory: its backlog goes and it
            // starts again from a snapshot.
            if (queue.count <= cap) continue;
            dropped.push_back(queue.count);
            queue.batches.clear();
            queue.count = 0;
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
