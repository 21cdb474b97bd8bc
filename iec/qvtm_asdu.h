// The IEC 60870-5 application layer, shared by the IEC 104 engine (APCI) and
// the FT1.2 engine of IEC 101 and 103: qvtm_ASDU decodes every received ASDU
// in place, builds the next ASDU to send, and keeps the application state of
// one connection. It knows no transport: a link engine hands it the indices
// of a received ASDU in its input area and asks it for the next ASDU at its
// header offset. Values go to the input (qvtm_iec_in), served data comes from
// the output (qvtm_iec_out).
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "iec/qvtm_asdu_par.h"
#include "iec/qvtm_iec.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_ptr.h"
#include "qv/qv_reader.h"

namespace qvCODE {

// One connection's application layer. Made by a link engine for its
// connection and owned with it; called only from the carrier thread of that
// connection; holds no lock (the input and output lock inside their calls).
//
// ASDU layout, after the link's header:
//   +0  type identification
//   +1  SQ (bit 7) | number of objects (bits 0-6)
//   +2  cause (bits 0-5), P/N 0x40, test 0x80 [+ originator when cause_len 2]
//   ..  common address, 1 or 2 bytes little-endian
//   ..  objects: address (addr_len bytes, only the first with SQ = 1),
//       element, time tag
// Time tag CP56Time2a:
//   +0..1 ms of the minute (little-endian)  +2 minute (bits 0-5)
//   +3 hour (bits 0-4)  +4 day (bits 0-4)  +5 month (bits 0-3)
//   +6 year - 2000 (bits 0-6); CP24 is the first 3 bytes, CP32 the first 4.
class qvtm_ASDU : public qv_buf_parser {
public:
    static constexpr int k_in_size = 300;  // "_CON"
    static constexpr int k_out_size = 265;

    struct t_iec103;
    struct t_fault;
    struct t_dislist;

    // header: where the ASDU begins in a frame (6 for IEC 104, 5 + link
    // address length for FT1.2). trace_mode: the categories of the traffic
    // filter (the link's selection). Copies the block and runs INIT.
    qvtm_ASDU(int header, const qvtm_ASDU_par& par, uint32_t trace_mode = 0);
    ~qvtm_ASDU() override;
    qvtm_ASDU(const qvtm_ASDU&) = delete;
    qvtm_ASDU& operator=(const qvtm_ASDU&) = delete;

    uint8_t* in_buffer() override { return in_ + in_count_; }
    int in_free() override { return k_in_size - in_count_; }
    int process(int n) override;
    uint8_t* out_buffer() override { return out_; }
    int out_size() override { return out_len_; }
    void out_consumed() override {}
    qv_log* log() override { return par_.log; }
    // The transmission delay of a clock synchronisation at this speed.
    void set_speed(int baud) override;
    int wait_ms() override { return wait_; }
    // A link reset of the FT1.2 engine; nothing here.
    virtual void asdu_hook() {}

    // Resets the engine to its configured state.
    void init();

    // ---- link-engine contract ----
    // One received ASDU: in_[pos] is its type identification, in_[last] its
    // last byte. Throws qv_exception when last lies beyond the input area.
    void receive_asdu(int pos, int last) { (this->*receive_)(pos, last); }
    // Writes the next ASDU at the header offset; its end offset, 0 when
    // there is nothing to send. sent, confirmed: the link's counters.
    int build_asdu(uint16_t sent, uint16_t confirmed) { return (this->*build_)(sent, confirmed); }
    // Either pending-output record holds an address entry.
    bool output_pending() const { return !answers_.empty() || !spont_.empty(); }
    bool eoi_pending() const { return eoi_pending_ != 0; }
    void set_eoi_pending(bool on) { eoi_pending_ = on ? 1 : 0; }
    // Rejected ASDUs (wrong count, too short, unknown type) since construction.
    int rejected() const { return rejected_; }
    const std::string& client() const { return par_.client; }
    qvtm_iec_out* output() const { return par_.output; }
    qvtm_iec_in* input() const { return par_.input; }
    // The running clock correction of the FT1.2 link, ms.
    long long clock_correction_ms() const { return clock_fix_ms_; }
    // The working parameter block (tests and diagnostics).
    const qvtm_ASDU_par& params() const { return par_; }

    // ---- encoders: each writes one ASDU at the header offset and returns
    // its end offset (0: nothing written) ----
    // The first group of the record's first address entry.
    int send_data(t_iec_out_data& data);
    int send_command(const t_iec_command& command);
    int send_end_of_init(uint16_t ca, uint8_t coi);
    int send_interrogation(uint16_t ca, uint16_t cause, uint8_t qoi);
    int send_counter_interrogation(uint16_t ca, uint16_t cause, uint8_t qcc);
    // The date ms coded with zone (the zone correction of that direction).
    int send_clock(uint16_t ca, uint16_t cause, long long ms, long long zone_ms);
    int send_parameter(uint16_t ca, const qvtm_ASDU_par::in_par& par);

    // ---- the coding of values and time tags ----
    // A date as the peer's parts: local-date(ms + Z), Z = libc timezone in
    // ms + zone_ms. Fills all 7 bytes.
    static t_iec_time encode_time(long long ms, long long zone_ms);
    // A received tag of len 7 (CP56), 3 (CP24) or 4 (CP32) as a date; the
    // short ones are completed around the reception time recv.
    static long long decode_time(const uint8_t* tag, int len, long long zone_ms, long long recv);
    // The value as the protocol carries it, for comparisons: sent by kind,
    // received (kinds 1 to 6, 3 as 1).
    static double shape_out(int kind, double v);
    static double shape_in(int kind, double v);
    // The element of a sent monitor value at p; its size.
    static int encode_element(uint8_t* p, int kind, const muDS& v);
    // The qualifier of a sent command (with its S/E bit).
    static uint8_t command_qualifier(const t_iec_command& c);
    // The cause name of the 101/104 profile (bits 0-5).
    static std::string cause_name_101(int cause);
    // The cause name of the IEC 60870-5-103 profile (the whole octet).
    static std::string cause_name_103(int cause);
    // The device's identification of the IEC 60870-5-103 profile, as it
    // names files: the text of its ASDU 5 with only letters, digits, "-",
    // "_" and "." kept, "_" and the software bytes in hex; empty before one
    // arrived and in the other profile.
    std::string identification() const;
    // The device's text of an ASDU 5 in that form.
    static std::string identification_text(const uint8_t* chars8, const uint8_t* software4);
    // The disturbance log of the IEC 60870-5-103 profile; null when none.
    qv_log* dis_log() const;
    // The libc zone (seconds west of UTC) in ms.
    static long long libc_zone_ms();

protected:
    // Received bytes of a link engine and the length it sends.
    uint16_t in_count_ = 0;
    uint8_t out_[k_out_size] = {};
    uint8_t in_[k_in_size + 1] = {};
    int out_len_ = 0;
    int wait_ = 1;

    // The connection's traffic filter; the link engine sets the category of
    // each line and begins it, the ASDU adds its decoding.
    qv_log_filter trace_;
    // Writes the pending trace line when tracing and not empty, then
    // empties it.
    void trace_flush();
    // A warning (tracing or not, whenever any selection is on).
    void warn(const std::string& text);
    // True once after the build handler made a clock synchronisation
    // command, whose time the FT1.2 engine stamps when the frame leaves.
    bool take_clock_mark();
    // Writes the current time plus the clock correction into the 7-octet
    // tag of that command and adds its difference to the time built in to
    // the correction; the difference in ms (0: the tag is left as it is).
    long long restamp_clock(uint8_t* tag);
    // Replaces the file at path with text, synchronised to disk; false (errno
    // set) when any of it failed. The disturbance files are written so.
    virtual bool save_file(const std::string& path, const std::string& text);

private:
    typedef void (qvtm_ASDU::*receive_fn)(int pos, int last);
    typedef int (qvtm_ASDU::*build_fn)(uint16_t sent, uint16_t confirmed);
    typedef std::string (*cause_fn)(int cause);

    void receive_101(int pos, int last);
    int build_101(uint16_t sent, uint16_t confirmed);
    void receive_103(int pos, int last);
    int build_103(uint16_t sent, uint16_t confirmed);

    // ---- the IEC 60870-5-103 profile (qvtm_asdu_103.cpp) ----
    // The constructor's part: the state and the disturbance log.
    void open_103();
    // INIT's part.
    void init_103();
    // The due job of the next received address; 0: none. reset: the link
    // was reset (INIT ran), so nothing more may be sent in this call.
    int build_103_jobs(bool& reset);
    // A WAR line of why, then the link reset of asdu_hook.
    void reset_link_103(const char* why);
    int send_103_clock(uint16_t ca, long long ms);
    int send_103_interrogation(uint16_t ca, uint8_t scn);
    int send_103_command(const t_iec_command& c);
    // FUN and INF of the current object; false (counted) when the ASDU ends.
    bool read_fun_inf(qv_reader& r);
    // The time of a CP32 tag, or the reception time when in_itm asks (its
    // bit for the 101 kind), as the object's time; the trace text after it.
    long long time_103(const uint8_t* tag, int kind101, std::string* trace);
    // ASDU 1, 2 and 4: an element and a CP32 tag per object.
    void decode_103_tagged(qv_reader& r);
    void decode_103_measurands(qv_reader& r);
    void decode_103_identification(qv_reader& r);
    void decode_103_clock(qv_reader& r);
    void decode_103_gi_end(qv_reader& r);

    // ---- the disturbance transfer of the 103 profile (qvtm_asdu_dis.cpp) ----
    // The order or acknowledgement due for the list of the address; 0:
    // none.
    int build_103_dis(uint16_t ca);
    // The list of recorded disturbances asked for once, when the records
    // are configured.
    int build_103_list_request(uint16_t ca);
    // ASDU 24 or 25.
    int send_103_order(uint8_t type, uint16_t ca, uint8_t fun, uint8_t too, uint16_t fan, uint8_t acc);
    // The list of the current address whose current fault has the FAN;
    // null (traced, the pending order cleared for another FAN) otherwise.
    t_dislist* find_list(uint16_t fan);
    // The current fault leaves the list; the next one is selected.
    void end_fault(t_dislist& list);
    // Deletes the list of the address; the mirroring ends with the last
    // list, and the list is asked for again when that one was fetched
    // (done).
    void drop_list(uint16_t ca, bool done);
    void stop_mirror();
    void on_dis_list(qv_reader& r);
    void on_dis_ready(qv_reader& r);
    void on_dis_channel(qv_reader& r);
    void on_dis_tags_ready(qv_reader& r);
    void on_dis_tags(qv_reader& r);
    void on_dis_values(qv_reader& r);
    void on_dis_end(qv_reader& r);
    // A recorded fault to fetch, unless its files are stored already.
    void queue_fault(t_dislist& list, uint16_t fan, long long time);
    // The COMTRADE pair of the current fault; true once both files are in
    // place, false (none of them left) otherwise.
    bool write_comtrade(t_dislist& list);

    // ---- decoding ----
    // A reader over in_[pos..last], the reception time and the trace state
    // taken; throws qv_exception when last lies beyond the input area.
    qv_reader asdu_reader(int pos, int last);
    // The data unit identifier; false (traced, counted) when the ASDU is
    // shorter than it.
    bool read_header(qv_reader& r);
    bool read_addr(qv_reader& r, int& addr);
    // The object count check: true when the header's number matches the bytes.
    bool count_ok(const qv_reader& r, int element, int tag_len);
    void reject_short();
    void decode_values(qv_reader& r, int kind, int tag_len);
    void decode_143(qv_reader& r);
    // The decoded values to the input, then cleared.
    void deliver(int kind);
    // Reception time instead of tags for this kind at the current address.
    bool use_reception_time(int kind) const;
    void decode_command(qv_reader& r);
    void decode_end_of_init(qv_reader& r);
    void decode_interrogation(qv_reader& r);
    void decode_counter_interrogation(qv_reader& r);
    void decode_clock(qv_reader& r);
    void decode_parameter(qv_reader& r);

    // ---- encoding ----
    void put_header(uint8_t type, uint8_t count, uint8_t sq, uint16_t cause, uint16_t ca);
    void put_addr(int addr);
    void put_bytes(const void* p, int n);
    // One object at address 0 whose element is the qualifier byte.
    int send_qualified(uint8_t type, uint16_t cause, uint16_t ca, uint8_t qualifier);
    // Header trace text of the current ASDU.
    void trace_header();
    // Time part of an object's trace: the tag's time, or "]" without pattern.
    void trace_time(const char* pattern, long long t, long long zone_ms);
    void trace_command(const t_iec_command& c, bool tagged, long long t, long long zone_ms);

    // ---- procedures: what a decoded ASDU starts, and what is sent next ----
    void on_header();
    // t: the command time (the earlier of its tag and the reception time).
    void on_command(const t_iec_command& c, long long t);
    // Queues an answer that repeats the received command with the cause.
    void answer_command(const t_iec_command& c, uint16_t cause, uint8_t select);
    void on_end_of_init();
    void on_interrogation();
    void on_counter_interrogation(uint8_t qcc);
    // t: the decoded time of a clock synchronisation.
    void on_clock(long long t);
    // One due job of the controlling station at the next received address; 0: none.
    int build_controlling();
    // The answer step of the controlled station; 0: nothing sent.
    int build_answers();
    qvtm_ASDU_par::in_asdu* in_entry(uint16_t ca);
    // The alignment rule of periodic jobs: the reference time of a job with
    // period ns and alignment (0 free running, 1 aligned and due at once, 2
    // aligned); a job is due when now - ref > period.
    static long long align_ref(long long period, int alignment);
    // After a run: ref + period on a fixed grid (alignment not 0), else now.
    static void advance_ref(long long& ref, long long period, int alignment);

    receive_fn receive_;
    build_fn build_;
    cause_fn cause_name_;
    qvtm_ASDU_par par_;  // working block
    qvtm_ASDU_par cfg_;  // configured block

    bool tracing_ = false;
    int rejected_ = 0;

    static constexpr long long k_quiet_ns = 10000000000LL;    // interrogation quiet time
    static constexpr long long k_confirm_ns = 60000000000LL;  // select lifetime

    // The current ASDU, shared by decoding and encoding.
    int header_;
    int pos_ = 0;
    uint8_t sq_ = 0;
    uint8_t n_ = 0;
    uint8_t type_ = 0;
    uint16_t cause_ = 0;
    uint16_t ca_ = 0;
    long long recv_ = 0;  // reception time, ms
    uint8_t coi_ = 0;
    uint8_t qoi_ = 0;

    // Limits from INIT.
    int room_ = 10;
    uint8_t max_objects_[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    uint16_t broadcast_ = 255;
    int tag_len_ = 7;  // of sent monitor data
    long long zone_in_ms_ = 0;
    long long zone_out_ms_ = 0;

    std::list<t_iec_value> values_;
    t_iec_out_data answers_;  // interrogation and cyclic answers
    t_iec_out_data spont_;    // spontaneous data
    std::list<t_iec_command> send_queue_;
    struct t_awaiting {
        t_iec_command c;
        long long sent = 0;
    };
    std::list<t_awaiting> awaiting_;
    long long poll_last_ = 0;
    long long poll_period_ = 2000000000LL;
    uint8_t eoi_pending_ = 0;
    uint8_t after_init_ = 0;
    uint16_t in_cursor_ = 0;  // the last received address visited
    bool in_cursor_set_ = false;
    uint16_t out_cursor_ = 0;  // the answer step's cursor
    bool out_cursor_set_ = false;
    uint16_t eoi_cursor_ = 0;
    bool eoi_cursor_set_ = false;
    int delay_ms_ = 0;            // transmission delay of a clock synchronisation
    long long clock_rx_ = 0;      // the time of the last received clock command
    long long clock_fix_ms_ = 0;  // clock correction of the FT1.2 link
    uint8_t clock_sent_ = 0;
    long long clock_built_ms_ = 0;  // the time in the clock command last built
    uint8_t clock_set_ = 0;         // the last received clock command set the clock

    std::unique_ptr<t_iec103> iec103_;
    long long i103_wait_ns_ = 30000000000LL;
    long long i103_activity_ = 0;
    uint8_t fun_ = 0;  // of the current object
    uint8_t inf_ = 0;
};

// A recorded disturbance of a device, while it is fetched.
struct qvtm_ASDU::t_fault {
    uint16_t fan = 0;
    long long fault_time = 0;  // ms
    // One .dat line per sample under construction: number, offset, values.
    std::vector<std::string> rows;
    // Tag position -> (FUN << 8 | INF) -> '0' or '1'.
    std::map<uint16_t, std::map<uint16_t, char>> tags;
    std::string cfg_path;
    uint8_t error = 0;  // its file name is not one of the folder's
};

// The disturbance transfer of one device (common address).
struct qvtm_ASDU::t_dislist {
    int values_received = 0;      // for the current channel
    int channels_received = 0;    // announced so far
    std::string analog_cfg;       // their .cfg lines
    std::list<t_fault> faults;    // to fetch; the first is the current one
    long long last_activity = 0;  // ns
    uint16_t noe = 0;             // values per channel
    uint16_t interval = 0;        // between values, us
    uint8_t fun = 0;
    // The order to send next: 1 selection of the fault, 2 its data, 8 a
    // channel, 16 the tags, 64 to 69 an acknowledgement; 0 none.
    uint8_t state = 0;
    uint8_t phase = 0;     // the last order: 8 a channel, 16 the tags run
    uint8_t end_seen = 0;  // an end of transmission waits for its acknowledgement
    uint8_t current_acc = 0;
    uint8_t noc = 0;
    uint8_t error = 0;  // the record is not to be stored
    uint8_t done = 0;   // the fault ends with the acknowledgement
};

// The state of the IEC 60870-5-103 profile, owned by its engine and used on
// the engine's thread; only line() runs elsewhere, on whatever thread writes
// the link log while the disturbance log mirrors it (each log locks itself).
struct qvtm_ASDU::t_iec103 : public i_log_view {
    qv_ptr_map<std::map<uint16_t, t_dislist*>> lists;  // by common address
    bool mirroring = false;                            // the link log is mirrored into dis_log
    std::string log_path;                              // the link log's
    std::unique_ptr<qv_log> dis_log;                   // "_dis" beside it; null when not wanted
    std::string identification;                        // see qvtm_ASDU::identification
    long long clock_sync = 0;                          // ns, the last clock synchronisation sent
    uint8_t clock_settled = 0;
    uint8_t scn = 128;  // bits 0-6 the last scan number; bit 7: no interrogation runs
    uint8_t list_requested = 0;

    void line(const std::string& text) override {
        if (dis_log) dis_log->write_raw(text);
    }
    void closed() override {}
};

}  // namespace qvCODE
