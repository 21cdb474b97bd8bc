// The three services through which the DNP3 stack reaches the program: its
// timers, its reports and log lines with the clock, and the channel. The
// engine's bridge implements them; the stack never touches a clock, a socket
// or a thread itself. Every operation is called on the thread that drives the
// stack, and the objects behind these interfaces outlive the stack's objects.
#pragma once

#include <cstdint>

namespace dnp {

class DnpObject;

// Timer ids the stack uses; the implementer owns the periods.
enum TimerId {
    TIMER_RESPONSE = 0,
    TIMER_INTEGRITY_POLL = 1,
    TIMER_KEY_CHANGE = 2,
    TIMER_CHALLENGE = 3,
    TIMER_SESSION_KEY = 4,
};

class TimerInterface {
public:
    // Starts the timer, or restarts it when it runs.
    virtual void activate(int timerId) = 0;
    virtual void cancel(int timerId) = 0;
    virtual bool isActive(int timerId) = 0;
    virtual ~TimerInterface() {}
};

class EventInterface {
public:
    // A statistic changed. pointType: the entry's type plus its table's base
    // point type; reserved is always 0.
    virtual void changePoint(uint16_t stationAddr, int index, int pointType, uint32_t value,
                             int reserved) = 0;
    // A data object was received; obj is valid only during the call.
    virtual void changeObject(uint16_t stationAddr, DnpObject* obj) = 0;
    // A statistic was created.
    virtual void registerName(uint16_t stationAddr, int index, int pointType, const char* name,
                              int initialValue) = 0;
    virtual ~EventInterface() {}
    // Info lines of the stack arrive here, its warnings at logError.
    virtual void logMessage(const char* /*text*/) {}
    virtual void logWarning(const char* /*text*/) {}
    virtual void logError(const char* /*text*/) {}
    // Bracket the objects of one object header of a received fragment.
    virtual void beginTrace(uint16_t /*stationAddr*/, int /*pointType*/) {}
    virtual void endTrace() {}
    // Wall-clock ms since 1970.
    virtual int64_t getTime() = 0;
    // ms since start, a getTime() value.
    virtual int64_t getElapsed(int64_t start) = 0;
};

class TransmitInterface {
public:
    // One whole link frame.
    virtual void transmit(const uint8_t* frame, int length) = 0;
    virtual ~TransmitInterface() {}
};

}  // namespace dnp
