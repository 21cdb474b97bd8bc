// "devWxx" (tm_ascii_W): a device of the hash-line protocol under a port,
// whose one measured value goes to a signal through a dead band, with the
// device's availability as the object's. Its engine is qvCODE::qvtm_ascii
// (modbus/qvtm_ascii.h); the unit also registers the protocol name "Wxx".
#pragma once

#include <string>

#include "app/tm_ref.h"
#include "core/tm_upd.h"
#include "modbus/qvtm_ascii.h"
#include "qv/qv_buf.h"

// Owned by the runtime core's object list; loaded and checked on the loading
// thread. Its engines run on the port's carrier thread, restart on the
// server's watch thread: the value's state record is read and written under
// the core's thread-group lock, which guards every availability record.
class tm_ascii_W : public tm_ref_ok,
                   public qvCODE::qv_buf_parser_factory,
                   public qvCODE::qvtm_ascii_destination {
public:
    explicit tm_ascii_W(tm_ref* parent);
    ~tm_ascii_W() override;

    // tm_ref_ok::load, then "kp", "mbtin", "log_rr", "iif" and "sig".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_ref_ok::check; pass 1: "log_rr" 0-1, "mbtin" 0-2000, under a port
    // ("kpsz" other than 1 is warned about and ignored), "kp" 1-255, the
    // object as an active protocol of the port that cannot listen, buffers
    // of at least 100 bytes, the signal "sig" written by this object alone,
    // and the value's state record (invalid until the first answer).
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "devWxx"; }
    // The server restarts the object while it stays unavailable.
    bool restart_on_fail() override { return true; }
    // The value becomes invalid; nothing while the core is stopping.
    void restart() override;

    // A new engine for a carrier run of the port, owned by the caller.
    virtual qvCODE::qv_buf_parser* create_engine();
    qvCODE::qvtm_ascii_table& value_table() override { return table_; }
    // Publishes the value: always while it is invalid, else when it moved
    // by at least the dead band.
    void on_value() override;

    // The factory: create_engine.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;

private:
    // Builds the update of the value's state under the lock already held.
    void publish_locked(tm_upd_pair& pair, tm_aperture& state);

    tm_ascii_params params_;
    std::string sig_;
    double iif_;
    int kp_;
    int mbtin_;
    int log_rr_;
    qvCODE::qvtm_ascii_table table_;
};
