// Delayed transmission per client: the queues of the control centres of an
// "iecOut", filed by the output thread and read and confirmed by the
// engines. Everything here runs under the output's client mutex.
#include "iec/tm_iec_out.h"

#include "qv/qv_log.h"
#include "qv/qv_time.h"

namespace {

// Nothing in flight: every batch goes again.
void start_over(tm_iec_kind_queue& q) {
    q.in_flight = 0;
    q.batches.clear();
}

// Erases the batches in flight, the prefix of the list.
size_t erase_in_flight(tm_iec_kind_queue& q) {
    const size_t n = q.in_flight;
    auto end = q.changes.begin();
    std::advance(end, static_cast<long>(n));
    q.changes.erase(q.changes.begin(), end);
    start_over(q);
    return n;
}

void pop_front(tm_iec_kind_queue& q) {
    q.changes.pop_front();
    if (q.in_flight == 0) return;
    --q.in_flight;
    if (--q.batches.front().size == 0) q.batches.erase(q.batches.begin());
}

// Erases the batches in flight that the link's confirmed counter covers.
// The counters are compared as 16-bit serial numbers, so that the first
// batch after a connection (confirmed counter 65534 or 65535) and the
// batches after a wrap wait for their acknowledgement.
void confirm(tm_iec_kind_queue& q, uint16_t confirmed) {
    size_t n = 0, done = 0;
    while (done < q.batches.size() &&
           static_cast<int16_t>(static_cast<uint16_t>(confirmed - q.batches[done].send_number)) >= 0)
        n += q.batches[done++].size;
    if (done == 0) return;
    auto end = q.changes.begin();
    std::advance(end, static_cast<long>(n));
    q.changes.erase(q.changes.begin(), end);
    q.in_flight -= n;
    q.batches.erase(q.batches.begin(), q.batches.begin() + static_cast<long>(done));
}

}  // namespace

tm_iec_client& tm_iec_out::client_record(const std::string& key) {
    auto it = clients_.find(key);
    if (it != clients_.end()) return it->second;
    tm_iec_client& c = clients_[key];
    c.wait_start_ns = c.last_loss_ns = qvCODE::qv_MonotonicNs();
    return c;
}

void tm_iec_out::append_change(uint8_t kind, tm_asdu_out* asdu, uint32_t addr, const muDS& value) {
    tm_rlock l(&clients_mutex_);
    for (auto& [key, c] : clients_) {
        if (!c.connected && !keeps_for_absent(asdu, kind)) continue;
        if (!c.active && reset_active_) {
            if (!c.queues.empty()) {
                c.queues.clear();
                c.unsent.clear();
                warn("=== Сброс буфера отложенной передачи для клиента '" + key + "'");
            }
            continue;
        }
        tm_iec_kind_queue& q = c.queues[kind];
        if (q.changes.empty()) start_over(q);
        tm_iec_queued_change change;
        change.asdu = asdu;
        change.addr = addr;
        change.value = value;
        q.changes.push_back(change);
    }
}

bool tm_iec_out::expire_clients() {
    tm_rlock l(&clients_mutex_);
    bool connected = false;
    const long long now_ns = qvCODE::qv_MonotonicNs();
    for (auto it = clients_.begin(); it != clients_.end();) {
        tm_iec_client& c = it->second;
        if (it->first == k_prebuffer) {
            // The pre-buffer ages by the values' own times.
            const long long cutoff = qvCODE::qv_NowMs() - old_t_ns_ / 1000000;
            for (auto& [kind, q] : c.queues) {
                while (!q.changes.empty() && q.changes.front().value.time < cutoff) pop_front(q);
            }
            ++it;
            continue;
        }
        if (c.connected) {
            connected = true;
            ++it;
            continue;
        }
        if (now_ns - c.wait_start_ns > old_t_ns_) {
            if (c.last_loss_ns != c.wait_start_ns)
                warn("=== Отмена отложенной передачи для клиента '" + it->first +
                     "' - истек таймаут ожидания подключения =========================");
            it = clients_.erase(it);
            continue;
        }
        ++it;
    }
    return connected;
}

void tm_iec_out::trim_queues() {
    tm_rlock l(&clients_mutex_);
    const size_t limit = static_cast<size_t>(sz_buff_);
    for (auto& [key, c] : clients_) {
        size_t total = 0;
        for (const auto& [kind, q] : c.queues) total += q.changes.size();
        if (total <= limit) continue;
        size_t excess = total - limit;
        size_t removed = 0;
        // The batches in flight go first, from the highest kind down.
        for (auto q = c.queues.rbegin(); q != c.queues.rend(); ++q) {
            if (q->second.in_flight == 0) continue;
            const size_t n = erase_in_flight(q->second);
            removed += n;
            if (n >= excess) {
                excess = 0;
                break;
            }
            excess -= n;
        }
        // Then the oldest entries, from the highest kind down.
        for (auto q = c.queues.rbegin(); q != c.queues.rend() && excess > 0; ++q) {
            while (excess > 0 && !q->second.changes.empty()) {
                pop_front(q->second);
                ++removed;
                --excess;
            }
        }
        c.unsent.clear();
        warn("=== Переполнение буфера передачи клиента '" + key +
             "', удалено сигналов: " + std::to_string(removed) + " =========================");
    }
}

uint8_t tm_iec_out::take_batch(tm_iec_client& c, qvCODE::t_iec_out_data& data, uint16_t min_ca) {
    for (auto& [kind, q] : c.queues) {
        if (q.in_flight >= q.changes.size()) continue;
        auto it = q.changes.begin();
        std::advance(it, static_cast<long>(q.in_flight));
        tm_asdu_out* asdu = it->asdu;
        if (asdu->asdu_addr < min_ca) return 0;
        const size_t limit = data.max_objects[kind] == 0 ? 256 : data.max_objects[kind];
        qvCODE::t_iec_out_data::t_group& g =
            data.add_group(asdu->asdu_addr, kind, data.cause, asdu->spor == 2 ? 1 : 0, 0);
        size_t taken = 0;
        do {
            qvCODE::t_iec_value v;
            v.addr = static_cast<int>(it->addr);
            v.v = it->value;
            g.values.push_back(v);
            ++taken;
            ++it;
        } while (taken < limit && it != q.changes.end() && it->asdu == asdu);
        g.count = static_cast<int>(taken);
        q.in_flight += taken;
        tm_iec_kind_queue::t_batch b;
        b.size = taken;
        b.send_number = data.sent;
        q.batches.push_back(b);
        c.unsent.push_back(kind);
        return kind;
    }
    return 0;
}

void tm_iec_out::take_spontaneous(qvCODE::t_iec_out_data& data) {
    tm_rlock l(&clients_mutex_);
    const auto found = data.client ? clients_.find(*data.client) : clients_.end();
    if (found == clients_.end()) return;
    tm_iec_client& c = found->second;
    size_t held = 0;
    uint16_t last_ca = 0;
    for (const auto& [ca, entry] : data.entries) {
        held += entry.group_map.size();
        if (!entry.group_map.empty()) last_ca = ca;
    }
    // What the engine sent since the last call has left its record.
    while (c.unsent.size() > held) c.unsent.erase(c.unsent.begin());
    if (held > 0 && c.unsent.size() != held) return;  // not ours
    if (c.queues.empty()) return;
    // The batches still in the record (the last ones of their queues) go
    // with this call's frame or later ones: none may be confirmed before
    // this frame is.
    std::map<uint8_t, size_t> still;
    for (uint8_t kind : c.unsent) ++still[kind];
    for (const auto& [kind, n] : still) {
        const auto q = c.queues.find(kind);
        if (q == c.queues.end()) continue;
        std::vector<tm_iec_kind_queue::t_batch>& b = q->second.batches;
        for (size_t i = b.size() > n ? b.size() - n : 0; i < b.size(); ++i) b[i].send_number = data.sent;
    }
    for (auto& [kind, q] : c.queues) confirm(q, data.confirmed);
    if (held == 0) {
        if (!take_batch(c, data, 0)) return;
        last_ca = data.entries.rbegin()->first;
    } else if (held > 1) {
        return;
    }
    // One batch ahead, for the engine's next call, when the engine sends it
    // after those in the record (its common address is not below theirs).
    take_batch(c, data, last_ca);
}

bool tm_iec_out::client_open(const std::string& client) {
    // A client is its peer address alone: a centre that reconnects from the
    // same address waits until its old connection has ended (the link
    // retries for 2 s), and two centres behind one address share a queue.
    tm_rlock l(&clients_mutex_);
    tm_iec_client& c = client_record(client);
    if (c.connected) return false;
    c.connected = true;
    c.active = initial_active_ != 0;
    if (prebuff_ && c.queues.empty() && client != k_prebuffer) {
        const tm_iec_client& pre = client_record(k_prebuffer);
        if (!pre.queues.empty()) {
            c.queues = pre.queues;
            for (auto& [kind, q] : c.queues) start_over(q);
            c.unsent.clear();
        }
    }
    return true;
}

void tm_iec_out::client_close(const std::string& client) {
    tm_rlock l(&clients_mutex_);
    tm_iec_client& c = client_record(client);
    c.connected = false;
    const long long now = qvCODE::qv_MonotonicNs();
    // Losses within the reconnect window keep the waiting period that began
    // at the first of them.
    if (now - c.last_loss_ns > reconnect_window_ns_) {
        c.wait_start_ns = c.last_loss_ns = now;
    } else {
        c.last_loss_ns = now;
    }
    c.unsent.clear();
    for (auto& [kind, q] : c.queues) {
        // The batches in flight are sent again.
        start_over(q);
        if (!q.changes.empty() && !keeps_for_absent(q.changes.front().asdu, kind)) q.changes.clear();
    }
}

void tm_iec_out::client_active(const std::string& client, bool active) {
    tm_rlock l(&clients_mutex_);
    const auto it = clients_.find(client);
    if (it != clients_.end()) it->second.active = active;
}

void tm_iec_out::set_initial_active(int active) {
    tm_rlock l(&clients_mutex_);
    initial_active_ = active != 0 ? 1 : 0;
}

bool tm_iec_out::any_active() {
    tm_rlock l(&clients_mutex_);
    for (const auto& [key, c] : clients_) {
        if (c.active) return true;
    }
    return false;
}

std::vector<std::string> tm_iec_out::client_keys() {
    tm_rlock l(&clients_mutex_);
    std::vector<std::string> keys;
    for (const auto& [key, c] : clients_) keys.push_back(key);
    return keys;
}

bool tm_iec_out::client_copy(const std::string& key, tm_iec_client& out) {
    tm_rlock l(&clients_mutex_);
    const auto it = clients_.find(key);
    if (it == clients_.end()) return false;
    out = it->second;
    return true;
}
