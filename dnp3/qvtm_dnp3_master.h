// The DNP3 master engine of a port (qvtm_dnp3_master) and its bridge to the
// stack (qvtm_dnp3_impl): the engine drives a dnp::Master from its carrier's
// steps, hands the points it decodes to its destination and takes the
// commands pending there. qvtm_dnp3_destination is what the "DNP3master"
// configuration object (dnp3/tm_dnp3_master.h) implements for it; the records
// below pass between the two.
#pragma once

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <vector>

#include "app/tm_ref.h"
#include "dnplib/interfaces.h"
#include "dnplib/master.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"

// The parameters of one output register, kept by the register and pointed
// at by its commands.
struct tm_dnp3_out_pars {
    uint32_t on_time = 0;   // ms
    uint32_t off_time = 0;  // ms
    // Bits 0-1 operate type (0 SELECT then OPERATE, 1 DIRECT OPERATE, 2
    // DIRECT OPERATE NO ACK), bits 2-3 output mode (binary outputs) or value
    // type (analog outputs), bit 4 clear, bit 5 invert.
    uint8_t mode = 0;
    uint8_t count = 0;
};

namespace qvCODE {

// One received point, in the program's terms.
struct qvtm_dnp3_value {
    double value = 0.0;
    uint32_t flags = 0;  // the program's quality flags
    int64_t time = 0;    // ms since 1970; 0: the object carried none
    uint16_t index = 0;
    uint8_t point_type = 0;  // 0 BI, 1 DI, 2 AI, 3 CI, 4 BO, 5 AO
};

// One command to send: a new value of an output's command signal.
struct qvtm_dnp3_command {
    double value = 0.0;
    uint16_t index = 0;
    uint8_t point_type = 0;  // 4 binary output (CROB), 5 analog output
    const tm_dnp3_out_pars* pars = nullptr;
};

// One outstation as the engine serves it.
struct qvtm_dnp3_station {
    uint16_t address = 0;
    int debug_level = 0;
    // The station object's availability; also its consumer key in the
    // runtime core.
    qvtm_OK* ok = nullptr;
    // Minutes between time synchronisations in the configuration (0: none);
    // the engine's copy holds nanoseconds.
    int64_t sync_period = 0;
    // Monotonic ns of the last synchronisation request.
    int64_t last_sync = 0;
};

class qvtm_dnp3_destination;

// What the configuration object gives every engine; each engine copies it.
struct qvtm_dnp3_master_cfg {
    int address = 0;
    int64_t poll_period_ms = 0;
    int64_t integrity_period_ms = 0;
    int64_t response_timeout_ms = 0;
    int timeout_limit = 1;
    qvtm_OK* ok = nullptr;
    qv_log* log = nullptr;  // null: no log
    int debug_level = 0;
    uint8_t dump_mask = 0;  // bit 0 frame bytes, bit 1 point and command traces
    qvtm_dnp3_destination* destination = nullptr;
    // Each configured outstation once, in the order its first register was
    // checked.
    std::vector<qvtm_dnp3_station> stations;
};

// The configuration object as its engines see it. Every operation runs on
// the carrier thread of the engine that calls it.
class qvtm_dnp3_destination {
public:
    // The points received from the station since the last call.
    virtual void put_values(uint16_t station, std::list<qvtm_dnp3_value>& values) = 0;
    // Registers every station as the consumer of its command signals.
    virtual void subscribe() = 0;
    virtual void unsubscribe() = 0;
    // Appends the commands pending for the station whose handler (its
    // availability pointer) is given; true when the list is not empty then.
    virtual bool get_commands(void* station, std::list<qvtm_dnp3_command>& commands) = 0;

protected:
    ~qvtm_dnp3_destination() = default;
};

class qvtm_dnp3_master;

// The stack's timers, events and channel over one engine; owns the
// dnp::Master. Made by the engine and called only on its carrier thread.
class qvtm_dnp3_impl : public dnp::TimerInterface, public dnp::EventInterface, public dnp::TransmitInterface {
public:
    static constexpr int k_timers = 5;

    explicit qvtm_dnp3_impl(qvtm_dnp3_master* engine);
    ~qvtm_dnp3_impl() override;
    qvtm_dnp3_impl(const qvtm_dnp3_impl&) = delete;
    qvtm_dnp3_impl& operator=(const qvtm_dnp3_impl&) = delete;

    // Each active timer older than its period is cleared, then reported to
    // the master (ids in order), so that it fires once per expiry.
    void check_timers();
    dnp::Master& master() { return *master_; }
    qvtm_dnp3_master* engine_of() { return engine_; }
    // The period of a timer, ns.
    int64_t period(int id) const { return timers_[id].period; }

    // ---- dnp::TimerInterface ----
    void activate(int id) override;
    void cancel(int id) override;
    bool isActive(int id) override;

    // ---- dnp::EventInterface ----
    // Only a station's "Communication" statistic matters: its availability.
    void changePoint(uint16_t station, int index, int point_type, uint32_t value, int reserved) override;
    // One received point: its quality, its place in the station's value
    // list (solicited and unsolicited data only) and its trace.
    void changeObject(uint16_t station, dnp::DnpObject* object) override;
    void registerName(uint16_t station, int index, int point_type, const char* name, int value) override;
    void logMessage(const char* text) override;
    void logWarning(const char* text) override;
    void logError(const char* text) override;
    void beginTrace(uint16_t station, int point_type) override;
    void endTrace() override;
    int64_t getTime() override;
    // ms since start (a getTime value), at least 1; 0 beyond twice the
    // response time-out.
    int64_t getElapsed(int64_t start) override;

    // ---- dnp::TransmitInterface ----
    // Queues the frame on the engine.
    void transmit(const uint8_t* frame, int length) override;

private:
    struct t_timer {
        int64_t start = 0;   // monotonic ns
        int64_t period = 0;  // ns
        uint8_t active = 0;
    };

    qvtm_dnp3_master* engine_;
    std::unique_ptr<dnp::Master> master_;
    dnp::MasterConfig master_config_;
    std::vector<dnp::StationConfig> station_configs_;
    dnp::DataLinkConfig link_config_;
    int debug_level_;
    t_timer timers_[k_timers];
};

// One port session of a "DNP3master": made by the object's factory when the
// carrier opens the line, owned and deleted by the carrier; called only from
// the carrier thread. A new engine starts the master afresh (link
// initialisation, then an integrity poll of every station).
class qvtm_dnp3_master : public qv_buf_parser {
public:
    // The size of the engine's own areas while the port offers none.
    static constexpr int k_buffer_size = 512;

    explicit qvtm_dnp3_master(const qvtm_dnp3_master_cfg& cfg);
    ~qvtm_dnp3_master() override;
    qvtm_dnp3_master(const qvtm_dnp3_master&) = delete;
    qvtm_dnp3_master& operator=(const qvtm_dnp3_master&) = delete;

    uint8_t* in_buffer() override { return in_; }
    int in_free() override { return in_capacity_; }
    // One step: timers, received bytes, the silence check, then at most one
    // command or one transaction. 0 ends the session (nothing received for
    // the silence limit), else -1.
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_size_; }
    // The wait becomes the time the output takes on the line.
    void out_consumed() override;
    qv_log* log() override { return cfg_.log; }
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    // Character time 15000 / baud + 1 ms for a line with a speed.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_ms_; }

    // Builds and sends one command through the master.
    static void send_outputs(qvtm_dnp3_impl& bridge, uint16_t station, const qvtm_dnp3_command& command);
    // The value an analog output of that value type (0-3) carries: 16 or 32
    // bits toward zero (clamped to the 32-bit range, then the low 16 bits for
    // type 0), single or double precision; NaN gives 0 for every type.
    static double analog_output_value(int value_type, double value);
    // The CROB control code of a binary output command.
    static uint8_t crob_code(const tm_dnp3_out_pars& pars, double value);

    // Appends a frame to the output; what does not fit waits for the next
    // steps.
    void queue_frame(const uint8_t* frame, int length);

    const qvtm_dnp3_master_cfg& cfg() const { return cfg_; }
    std::vector<qvtm_dnp3_station>& stations() { return stations_; }
    qv_log_filter& filter() { return filter_; }
    // The station's value list, null for an unconfigured address.
    std::list<qvtm_dnp3_value>* values_of(uint16_t station);
    // For tests: the frames still waiting for room in the output.
    size_t frames_waiting() const { return waiting_.size(); }
    double char_time() const { return char_time_; }

private:
    // Moves waiting frames into the output while they fit.
    void fill_output();
    // The commands, time synchronisation and polling of an idle station.
    void serve_idle();

    qvtm_dnp3_master_cfg cfg_;
    std::vector<qvtm_dnp3_station> stations_;
    std::unique_ptr<qvtm_dnp3_impl> bridge_;
    int out_size_ = 0;
    uint8_t* in_ = nullptr;
    uint8_t* out_ = nullptr;
    int wait_ms_ = 100;
    double char_time_ = 20.0;
    qv_log_filter filter_;
    int64_t poll_period_ns_ = 0;
    int64_t last_start_ = 0;
    long long last_rx_ = 0;
    int64_t silence_ns_ = 0;
    std::map<uint16_t, std::list<qvtm_dnp3_value>> values_;
    std::map<uint16_t, std::list<qvtm_dnp3_command>> commands_;
    int in_capacity_ = k_buffer_size;
    int out_capacity_ = k_buffer_size;
    std::deque<std::vector<uint8_t>> waiting_;
    uint8_t own_in_[k_buffer_size];
    uint8_t own_out_[k_buffer_size];
};

}  // namespace qvCODE
