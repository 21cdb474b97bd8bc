// The Modbus slave object "MBsvr" (tm_mb_slave) and its register maps: the
// read-only "MBiREGs" with its "MBireg" inputs and the writable "MBoREGs"
// with its "MBoreg" outputs. Each register shows a signal; a master's write
// to an output reaches its signal (or its "osig" target). The port's carrier
// asks the slave for a server engine per carrier run, and the engine reads
// and writes the register table through qvtm_mb_source; the slave's update
// thread copies signal changes into the table.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>

#include "app/tm_ref.h"
#include "app/tm_ref_ti.h"
#include "modbus/qvtm_mb_server.h"
#include "modbus/tm_mb_master.h"
#include "modbus/tm_mb_master_read.h"

class tm_mb_REGs;

// A value as a register of the value type holds it: 1 a bit (1 for any
// non-zero value, 0 for 0 and NaN), 2 signed and 3 unsigned 16-bit (the low
// 16 bits of the 32-bit integer), 4 signed and 5 unsigned 32-bit integer
// (truncated, saturated at the 32-bit range, NaN 0), anything else float32.
double tm_mb_slave_convert(double value, int type);

// "MBsvr": a Modbus slave on a passive port. Owned by the runtime core's
// object list; loaded and checked on the loading thread, which fills the
// register table. Afterwards the engines (one carrier thread per connection
// or serial line) and the update thread share the table: mutex_ guards the
// register table, the write targets, the write-check cache, the connection
// count, stopped_ and the update thread's running flag. Lock order: mutex_,
// then the runtime core's locks.
class tm_mb_slave : public tm_mb_base, public qvCODE::qvtm_mb_source {
public:
    explicit tm_mb_slave(tm_ref* parent);
    ~tm_mb_slave() override;

    // tm_mb_base::load, then "mbspace1".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_mb_base::check; pass 1 then "mbtout" 1-10000 and "mbspace1" 0-2,
    // and the slave becomes a consumer of the runtime core.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "MBsvr"; }
    tm_mb_slave* as_mb_slave() override { return this; }
    // The engines report their connections: a true counts one in, a false
    // one out; the object is OK while the count is above 0.
    void set_ok(bool ok) override;
    // Under mutex_, when stopped: the state preset to not OK; then, only with
    // registers, stopped cleared and the update thread started.
    void start() override;
    // By "mbtp": a server engine (RTU, the ASCII text coder, TCP) over the
    // parameter record and this source, owned by the carrier; null for any
    // other "mbtp".
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;

    // ---- qvtm_mb_source (carrier threads) ----
    int check_write(int fn, int address, int count) override;
    void write(int fn, int address, int count, const double* values) override;
    int read(int fn, int& type, int address, int count, double* values) override;

    // One cycle of the update thread: the pending signal changes into the
    // registers that show them, their states to the runtime core. False
    // (and the thread's mark cleared) once the slave is stopped.
    bool update();

    // ---- Registration by the register checks (loading thread) ----

    // Adds the register at address of the value type, showing shown and
    // writing written (null or equal to shown: no separate target). A taken
    // key fails with "Регистр с адресом N уже есть"; the id goes over 100
    // characters fails in the core.
    void add_register(unsigned address, int type, bool input, tm_sig* shown, tm_sig* written);

    // "mbspace1": 0 outputs and inputs apart, 1 one space, 2 the four tables.
    int space() const { return space_; }
    // Registers in the table.
    size_t register_count();
    // Connections that served the unit and have not ended.
    int connections();
    // Whether the update thread runs.
    bool updating();
    // The key of this object's consumer queue.
    const void* consumer_key() const { return static_cast<const tm_mb_slave*>(this); }

private:
    static void* update_body(void* arg);
    // The table key of a configured register, of a read request and of a
    // write request.
    int32_t config_key(unsigned address, int type, bool input) const;
    int32_t read_key(int address, int fn) const;
    int32_t write_key(int address, int fn) const;
    // Under mutex_: the number of registers from key on that form one area
    // of the first one's value type, at most count (32-bit types may skip
    // one key between two values); type gets the value type.
    int area(int32_t key, int count, int& type);

    int space_ = 0;
    std::map<int32_t, tm_aperture> registers_;
    std::map<int32_t, tm_sig*> targets_;
    std::multimap<tm_sig*, int32_t> shown_by_;
    // (function, address, count) -> the value type check_write found.
    std::map<std::tuple<int, int, int>, uint8_t> write_cache_;
    int connections_ = 0;
    bool thread_running_ = false;
};

// Base of the register maps: the value type "mbrt", the address step from
// "mbgr" and the running address from "mbfirst". Checked on the loading
// thread; its registers follow in tree order.
class tm_mb_REGs : public tm_ref {
public:
    explicit tm_mb_REGs(tm_ref* parent) : tm_ref(parent) {}

    // tm_ref::load, then "mbrt", "mbfirst" and "mbgr" (default 4).
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "mbrt" 1-6, "mbgr" 2 or 4, the slave above.
    void check(int pass, tm_queue* core) override;
    // "mbfirst", a blank, then tm_ref::title.
    std::string title() const override;

    // A register of the map at the running address, showing shown and
    // writing written; reg is the register for the messages. The address
    // moves on by the step.
    void add(const tm_ref& reg, tm_sig* shown, tm_sig* written, bool input);

    tm_mb_slave* slave = nullptr;

private:
    int mbrt_ = 0;
    int mbgr_ = 4;
    int mbfirst_ = 0;
    // The address of the next register.
    int next_ = 0;
    int step_ = 1;
};

// "MBiREGs": read-only registers.
class tm_mb_iREGs : public tm_mb_REGs {
public:
    explicit tm_mb_iREGs(tm_ref* parent) : tm_mb_REGs(parent) {}
    std::string tag() const override { return "MBiREGs"; }
    tm_mb_iREGs* as_mb_iregs() override { return this; }
};

// "MBoREGs": registers a master may write.
class tm_mb_oREGs : public tm_mb_REGs {
public:
    explicit tm_mb_oREGs(tm_ref* parent) : tm_mb_REGs(parent) {}
    std::string tag() const override { return "MBoREGs"; }
    tm_mb_oREGs* as_mb_oregs() override { return this; }
};

// "MBireg": an input showing "sig".
class tm_mb_ireg : public tm_mb_reg {
public:
    explicit tm_mb_ireg(tm_ref* parent) : tm_mb_reg(parent) {}
    std::string tag() const override { return "MBireg"; }
    // Pass 1: "sig", the parent an "MBiREGs", the register added.
    void check(int pass, tm_queue* core) override;
};

// "MBoreg": an output writing "sig" and showing it, or showing "osig".
class tm_mb_oreg : public tm_mb_reg {
public:
    explicit tm_mb_oreg(tm_ref* parent) : tm_mb_reg(parent) {}
    std::string tag() const override { return "MBoreg"; }
    // tm_mb_reg::load, then "osig".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "sig" claimed (the slave writes it), "osig" resolved, the
    // parent an "MBoREGs", the register added.
    void check(int pass, tm_queue* core) override;

    std::string osig;
};
