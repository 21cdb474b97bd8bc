// Raw-data routing of the runtime core: publishers, subscribers with their
// short queues, the kept last data of an id, and the fan-out of the web side's
// records to every web data connection.
#include "core/tm_buff.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"

namespace {

// Appends a record; a queue over its bound loses its oldest one.
void queue_record(tm_raw_queue& queue, const std::string& id, const std::string& data) {
    queue.push_back(tm_raw_rec{id, data});
    if (queue.size() > tm_raw_queue_max) queue.pop_front();
}

}  // namespace

int tm_buff::add_raw_publisher(const std::string& id, bool keep) {
    tm_rlock l(&raw_mutex);
    if (!raw_routes.emplace(id, std::list<const void*>()).second) return 0;
    if (keep) raw_keep[id].clear();
    return 1;
}

int tm_buff::add_raw_subscriber(const std::string& id, const void* subscriber, bool keep) {
    tm_rlock l(&raw_mutex);
    const auto route = raw_routes.find(id);
    if (route == raw_routes.end()) {
        log_war(qvCODE::qv_LocMsg().format("queRDemptyPUB", "raw data '%rawid%' has no publishers", "%rawid%",
                                           id.c_str(), nullptr));
        return 0;
    }
    tm_raw_queue& queue = raw_queues[subscriber];
    // A second subscription to the same id (two web clients that show one
    // stream) must not deliver every record twice.
    bool listed = false;
    for (const void* s : route->second) listed = listed || s == subscriber;
    if (!listed) {
        route->second.push_back(subscriber);
        raw_sub_ids[subscriber].push_back(id);
    }
    if (keep) {
        raw_keep[id].insert(subscriber);
        const auto last = raw_last.find(id);
        if (last != raw_last.end()) queue_record(queue, id, last->second);
    }
    return 1;
}

void tm_buff::publish_raw(const std::string& id, const void* data, int length) {
    std::string bytes;
    if (data && length > 0) bytes.assign(static_cast<const char*>(data), static_cast<size_t>(length));
    tm_rlock l(&raw_mutex);
    const auto route = raw_routes.find(id);
    if (route == raw_routes.end()) return;
    for (const void* subscriber : route->second) {
        const auto queue = raw_queues.find(subscriber);
        if (queue != raw_queues.end()) queue_record(queue->second, id, bytes);
    }
    if (raw_keep.count(id)) raw_last[id] = bytes;
}

int tm_buff::take_raw(const void* subscriber, std::list<tm_raw_rec>& out) {
    tm_rlock l(&raw_mutex);
    const auto queue = raw_queues.find(subscriber);
    if (queue == raw_queues.end() || queue->second.empty()) return 0;
    out.splice(out.end(), queue->second);
    return 1;
}

int tm_buff::remove_raw_subscriber(const void* subscriber) {
    tm_rlock l(&raw_mutex);
    const auto it = raw_sub_ids.find(subscriber);
    if (it == raw_sub_ids.end()) return 0;
    for (const std::string& id : it->second) {
        const auto route = raw_routes.find(id);
        if (route != raw_routes.end()) route->second.remove(subscriber);
        const auto keep = raw_keep.find(id);
        if (keep != raw_keep.end()) keep->second.erase(subscriber);
    }
    raw_sub_ids.erase(it);
    raw_queues.erase(subscriber);
    return 1;
}

int tm_buff::take_raw_web(const void* connection, std::list<tm_raw_rec>& out) {
    // The web lock is held across the fetch from the core's queue: two
    // connections fetching at once would otherwise fan their batches out in
    // either order. raw_mutex is only ever taken inside it, never around it.
    tm_rlock w(&web_raw_mutex);
    const auto mine = web_raw_queues.find(connection);
    tm_raw_queue fresh;
    tm_raw_queue kept;
    {
        tm_rlock l(&raw_mutex);
        const auto queue = raw_queues.find(this);
        if (queue == raw_queues.end()) return 0;
        fresh.splice(fresh.end(), queue->second);
        if (mine == web_raw_queues.end()) {
            const auto ids = raw_sub_ids.find(this);
            if (ids != raw_sub_ids.end()) {
                for (const std::string& id : ids->second) {
                    const auto last = raw_last.find(id);
                    if (last != raw_last.end()) kept.push_back(tm_raw_rec{id, last->second});
                }
            }
        }
    }
    if (!fresh.empty()) {
        for (auto& entry : web_raw_queues)
            entry.second.insert(entry.second.end(), fresh.begin(), fresh.end());
    }
    if (mine == web_raw_queues.end()) {
        // A new connection starts with the kept data, not with the records
        // that the others have just been given.
        web_raw_queues.emplace(connection, tm_raw_queue());
        out.splice(out.end(), kept);
        return 1;
    }
    if (mine->second.empty()) return 0;
    out.splice(out.end(), mine->second);
    return 1;
}

void tm_buff::remove_web_raw(const void* connection) {
    tm_rlock w(&web_raw_mutex);
    web_raw_queues.erase(connection);
}

void tm_buff::warn_raw_without_subscribers() {
    tm_rlock l(&raw_mutex);
    for (const auto& route : raw_routes) {
        if (!route.second.empty()) continue;
        log_war(qvCODE::qv_LocMsg().format("queRDemptySUB", "raw data '%rawid%' has no subscribers",
                                           "%rawid%", route.first.c_str(), nullptr));
    }
}
