// Helpers of the tests of secure authentication and the outstation, header
// only, as the fuzz harnesses use them too: the engine's timers on the
// process clock (a test's moved clock), a queue of the frames an end sent,
// quiet events, the data link configuration, and a stand-in of the master's request side that hosts the
// master role.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "dnplib/application.h"
#include "dnplib/asdu.h"
#include "dnplib/auth_object.h"
#include "dnplib/security.h"
#include "dnplib/transport.h"
#include "qv/qv_time.h"

namespace dnp_test {

// The engine's timers as the stack sees them: activate starts a timer's
// period from now on the process clock; a timer that has run out is reported
// once by expired() and stays inactive until it is activated again.
class ClockTimers : public dnp::TimerInterface {
public:
    // The engine's periods: the response timer 2 s, the integrity period
    // 60 s, the three timers of secure authentication.
    ClockTimers() {
        periods_[dnp::TIMER_RESPONSE] = 2000;
        periods_[dnp::TIMER_INTEGRITY_POLL] = 60000;
        periods_[dnp::TIMER_KEY_CHANGE] = dnp::KEY_CHANGE_PERIOD_MS;
        periods_[dnp::TIMER_CHALLENGE] = dnp::CHALLENGE_PERIOD_MS;
        periods_[dnp::TIMER_SESSION_KEY] = dnp::SESSION_KEY_PERIOD_MS;
    }
    void setPeriod(int id, long long ms) { periods_[id] = ms; }
    void activate(int id) override {
        due_[id] = nowMs() + periods_[id];
        ++activations[id];
    }
    void cancel(int id) override { due_.erase(id); }
    bool isActive(int id) override { return due_.count(id) != 0; }
    // The timers that ran out, in id order; each is reported once.
    std::vector<int> expired() {
        std::vector<int> out;
        const long long now = nowMs();
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second <= now) {
                out.push_back(it->first);
                it = due_.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    }
    // ms until the timer runs out; -1 when it is not running.
    long long left(int id) const {
        const auto it = due_.find(id);
        return it == due_.end() ? -1 : it->second - nowMs();
    }

    std::map<int, int> activations;

private:
    static long long nowMs() { return qvCODE::qv_MonotonicNs() / 1000000LL; }
    std::map<int, long long> periods_;
    std::map<int, long long> due_;
};

// The program's side of the events for what reads none of them.
class QuietEvents : public dnp::EventInterface {
public:
    void changePoint(uint16_t, int, int, uint32_t, int) override {}
    void changeObject(uint16_t, dnp::DnpObject*) override {}
    void registerName(uint16_t, int, int, const char*, int) override {}
    int64_t getTime() override { return 0; }
    int64_t getElapsed(int64_t) override { return 0; }
};

// Every frame an end sent, in order, until taken.
class FrameQueue : public dnp::TransmitInterface {
public:
    void transmit(const uint8_t* frame, int length) override { frames.emplace_back(frame, frame + length); }
    std::vector<std::vector<uint8_t>> take() {
        std::vector<std::vector<uint8_t>> out;
        out.swap(frames);
        return out;
    }
    std::vector<std::vector<uint8_t>> frames;
};

inline dnp::DataLinkConfig linkConfig(uint16_t addr, uint8_t isMaster, int* level,
                                      dnp::TransmitInterface* tx) {
    dnp::DataLinkConfig c;
    c.addr = addr;
    c.isMaster = isMaster;
    c.debugLevel = level;
    c.tx = tx;
    return c;
}

// The master's request side toward one station, as far as the master role
// of secure authentication needs it: the request fragment and its sequence
// number (not advanced for 0, 32 and 33), the station's statistics for the
// transport, and the master's handling of a received fragment: secure
// authentication first, then the group 120 objects handed to it. Frames go
// to tx (may be null); every request is also kept in sent.
class StandInMaster : public dnp::Application, public dnp::FragmentBuilder {
public:
    StandInMaster(uint16_t own, uint16_t station, uint8_t user, int* level, dnp::EventInterface* events,
                  dnp::TimerInterface* timers, dnp::TransmitInterface* tx, const char* updateKey)
        : dnp::Application(level, own, user, linkConfig(own, 1, level, tx), events, timers),
          stationAddr(station),
          security(this, this, false, updateKey) {
        for (int i = 0; i < 7; ++i) table_[i] = dnp::Stats::Element{static_cast<uint8_t>(i), "", 1, 0, 0};
        stationStats = dnp::Stats("MS", station, level, table_, 7, nullptr, 8);
        dnp::Transport::StationMap map;
        map[station] = {&session, &stationStats, station};
        transport = new dnp::Transport(&dataLink, map);
        linkInfo.pending = 0;
        dataLink._linfo = &linkInfo;
    }

    void beginFragment(uint8_t fn) override {
        txFragment.clear();
        if (fn != dnp::AppHeader::CONFIRM && fn != dnp::AppHeader::AUTHENTICATION_REQUEST &&
            fn != dnp::AppHeader::AUTHENTICATION_REQUEST_NO_ACK)
            txSeq = dnp::AppHeader::nextSeq(txSeq);
        header = dnp::AppHeader(1, 1, 0, 0, txSeq, fn);
        header.encode(txFragment);
    }
    dnp::Bytes& fragment() override { return txFragment; }
    void transmitFragment() override {
        sent.push_back(txFragment);
        transport->transmit(stationAddr, txFragment, stationStats);
    }
    void appendObject(dnp::ObjectHeader& oh, dnp::DnpObject& obj) override {
        appendSized(txFragment, stationStats, oh, obj);
    }

    // A request of the master's own (a poll, a command), sent as it is.
    void request(const dnp::Bytes& fragment) {
        txFragment = fragment;
        transmitFragment();
    }
    // Secure authentication on, as the master's enable operation does.
    bool enable() {
        secAuthEnabled = security.init();
        return secAuthEnabled;
    }

    // A fragment from the station. True when it went on to the objects
    // (then it is kept in processed, as it was processed). Parse errors end
    // the object handling, as the master's would.
    bool receive(dnp::Bytes fragment) {
        if (secAuthEnabled && !security.rxFragment(fragment)) return false;
        lastFragment = fragment;
        processed.push_back(fragment);
        try {
            header.decode(fragment);
            while (!fragment.empty()) {
                objectHeader.decode(fragment, stationStats);
                dnp::DnpObject* obj = factory.decode(objectHeader, fragment, stationAddr, stationStats);
                if (!obj || objectHeader.group != 120 || !secAuthEnabled) continue;
                if (objectHeader.variation == 1) security.onChallenge(static_cast<dnp::Challenge&>(*obj));
                if (objectHeader.variation == 5)
                    security.onKeyStatus(static_cast<dnp::SessionKeyStatus&>(*obj));
            }
        } catch (int) {
        }
        return true;
    }
    // Frames from the station; each completed fragment is received.
    void rxData(const uint8_t* data, size_t length) {
        dnp::Bytes rx(data, length);
        while (!rx.empty()) {
            const size_t before = rx.size();
            const dnp::RxUserData& segment = dataLink.rxData(rx);
            if (!segment.data.empty() && transport->rxData(segment) != dnp::Transport::NO_FRAGMENT) {
                const dnp::Bytes fragment = session.fragment;
                session.fragment.clear();
                receive(fragment);
            }
            if (rx.size() == before) break;
        }
    }
    // An expired timer, as the master's timeout handling passes it on.
    void timeout(int id) {
        if (!secAuthEnabled) return;
        if (id == dnp::TIMER_RESPONSE && security.stateId() >= 2) security.onResponseTimer();
        if (id == dnp::TIMER_KEY_CHANGE) security.onKeyChangeTimer();
        if (id == dnp::TIMER_CHALLENGE) security.onChallengeTimer();
        if (id == dnp::TIMER_SESSION_KEY) security.onSessionKeyTimer();
    }

    uint16_t stationAddr;
    uint8_t txSeq = 4;
    dnp::Bytes txFragment;
    std::vector<dnp::Bytes> sent;
    std::vector<dnp::Bytes> processed;
    dnp::Stats stationStats;
    dnp::TransportSession session;
    dnp::LinkInfo linkInfo;
    dnp::MasterSecurity security;

private:
    dnp::Stats::Element table_[7];
};

}  // namespace dnp_test
