/*
 * Keeps the register table of a Modbus server and answers reads and writes of its clients from it.
 * In pass 1 the register objects pass their signals to their map, which gives each the next free
 * address and enters it through add_register. Afterwards a thread begun by start carries signal
 * changes into the table about every 100 ms, while the parsers made by create are given the server
 * object, whose check_write, write and read work on the same table. A key is the address plus an
 * offset for its address space, and the configuration, read and write sides must compute it alike.
 * mutex_ guards the table, the connection count and the thread state.
 */
#include "modbus/tm_mb_slave.h"

#include <algorithm>
#include <memory>

#include "app/tm_auto_name.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "core/tm_upd.h"
#include "qv/qv_exception.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"

namespace {

bool is_wide(int type) {
    return type >= 4 && type <= 6;
}

// Table keys: the spaces of inputs and of the four tables lie apart.
constexpr int32_t k_inputs = 100000;
// The offsets lie further apart than the largest address: input 65535 has key 165535, still below
// 200000.
constexpr int32_t k_other_outputs = 200000;
constexpr int32_t k_other_inputs = 300000;

}  // namespace

double tm_mb_slave_convert(double value, int type) {
    switch (type) {
        case tm_mb_vt_bits:
            // The self-comparison is false only for NaN, which therefore reads as 0.
            return value != 0 && value == value ? 1.0 : 0.0;
        case tm_mb_vt_i16:
            // Only the low 16 bits count, read as signed: the integer 40000 becomes 40000 - 65536
            // = -25536.
            return static_cast<int16_t>(static_cast<uint16_t>(qvCODE::qvtm_mb_to_i32(value) & 0xFFFF));
        case tm_mb_vt_u16:
            // Wraps in the same way without a sign: 70000 becomes 70000 - 65536 = 4464.
            return qvCODE::qvtm_mb_to_u32(value) & 0xFFFF;
        case tm_mb_vt_i32:
            return qvCODE::qvtm_mb_to_i32(value);
        case tm_mb_vt_u32:
            return qvCODE::qvtm_mb_to_u32(value);
        default:
            // The way through the 32-bit pattern rounds the double to float precision, so the
            // table holds just what a register pair can carry.
            return qvCODE::qvtm_mb_bits_float(qvCODE::qvtm_mb_float_bits(value));
    }
}

// ---- tm_mb_slave ----

tm_mb_slave::tm_mb_slave(tm_ref* parent) : tm_mb_base(parent) {}

tm_mb_slave::~tm_mb_slave() = default;

void tm_mb_slave::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_base::load(elem);
    if (tm_xml_elem_is_ref(elem)) space_ = elem->attr_int("mbspace1");
}

void tm_mb_slave::check(int pass, tm_queue* core) {
    tm_mb_base::check(pass, core);
    if (pass != 1) return;
    tm_check_attrs(*this, attrs(), attrs_slave);
    check_int_range(space_, 0, 2, "mbspace1", false);
    // The same key is used by add_register to link the signals and by update to fetch their
    // changes.
    core->add_consumer(consumer_key());
}

void tm_mb_slave::set_ok(bool ok) {
    // Counts true and false calls, so they must come in pairs per connection. With two connected,
    // one leaving gives 1 and the state stays good; only the last one clears it. The floor at 0
    // keeps a surplus false from cancelling a later true.
    tm_rlock l(&mutex_);
    if (ok)
        ++connections_;
    else if (connections_ > 0)
        --connections_;
    tm_ref_ok::set_ok(connections_ > 0);
}

int tm_mb_slave::connections() {
    tm_rlock l(&mutex_);
    return connections_;
}

size_t tm_mb_slave::register_count() {
    tm_rlock l(&mutex_);
    return registers_.size();
}

bool tm_mb_slave::updating() {
    tm_rlock l(&mutex_);
    return thread_running_;
}

void tm_mb_slave::start() {
    tm_rlock l(&mutex_);
    if (!stopped_) return;
    set_ok_silent(false);
    // Without registers there is nothing to update, so no thread is started and the server stays
    // stopped.
    if (registers_.empty()) return;
    stopped_ = 0;
    // A stop and a start within one cycle leave the running thread on.
    if (thread_running_) return;
    thread_running_ = true;
    // The flag is set before the thread exists and the mutex is still held, so the first update
    // waits until the outcome is settled. On failure both flags go back, and a later start can try
    // again.
    if (qvCODE::qv_ThreadStart(&core->threads, update_body, this) != 0) {
        thread_running_ = false;
        stopped_ = 1;
    }
}

void* tm_mb_slave::update_body(void* arg) {
    auto* self = static_cast<tm_mb_slave*>(arg);
    // The thread ends through this copy, so self is not touched once update has returned false and
    // updating() reports the thread as gone.
    tm_queue* const core = self->core;
    core->register_thread(self->var_ok.c_str());
    bool running = true;
    while (running) {
        qvCODE::qv_SleepMs(100);
        try {
            // An exception leaves running true, so one failed cycle is logged and the next is
            // tried 100 ms later.
            running = self->update();
        } catch (const std::exception& e) {
            if (core->log) core->log->err(self->var_ok + ": " + e.what());
        }
    }
    qvCODE::qv_ThreadEnd(&core->threads);
}

bool tm_mb_slave::update() {
    tm_rlock l(&mutex_);
    // The stop is seen and thread_running_ cleared under one lock, so start either finds the
    // thread still running and keeps it or finds it gone and makes a new one.
    if (stopped_) {
        thread_running_ = false;
        return false;
    }
    const std::unique_ptr<tm_upd_list> updates = core->take_updates(consumer_key());
    if (!updates) return true;
    tm_ok_list oks;
    for (const tUPD& u : *updates) {
        // One signal may be shown by several registers, each converted to its own type.
        const auto range = shown_by_.equal_range(u.sig);
        for (auto it = range.first; it != range.second; ++it) {
            const auto reg = registers_.find(it->second);
            if (reg == registers_.end()) continue;
            tm_aperture& st = reg->second;
            st.value.value = tm_mb_slave_convert(u.value.value, st.type);
            oks.push_back(tm_ok_upd{&st, st.value});
        }
    }
    core->push_ok_states(oks);
    return true;
}

// Makes a new parser of the configured protocol for the caller, or null for another mbtp_. The
// parsers share params_, whose mbc4 check_write and read consult as well.
qvCODE::qv_buf_parser* tm_mb_slave::create(void*, const std::string&) {
    switch (mbtp_) {
        case 0:
            return new qvCODE::qvtm_mb_server_RTU(&params_, this);
        case 1:
            return new qvCODE::qvtm_mb_server_coder_ASCII(&params_, this);
        case 2:
            return new qvCODE::qvtm_mb_server_TCP(&params_, this);
        default:
            return nullptr;
    }
}

// Space 0 separates inputs from outputs, space 1 puts all into one table, and space 2 has four
// tables. Address 10 of a 16-bit input becomes 100010, 10 or 300010; in space 1 an input and an
// output cannot share an address.
int32_t tm_mb_slave::config_key(unsigned address, int type, bool input) const {
    const int32_t a = static_cast<int32_t>(address);
    switch (space_) {
        case 0:
            return input ? a + k_inputs : a;
        case 1:
            return a;
        default:
            if (type == tm_mb_vt_bits) return input ? a + k_inputs : a;
            return input ? a + k_other_inputs : a + k_other_outputs;
    }
}

int32_t tm_mb_slave::read_key(int address, int fn) const {
    switch (space_) {
        case 0:
            return fn == 2 || fn == 4 ? address + k_inputs : address;
        case 1:
            return address;
        default:
            // Functions 1 to 4 give offsets 0, 100000, 200000 and 300000, the ones config_key uses
            // for bit outputs, bit inputs, other outputs and other inputs.
            return address + (fn - 1) * k_inputs;
    }
}

int32_t tm_mb_slave::write_key(int address, int fn) const {
    // Writes reach outputs only; in space 2 the register functions 6 and 16 need the offset of the
    // non-bit outputs, while coils have none.
    if (space_ == 2 && (fn == 6 || fn == 16)) return address + k_other_outputs;
    return address;
}

int tm_mb_slave::area(int32_t key, int count, int& type) {
    // Counts the values, at most count, that follow key without a gap and with one type; the
    // caller must hold the mutex. A 32-bit value may be followed by a skipped address: floats at
    // 100, 102 and 104 give 3, while 16-bit registers at 100 and 102 give 1.
    auto it = registers_.lower_bound(key);
    if (it == registers_.end()) return 0;
    type = it->second.type;
    int32_t expected = key;
    int n = 0;
    for (; n < count && it != registers_.end(); ++n, ++it, ++expected) {
        if (it->first != expected) {
            if (!is_wide(type) || it->first != expected + 1) break;
            ++expected;
        }
        if (it->second.type != type) break;
    }
    return n;
}

int tm_mb_slave::check_write(int fn, int address, int count) {
    tm_rlock l(&mutex_);
    // Returns the value type of a writable range and 0 for a refused one, which is unambiguous
    // because configured types start at 1. Only accepted ranges are cached, and they are not
    // computed again, so the registers must stay as configured.
    const auto cached = write_cache_.find(std::make_tuple(fn, address, count));
    if (cached != write_cache_.end()) return cached->second;
    if (count <= 0) return 0;
    const auto first = registers_.lower_bound(write_key(address, fn));
    if (first == registers_.end()) return 0;
    int want = count;
    // Two registers per 32-bit value; a single write still needs its one.
    if (params_.mbc4 && is_wide(first->second.type)) want = std::max(1, count / 2);
    int type = 0;
    if (area(write_key(address, fn), want, type) < want) return 0;
    write_cache_.emplace(std::make_tuple(fn, address, count), static_cast<uint8_t>(type));
    return type;
}

void tm_mb_slave::write(int fn, int address, int count, const double* values) {
    tm_rlock l(&mutex_);
    const long long now = qvCODE::qv_NowMs();
    tm_upd_pair pair;
    tm_upd_list targets;
    auto it = registers_.lower_bound(write_key(address, fn));
    // Here count is in values, not registers, and successive entries are taken without looking at
    // their keys, so the range must have passed check_write.
    for (int i = 0; i < count && it != registers_.end(); ++i, ++it) {
        tm_aperture& st = it->second;
        const double v = tm_mb_slave_convert(values[i], st.type);
        const auto target = targets_.find(it->first);
        // A register with a separate command signal passes the value on and keeps showing the old
        // one until its shown signal changes and update stores it; the others take the value at
        // once.
        if (target != targets_.end()) {
            targets.push_back(tUPD{target->second, muDS{v, 0, now}});
        } else {
            st.value.value = v;
            st.value.time = now;
            tm_upd_pair_add_ok(pair, &st);
        }
    }
    core->push_batch(pair);
    if (!targets.empty()) core->push_values(targets);
}

int tm_mb_slave::read(int fn, int& type, int address, int count, double* values) {
    tm_rlock l(&mutex_);
    const int32_t key = read_key(address, fn);
    const auto first = registers_.lower_bound(key);
    if (first == registers_.end()) return 0;
    type = first->second.type;
    // A request for 10 registers covers 5 values of 32 bits. The result may be smaller than asked
    // for when area meets a gap or another type.
    if (params_.mbc4 && is_wide(type)) count /= 2;
    int found = 0;
    const int n = area(key, count, found);
    auto it = first;
    for (int i = 0; i < n; ++i, ++it) values[i] = it->second.value.value;
    return n;
}

void tm_mb_slave::add_register(unsigned address, int type, bool input, tm_sig* shown, tm_sig* written) {
    const int32_t key = config_key(address, type, input);
    // Tested before anything is entered, so a refused register leaves the table and the links as
    // they were.
    if (registers_.count(key)) raise("Регистр с адресом " + std::to_string(address) + " уже есть", false);
    // An entry here makes write send to the signal instead of the table, so it is made only when
    // the two signals differ.
    if (written && written != shown) targets_[key] = written;
    tm_aperture& st = registers_[key];
    tm_aperture_init(st, static_cast<unsigned char>(type), shown, 0.0);
    st.value = muDS{0.0, 0, 0};
    st.id = "_" + var_ok + "_" + (input ? "i" : "o") + "_" + std::to_string(address) + tm_next_auto_name();
    shown_by_.emplace(shown, key);
    // The core receives a pointer to the table entry, so entries must not move or be removed while
    // it is in use.
    core->register_ok_state(&st);
    core->add_signal_link(shown, consumer_key());
}

// ---- tm_mb_REGs ----

void tm_mb_REGs::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    mbrt_ = elem->attr_int("mbrt");
    mbfirst_ = elem->attr_int("mbfirst");
    mbgr_ = elem->attr_int_def("mbgr", 4);
    next_ = mbfirst_;
}

std::string tm_mb_REGs::title() const {
    return std::to_string(mbfirst_) + " " + tm_ref::title();
}

void tm_mb_REGs::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_int_range(mbrt_, tm_mb_vt_bits, tm_mb_vt_f32, "mbrt", false);
    static const int units[] = {-1, 2, 4, -1};
    check_int_set(mbgr_, units, "mbgr", false);
    // With mbgr 2 each register takes two addresses: from 100 they lie at 100, 102 and 104; with 4
    // they lie at 100, 101 and 102.
    step_ = mbgr_ == 2 ? 2 : 1;
    slave = require_real_parent()->as_mb_slave();
    require_parent_tag(slave, "MBsvr");
    // Set back here so that the numbering starts from mbfirst again when pass 1 is repeated.
    next_ = mbfirst_;
}

void tm_mb_REGs::add(const tm_ref& reg, tm_sig* shown, tm_sig* written, bool input) {
    // Checks the running address, not only the configured start: with step 2 from 65534 the second
    // register would get 65536 and is refused.
    check_int_range(next_, 0, 65535, "mbfirst", false);
    const int address = next_;
    try {
        slave->add_register(static_cast<unsigned>(address), mbrt_, input, shown, written);
    } catch (const qvCODE::qv_exception& e) {
        // Thrown again with the register's component and signal name, which add_register does not
        // know.
        throw qv_exception_ref_init(std::string(e.what()) + "\r\n" + tm_component_name(reg.tag()) + " '" +
                                        shown->name + "' не может иметь адрес " + std::to_string(address),
                                    false);
    }
    // Reached only on success, so a refused register uses up no address.
    next_ += step_;
}

// ---- tm_mb_ireg, tm_mb_oreg ----

void tm_mb_ireg::check(int pass, tm_queue* core) {
    tm_mb_reg::check(pass, core);
    if (pass != 1) return;
    require_string(sig, "sig", false);
    tm_mb_iREGs* map = require_parent()->as_mb_iregs();
    require_parent_tag(map, "MBiREGs");
    tm_sig* shown = find_signal(core, sig, "sig", false);
    // Passing the same signal twice means that no separate write target is entered.
    map->add(*this, shown, shown, true);
}

void tm_mb_oreg::load(qvCODE::qv_xml_elem* elem) {
    tm_mb_reg::load(elem);
    if (tm_xml_elem_is_ref(elem)) tm_xml_attr_string(osig, "osig", elem);
}

void tm_mb_oreg::check(int pass, tm_queue* core) {
    tm_mb_reg::check(pass, core);
    if (pass != 1) return;
    require_string(sig, "sig", false);
    tm_mb_oREGs* map = require_parent()->as_mb_oregs();
    require_parent_tag(map, "MBoREGs");
    tm_sig* written = find_user_signal(core, sig, "sig", false);
    // Without "osig" clients read back the signal they write; with it a write goes to "sig" and a
    // read shows "osig".
    tm_sig* shown = osig.empty() ? written : find_signal(core, osig, "osig", false);
    map->add(*this, shown, written, false);
}

static const tm_type_registrar tm_mb_slave_types({{"MBsvr", tm_creator<tm_mb_slave>},
                                                  {"MBiREGs", tm_creator<tm_mb_iREGs>},
                                                  {"MBoREGs", tm_creator<tm_mb_oREGs>},
                                                  {"MBireg", tm_creator<tm_mb_ireg>},
                                                  {"MBoreg", tm_creator<tm_mb_oreg>}});
