// The statistics table of one layer object of the DNP3 stack (a station, a
// data link, a security object): its counters and states, each change
// reported to the program, and the log lines of that object, which all pass
// through here with the table's name in front.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "dnplib/interfaces.h"

namespace dnp {

// Owned by its layer object and touched only from the thread that drives the
// stack; no lock. The entry table and the debug level belong to the owner and
// outlive the table.
class Stats {
public:
    enum Type { ERROR_COUNTER = 0, COUNTER = 1, STATE = 2 };

    // One entry; owners copy a static template table and keep the copy.
    struct Element {
        uint8_t index;  // equals its position in the table
        char name[31];
        int type;  // Type
        int initialValue;
        uint32_t value;
    };

    static constexpr int LINE_SIZE = 6144;

    // An empty table, filled later by assigning a real one.
    Stats();
    // Registers every entry with events (when set) under stationAddr, with
    // point type entry type + basePointType, then sets the initial values.
    // At most 10 characters of name are used. The entries must be in index
    // order (a contract).
    Stats(const char* name, uint16_t stationAddr, int* debugLevel, Element* x, int num,
          EventInterface* events, int basePointType);

    uint32_t get(int index) const { return x_[index].value; }
    // Both report the change to the program and log it.
    void increment(int index);
    // v must differ from the value held (callers compare first).
    void set(int index, uint32_t v);
    // index -1: every entry back to its initial value; no report.
    void reset(int index);

    // Passed to logMessage when the debug level is 1 or more.
    void logInfo(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Passed to logError when the debug level is 0 or more; withErrno adds
    // ": " and the text of errno.
    void logWarn(bool withErrno, const char* format, ...) __attribute__((format(printf, 3, 4)));

    const char* name() const { return name_; }
    int num() const { return num_; }
    const Element& element(int index) const { return x_[index]; }
    uint16_t stationAddr() const { return stationAddr_; }
    int basePointType() const { return basePointType_; }
    EventInterface* events() const { return events_; }

private:
    int level() const { return debugLevel_ ? *debugLevel_ : -1; }
    // Builds name + tag + the text into buf_; the length written.
    int format(const char* tag, const char* fmt, va_list args);
    void report(int index);

    char name_[11];
    char buf_[LINE_SIZE + 1];
    int* debugLevel_;
    uint16_t stationAddr_;
    int basePointType_;
    Element* x_;
    int num_;
    EventInterface* events_;
};

}  // namespace dnp
