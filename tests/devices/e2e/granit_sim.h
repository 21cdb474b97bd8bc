// The simulated Granit control point (tests/devices/e2e/granit_sim.py,
// Python 3's standard library) as the end-to-end test drives it: started on
// one end of a pty pair, told what to do through its state folder and read
// back from what it has seen there.
#pragma once

#include <map>
#include <sstream>
#include <string>

#include "tests/devices/e2e/state_peer.h"

namespace granit_e2e {

// What the control point has seen so far.
struct seen {
    std::map<std::string, long> counts;           // "polls", "nodata", "timeouts", "bad", ...
    std::map<std::string, long> group_counts;     // "ts 1 0" -> groups received
    std::map<std::string, std::string> groups;    // "ti 2 0" -> its last data, hex
    std::map<std::string, std::string> receipts;  // command id -> "84 01 01" or "none"

    long count(const std::string& what) const { return get(counts, what); }
    long received(const std::string& group) const { return get(group_counts, group); }
    std::string data(const std::string& group) const { return get(groups, group); }
    std::string receipt(const std::string& id) const { return get(receipts, id); }

private:
    template <class M>
    static typename M::mapped_type get(const M& m, const std::string& key) {
        const auto it = m.find(key);
        return it == m.end() ? typename M::mapped_type() : it->second;
    }
};

class control_point {
public:
    // folder: its state folder.
    explicit control_point(const std::string& folder) : peer_(folder) {}

    // Polls station kp on the device; true once it has it open.
    bool start(const std::string& device, int kp) {
        return peer_.start("devices/e2e/granit_sim.py",
                           {device, "--state", peer_.folder(), "--kp", std::to_string(kp), "--with-parent"});
    }
    // Hands the JSON object over; the control point takes it within 100 ms
    // (a command is sent before the next poll).
    void tell(const std::string& json) { peer_.tell(json); }

    seen now() const {
        seen s;
        std::istringstream in(peer_.read("seen.txt"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream words(line);
            std::string first;
            words >> first;
            if (first == "group") {
                std::string kind, afb, group;
                long count = 0;
                words >> kind >> afb >> group >> count;
                const std::string key = kind + " " + afb + " " + group;
                s.group_counts[key] = count;
                std::string rest;
                std::getline(words, rest);
                s.groups[key] = rest.empty() ? rest : rest.substr(1);
            } else if (first == "command") {
                std::string id, receipt;
                words >> id;
                std::getline(words, receipt);
                s.receipts[id] = receipt.empty() ? receipt : receipt.substr(1);
            } else {
                words >> s.counts[first];
            }
        }
        return s;
    }
    // What the control point last wrote, and its errors.
    std::string report() const { return peer_.read("seen.txt") + peer_.read("sim.err"); }

private:
    tm_e2e::state_peer peer_;
};

}  // namespace granit_e2e
