// Helpers of the DNP3 stack's tests: the program's side of the three service
// interfaces as recorders, and byte queues from hex.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "dnplib/bytes.h"
#include "dnplib/datalink.h"
#include "dnplib/interfaces.h"
#include "dnplib/object.h"
#include "dnplib/stats.h"
#include "tests/dnplib/dnp_sa_support.h"
#include "tests/support/tm_test_support.h"

namespace dnp_test {

inline dnp::Bytes q(const std::string& hex) {
    const std::vector<uint8_t> v = tm_test::bytes(hex);
    return dnp::Bytes(v.data(), v.size());
}

inline std::string hex(const dnp::Bytes& b) {
    return tm_test::hex(b.data(), b.size());
}

inline std::vector<uint8_t> vec(const dnp::Bytes& b) {
    return std::vector<uint8_t>(b.begin(), b.end());
}

// What the stack reported, in order.
class Events : public dnp::EventInterface {
public:
    struct Point {
        uint16_t addr;
        int index;
        int pointType;
        uint32_t value;
    };
    // The fields of a reported object, copied during the call.
    struct Object {
        uint16_t addr;
        uint32_t index;
        int pointType;
        uint8_t flags;
        double value;
        int64_t time;
    };
    struct Name {
        uint16_t addr;
        int index;
        int pointType;
        std::string name;
        int initial;
    };

    void changePoint(uint16_t addr, int index, int pointType, uint32_t value, int) override {
        points.push_back({addr, index, pointType, value});
    }
    void changeObject(uint16_t addr, dnp::DnpObject* obj) override {
        objects.push_back({addr, obj->index, obj->pointType, obj->flags, obj->value(), obj->time});
    }
    void registerName(uint16_t addr, int index, int pointType, const char* name, int initial) override {
        names.push_back({addr, index, pointType, name, initial});
    }
    void logMessage(const char* text) override { infos.push_back(text); }
    void logWarning(const char* text) override { warnings.push_back(text); }
    void logError(const char* text) override { errors.push_back(text); }
    void beginTrace(uint16_t addr, int pointType) override {
        traces.push_back("begin " + std::to_string(addr) + " " + std::to_string(pointType));
    }
    void endTrace() override { traces.push_back("end"); }
    int64_t getTime() override { return now; }
    int64_t getElapsed(int64_t start) override { return now - start; }

    // Whether a line containing part went to logMessage / logError.
    bool info(const std::string& part) const { return has(infos, part); }
    bool error(const std::string& part) const { return has(errors, part); }
    void clear() {
        points.clear();
        infos.clear();
        errors.clear();
        warnings.clear();
        traces.clear();
        objects.clear();
    }

    std::vector<Point> points;
    std::vector<Name> names;
    std::vector<std::string> infos, warnings, errors, traces;
    std::vector<Object> objects;
    int64_t now = 1709251200000LL;

private:
    static bool has(const std::vector<std::string>& lines, const std::string& part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
};

// Every frame the stack sent, as hex.
class Wire : public dnp::TransmitInterface {
public:
    void transmit(const uint8_t* frame, int length) override {
        frames.push_back(tm_test::hex(frame, static_cast<size_t>(length)));
    }
    std::vector<std::string> frames;
};

}  // namespace dnp_test

namespace dnp_test {

// The first entries of a station's statistics, where the transport counts.
class StationStats {
public:
    StationStats(uint16_t addr, dnp::EventInterface* events, int* level) {
        static const char* names[] = {"Tx Fragments",  "Tx Segments",  "Rx Fragments",    "Rx Segments",
                                      "Rx Unauth Seg", "Rx Rouge Seg", "Rx Bad Th SeqNum"};
        for (int i = 0; i < 7; ++i) {
            table_[i] = dnp::Stats::Element{};
            table_[i].index = static_cast<uint8_t>(i);
            std::snprintf(table_[i].name, sizeof table_[i].name, "%s", names[i]);
            table_[i].type = i < 4 ? dnp::Stats::COUNTER : dnp::Stats::ERROR_COUNTER;
        }
        char name[16];
        std::snprintf(name, sizeof name, "MS (%d)", addr);
        stats = dnp::Stats(name, addr, level, table_, 7, events, 8);
    }
    StationStats(const StationStats&) = delete;
    StationStats& operator=(const StationStats&) = delete;
    dnp::Stats stats;

private:
    dnp::Stats::Element table_[7];
};

}  // namespace dnp_test
