// "xx3020" (tm_xx3020): one xx3020 measuring instrument on a port, with its
// registers "xx3020vl" (tm_xx3020_vl), each a function code of the
// instrument and the measurement signal that takes its value. The object is
// its port's engine factory and the engine itself (devices/qvtm_xx3020.h):
// every opening of the port gets the same object, made new.
#pragma once

#include <memory>
#include <string>

#include "app/tm_ref.h"
#include "devices/qvtm_xx3020.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"

class tm_xx3020;

// "xx3020vl": "fn3020" into the measurement signal "isig", with the dead
// band "iif" (its absolute value). Loaded and checked on the loading
// thread; afterwards only read.
class tm_xx3020_vl : public tm_ref {
public:
    explicit tm_xx3020_vl(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "xx3020vl"; }
    // tm_ref::load, then "isig", "iif" and "fn3020" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the parent an xx3020 (structural), the signal, and the
    // register entered with the instrument.
    void check(int pass, tm_queue* core) override;

    std::string signal_name;
    double band = 0.0;
    int fn3020 = 0;
    // Resolved in pass 1; not owned.
    tm_sig* signal = nullptr;
};

// "xx3020". Owned by the runtime core's object list; loaded and checked on
// the loading thread. The engine part runs on the port's carrier thread,
// restart on the server's watch thread: the register records are guarded
// by registers_mutex(), which is taken before any lock of the runtime core.
class tm_xx3020 : public tm_ref_ok, public qvCODE::qv_buf_parser_factory, public qvCODE::qvtm_xx3020 {
public:
    explicit tm_xx3020(tm_ref* parent) : tm_ref_ok(parent) {}

    std::string tag() const override { return "xx3020"; }
    tm_xx3020* as_xx3020() override { return this; }
    // tm_ref_ok::load, then "kp", "mbtin", "mbpause", "log", "log_sz" and
    // "log_dd" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1 (after tm_ref_ok's): the ranges of "mbtin", "mbpause", "log",
    // "log_sz" (also without a log) and "log_dd", the own log, the parent a
    // "port" (structural), "kp" 0-255, and the registration on the port as
    // an active protocol that cannot listen. Pass 2: "Добавьте регистры"
    // without any register.
    void check(int pass, tm_queue* core) override;
    // The server restarts an instrument that stays unavailable: restart,
    // unless the runtime is stopping, marks every register invalid now.
    bool restart_on_fail() override { return true; }
    void restart() override;

    // The object's engine part, opened anew (its start line written); the
    // carrier never deletes it.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The own log ("log"), null without one; the factory's and the engine's.
    qvCODE::qv_log* log() override { return own_log_.get(); }
    std::string name() override { return "xx3020"; }

    // Registration by a register's check (loading thread): a code below 256
    // goes to the high byte; a code already there raises "Регистр с
    // функцией 0x" + the configured code in hex + " уже есть" on reg. The
    // record's id is "_" + var_ok + "_" + that hex text.
    void add_register(tm_xx3020_vl* reg, tm_queue* core);

protected:
    void publish(qvtm_xx3020_reg& reg) override;

private:
    int kp_ = 0;
    int mbtin_ = 0;
    int mbpause_ = 0;
    int log_mode_ = 0;
    int log_sz_ = 0;
    int log_dd_ = 0;
    std::unique_ptr<qvCODE::qv_log> own_log_;
};
