// The status-point base tm_ref_ts2 that the register classes of the Modbus
// and I/O module drivers, the meters and the GPIO derive from: it reads the
// point's signal and pair settings, resolves and claims the signal in the
// check passes, and implements the double-point status pair (two inputs, one
// signal) with its window that holds back a short intermediate position.
#pragma once

#include <string>

#include "app/tm_ref.h"
#include "muParser/tm_muds.h"

// Pair modes ("ict").
constexpr int tm_ts2_single = 0;
constexpr int tm_ts2_first = 1;
constexpr int tm_ts2_second = 2;

// A status point. Loaded and checked on the loading thread; set_state and
// read_value then run on the thread of the point's driver. When the two
// sides of a pair have different drivers, each call takes tm_ts2_pair_mutex,
// since each side reads the other's state bit; change_time and window belong
// to the point's own thread. The state is bit 0 of the object's flags.
class tm_ref_ts2 : public tm_ref {
public:
    explicit tm_ref_ts2(tm_ref* parent);

    // tm_ref::load, then "isig" ("sig" when "isig" is empty), "ict", "its"
    // and "ito" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: a real parent, "ito" 0-1000, "ict" 0-2, "its" 0-60 for pairs.
    // A second side only looks its signal up; a single point or first side
    // claims it, and a first side registers in pending_pairs ("refCheckTsNR"
    // for a second first side of one signal). Pass 2: a second side finds its
    // first side ("refCheckTsNRno") and binds to it ("refCheckTsNZ" when the
    // first side has a second side already).
    void check(int pass, tm_queue* core) override;

    // The object whose thread sets this point (its port, module set or GPIO
    // channel). Two sides with the same driver take no lock.
    virtual tm_ref* driver() = 0;

    // A new state of the point; the derived class writes change_time first.
    void set_state(bool state) { (this->*set_state_)(state); }
    // Fills out's value (0.0 or 1.0) and, for pairs, its aUNC flag (set when
    // both sides agree: the 00 and 11 positions). True when the value is to
    // be reported now; false while a pair holds back an intermediate
    // position that has lasted less than "its" seconds. The caller fills the
    // other flags and the time before the call.
    bool read_value(muDS* out) { return (this->*read_value_)(out); }

    // "isig", or "sig" when "isig" is empty.
    std::string signal_name;
    // Resolved in pass 1; not owned.
    tm_sig* signal;
    // The other side of a pair; null for a single point. Not owned.
    tm_ref_ts2* partner;
    // "its" in ms; above 0 the window is armed, 0 or below it is not; 0 means
    // no window.
    int window;
    // "ito" (0-1000); the driver's to use.
    int ito;
    // ms of the point's last state change; written by the derived class.
    long long change_time;
    // tm_ts2_single, tm_ts2_first or tm_ts2_second.
    int mode;

protected:
    // The clock of the window: qv_NowMs.
    virtual long long now_ms() const;

private:
    friend void tm_ref_ts2_link_pairs(tm_queue* core);

    // Installs the steps of a pair side, by side, window and drivers.
    void link_side(bool first, bool same_driver);
    bool state_bit() const { return (flags & tm_ref_flag_off) != 0; }

    void set_plain(bool state);
    void set_timed(bool state);
    template <void (tm_ref_ts2::*Step)(bool)>
    void set_locked(bool state);
    bool read_single(muDS* out);
    // Other: report the partner's state (a second side); Window: hold back a
    // short intermediate position.
    template <bool Other, bool Window>
    bool read_pair(muDS* out);
    template <bool Other, bool Window>
    bool read_pair_locked(muDS* out);
    bool window_passed();

    void (tm_ref_ts2::*set_state_)(bool);
    bool (tm_ref_ts2::*read_value_)(muDS*);
    // "its" as written, checked in pass 1.
    int its_;
    // The core that checked the point; its signal_mutex guards the signal's
    // value that the window reads.
    tm_queue* core_;
};

// After both check passes: for every first side in pending_pairs (in order of
// the signal pointers) installs the steps of both sides, then empties the
// register. A first side without a second side raises "refCheckTsNZno" on it;
// the entries after it keep the single-point steps.
void tm_ref_ts2_link_pairs(tm_queue* core);
