// The Mercury electricity meter's engine qvtm_mercury: it opens the meter's
// channel with an access level and a password, reads the device parameters,
// keeps the meter's clock, freezes the instantaneous data and reads it group
// by group, reads energy arrays and the load profile, and reports the link
// state. Its settings come from the "Mercury" object (devices/tm_mercury.h),
// which also receives the decoded values. The tables of quantities and
// register groups are shared with that object.
//
// Frame (request and answer):
//   0     the meter's network address (0-253)
//   1-n   request code and parameters, or the answer's data
//   n+1   CRC-16/MODBUS of the bytes before it, low byte first
// An answer of exactly 4 bytes is a status answer: address, status, CRC.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"

namespace qvCODE {
class qvtm_OK;
}

constexpr int mercury_quantity_count = 51;
// The quantity that holds the meter clock's offset, ms.
constexpr int mercury_dtime = 50;
constexpr uint8_t mercury_no_slot = 255;

// Quantity names by index ("P" ... "E4Rm", "dTime"), as log lines show them.
extern const char* const mercury_quantity_names[mercury_quantity_count];
// The profile and energy channels A+, A-, R+, R-.
extern const char* const mercury_channel_names[4];
// Energy array kinds 0-3.
extern const char* const mercury_energy_kinds[4];

// One register group, read with 08 14 <key>. Values of format bytes each
// follow one another from answer byte 1; the value is the raw number over
// divisor.
struct mercury_request_rec {
    uint8_t key;
    uint8_t parameter;      // 0x14 for every group
    uint8_t answer_length;  // the whole answer frame
    uint8_t first;          // quantity index of the first value
    uint8_t count;
    uint8_t format;  // bytes per value: 4, 3 or 2
    uint16_t divisor;
    uint8_t sign_mask;  // the sign bit in the value's top byte; 0 unsigned
    uint8_t spare;
};
constexpr int mercury_request_count = 15;
extern const mercury_request_rec mercury_request[mercury_request_count];
// The group record of a quantity index; null for "dTime" and indices out of
// range.
const mercury_request_rec* mercury_request_of(int quantity);

// The engine's settings, built by the "Mercury" object in its checks and
// copied by every engine it makes.
struct t_mercury_cfg {
    int address = 0;
    qvCODE::qvtm_OK* ok = nullptr;  // the meter's availability; may be null
    qvCODE::qv_log* log = nullptr;  // the port's log; null: no lines at all
    int log_mode = 0;               // bit 0 frame dumps, bit 1 decoded lines
    int timeout_ms = 0;             // added to the transmit time of a request
    // The groups that the configured quantities need, in key order.
    std::map<uint8_t, const mercury_request_rec*> groups;
    long long last_profile_ms = 0;  // the profile record read last; 0 none
    long long clock_period_ns = 0;  // between two clock corrections
    uint8_t time_mode = 0;          // 0 none, 1 correction, 2 setting
    uint8_t access_level = 1;
    // A secret: never logged, never shown.
    uint8_t password[6] = {};
    uint16_t profile_depth = 0;  // records read back at most; 0 no profile
    // Channel A+, A-, R+, R- -> index of its value; mercury_no_slot none.
    uint8_t profile_slots[4] = {mercury_no_slot, mercury_no_slot, mercury_no_slot, mercury_no_slot};
    // Quantity index -> index of its value; mercury_no_slot none.
    uint8_t register_slots[mercury_quantity_count];
    // Energy requests: bits 0-1 the array kind, bits 2-4 the tariff.
    std::set<uint8_t> energy;

    t_mercury_cfg();
};

// What the engine hands to its destination; one per engine.
struct t_mercury_data {
    long long time = 0;  // ms since the epoch of the values handed over
    double values[mercury_quantity_count] = {};
    uint8_t kind = 0;    // array kind of the energy handed over
    uint8_t tariff = 0;  // its tariff
};

namespace qvCODE {

// The "Mercury" object as its engine sees it; every call comes from the
// port's carrier thread.
class qvtm_mercury_destination {
public:
    // After the last register group of a cycle: values at the register
    // slots.
    virtual void put_registers(t_mercury_data* data) = 0;
    // After each profile record: values at the profile slots, time the
    // record's.
    virtual void put_profile(t_mercury_data* data) = 0;
    // After each energy answer: values 0-3 A+, A-, R+, R-, time the start of
    // the period, kind and tariff set.
    virtual void put_energy(t_mercury_data* data) = 0;
    // A stamp (ms) that grows whenever the measurement archive has deleted
    // old files.
    virtual long long archive_cleanup_stamp() = 0;

protected:
    ~qvtm_mercury_destination() = default;
};

// Made by the "Mercury" object's factory for one opening of its port, owned
// and deleted by the port's container, called only from the port's carrier
// thread; holds no lock. Works in the port's shared areas (set_buffers),
// else in areas of its own.
//
// Steps: 8 test channel, 7 open channel, 13 device parameters, 6 time check
// (clock correction 11 or setting 12 when due, else freeze), 5 freeze time,
// 0 register groups, then 3 energies and 2, 1 the load profile as
// configured; 9 ends the stage after an error and starts again at 8; 10
// opens the channel again after the meter said it is not open.
//
// process: -1 while a request is out or an answer is being collected; -2
// after a stage of the cycle, so that the next meter on the port gets its
// turn; 0 after an exchange that failed (no answer or fewer than 4 bytes)
// and after an answer that leaves the meter lost. The destructor reports the
// meter not available.
class qvtm_mercury : public qv_buf_parser {
public:
    static constexpr int k_buffer_size = 256;
    // Requests without a good answer in a row before the meter counts as
    // lost.
    static constexpr int k_missed_limit = 8;

    qvtm_mercury(const t_mercury_cfg& cfg, qvtm_mercury_destination* destination);
    ~qvtm_mercury() override;
    qvtm_mercury(const qvtm_mercury&) = delete;
    qvtm_mercury& operator=(const qvtm_mercury&) = delete;

    uint8_t* in_buffer() override { return in_ + received_; }
    int in_free() override { return in_size_ - received_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_size_; }
    // The wait becomes the request's time on the line plus the time-out.
    void out_consumed() override;
    qv_log* log() override { return cfg_.log; }
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    // baud > 0: ms per byte = 15000 / baud + 1, inter-byte wait 18 bytes.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }

    // Text of an answer's status byte.
    static std::string status_text(uint8_t status);
    // Impulses per kWh of the constant code (low 4 bits of the parameters'
    // byte 12); 0 when unknown.
    static int pulse_constant_of(int code);

    // State for tests and diagnostics.
    int step() const { return step_; }
    int missed() const { return missed_; }
    bool ok_flag() const { return ok_ != 0; }
    int expected() const { return expected_; }
    int pulse_constant() const { return pulse_constant_; }
    int char_wait_ms() const { return char_wait_ms_; }
    double ms_per_byte() const { return ms_per_byte_; }
    const t_mercury_data& data() const { return data_; }

private:
    enum : int {
        k_registers = 0,
        k_profile_record = 1,
        k_profile_last = 2,
        k_energy = 3,
        k_freeze_time = 5,
        k_time_check = 6,
        k_open = 7,
        k_test = 8,
        k_restart = 9,
        k_reopen = 10,
        k_correction = 11,
        k_setting = 12,
        k_parameters = 13,
    };

    int send();
    int receive(int n);
    // Availability by the missed-answer counter after a judged answer: -1
    // with the next request out while the meter counts as available, else 0.
    int link_state();
    // The losing half of that rule alone (after a failed exchange).
    void count_loss();
    // The request of the current step into request_; its length, 0 when
    // nothing is to be sent (the result of process is then in *result).
    int build(int* result);
    struct fixed_request;
    static const fixed_request k_test_request;
    static const fixed_request k_parameters_request;
    static const fixed_request k_freeze_request;
    static const fixed_request k_freeze_time_request;
    static const fixed_request k_profile_last_request;
    int build_fixed(const fixed_request& f);
    int build_clock(bool* due);
    int build_group(int* result);
    int build_energy(int* result);
    // An answer checked and of the full length, by step.
    int handle(const uint8_t* a);
    void parameters(const uint8_t* a);
    void freeze_time(const uint8_t* a);
    void group(const uint8_t* a);
    void profile_last(const uint8_t* a);
    void profile_record(const uint8_t* a);
    void energy(const uint8_t* a);
    void add_missed();

    // ---- log lines; each writes only when the filter lets its kind pass ----
    // A decoded line: the arrow of the direction (0 sent, 1 received), the
    // prefix, then the text.
    void line(int direction, const char* format, ...) QV_PRINTF_FORMAT(3, 4);
    bool begin_line(int direction);
    void appendf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    void vappend(std::string& out, const char* format, va_list args);
    // An error line (ERR) of the prefix and the text, whenever a log is set.
    void errorf(const char* format, ...) QV_PRINTF_FORMAT(2, 3);
    // The frame as hex (kind 1); the bytes of [hidden_from, hidden_to) show
    // as "**".
    void dump(int direction, const uint8_t* p, int n, int hidden_from = 0, int hidden_to = 0);
    static std::string date_text(long long ms, const char* pattern = "%Y.%m.%d %H:%M");

    t_mercury_cfg cfg_;
    qvtm_mercury_destination* destination_;
    t_mercury_data data_;
    // The register values between two hand-overs: the profile and energy
    // stages write data_.values too, and a group that went unanswered must
    // not hand over their numbers.
    double registers_[mercury_quantity_count] = {};

    qv_log_filter filter_;
    std::string prefix_;
    std::vector<uint8_t> own_in_;
    std::vector<uint8_t> own_out_;
    uint8_t* in_;
    int in_size_;
    uint8_t* out_;
    int out_cap_;
    int received_ = 0;
    int expected_ = 0;
    int out_size_ = 0;
    int wait_ms_ = 100;
    int char_wait_ms_ = 20;
    double ms_per_byte_ = 20.0;
    uint8_t request_[16] = {};

    int step_ = k_test;
    int after_registers_;
    int after_energy_;
    std::map<uint8_t, const mercury_request_rec*>::const_iterator group_;
    const mercury_request_rec* current_ = nullptr;
    int missed_ = 0;
    unsigned char ok_ = 0;
    int pulse_constant_ = 0;
    bool constant_warned_ = false;
    long long last_correction_ns_;
    long long cleanup_stamp_ = 0;

    // Profile: the newest record's address, the next one to read, the
    // records left in this stage.
    int profile_last_ = 0;
    int profile_next_ = 0;
    int profile_left_ = 0;

    // Energy: the key being read, its record counter, the month of the
    // request, the element (one per key) and each element's newest period
    // read; a request whose answer came short goes out again.
    std::set<uint8_t>::const_iterator energy_;
    int energy_record_ = 0;
    int energy_month_ = 0;
    uint8_t energy_element_ = 255;
    long long energy_read_[32] = {};
    uint8_t energy_request_[6] = {};
    int energy_request_size_ = 0;
    bool energy_repeat_ = false;
};

}  // namespace qvCODE
