// ICP DAS I-87K remote I/O modules over DCON under a port: the status module
// tm_mod_ts_87k ("IMod87kTS"), the command module tm_mod_tu_87k
// ("IMod87kTU") and the measurement module tm_mod_ti_87k ("IMod87kTI"), each
// a module kind of modbus/tm_mod_slot.h with its DCON engine tm_mod_87k, and
// the protocol name "dcon". The command texts are in modbus/tm_dcon_cmds.h.
//
// One turn of the port's container is one poll cycle of a module: several
// request/answer exchanges, then the port goes on to its next device. At
// every line opening the module runs its start-up sequence first:
//   "$AAM" (name), "~AA3000" (host watchdog off); measurement modules then
//   read their configuration with "$AA2" and, with input type codes
//   ("itpm"), write it back with "%AANNTTCCFF" and "$AA7CiRrr" per channel.
// Status cycle: "@AA" -> ">" inputs [CS]. Measurement cycle: "#AA" ->
// ">" +01.250-00.500... [CS]. Command cycle: "~**" (host OK, no answer),
// "~AA0" status (and "~AA1" after a watchdog time-out), "~AA2" watchdog
// setting (and "~AA31TT" to enable it), "~AA4P"/"~AA4S" power-on and safe
// values (and "@AA"+value, "~AA5P", "~AA5S" to set them), "@AA"+outputs when
// they differ from the outputs read back, "@AA" to read them back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "modbus/tm_dcon_cmds.h"
#include "modbus/tm_mod_slot.h"
#include "qv/qv_buf.h"

// The DCON engine of one module: its port's engine factory and the engine of
// every carrier run (create returns the engine itself, which the port never
// deletes). Part of its module, which owns it; checked on the loading thread,
// then called only by the port's carrier thread: no lock.
class tm_mod_87k : public qvCODE::qv_buf_parser_factory, public qvCODE::qv_buf_parser {
public:
    // Direct driving by a module set: sends request and writes the answer
    // (ending in CR) into answer, at most capacity bytes; its length.
    typedef int (tm_mod_87k::*exchange_fn)(const char* request, uint8_t* answer, int capacity);

    // phase: where the current step left the exchange.
    enum { phase_done = 0, phase_failed = 1, phase_answer = 2, phase_no_answer = 3 };
    // state: where the engine is in its run.
    enum { state_cycle = 0, state_cycle_start = 1, state_startup = 2, state_start = 3 };
    // The step of a read answer, shared by status and command modules.
    static constexpr int step_read = 50;

    explicit tm_mod_87k(tm_mod_slot* owner);
    ~tm_mod_87k() override;
    tm_mod_87k(const tm_mod_87k&) = delete;
    tm_mod_87k& operator=(const tm_mod_87k&) = delete;

    // "iout", "icrc" and "iWDT" (0 reads 5) of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem);
    // The checks of pass 1 after the module kind's, on the module: "iWDT"
    // 5-25 s, "iout" 1-5000 ms, "icrc" 0-1, the direct parent a port, which
    // gets the engine as an active protocol that cannot listen and buffers
    // of at least 128 bytes in and 21 out; the module's log filter gets the
    // port's log; then the table (owned from now) is built.
    void check(t_dcon_cmds* table);

    // The factory: the engine itself, never null.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The log of the module's filter (the port's), null without one.
    qvCODE::qv_log* log() override;
    // "87k".
    std::string name() override;

    uint8_t* in_buffer() override { return answer + got; }
    int in_free() override { return capacity - got; }
    uint8_t* out_buffer() override { return reinterpret_cast<uint8_t*>(const_cast<char*>(request)); }
    // The length of the request to send, 0 when none.
    int out_size() override;
    void out_consumed() override { request = nullptr; }
    // -1 while an answer is awaited or a request is to be sent; -2 when the
    // cycle ended, or the turn passes with an answer still awaited; 0 when
    // the cycle failed and the module is off line.
    int process(int n) override;
    // Keeps the port's input buffer (answers are parsed in it); requests
    // come from the command table. The next process starts the module anew.
    bool set_buffers(uint8_t* in, int in_size, uint8_t* out, int out_size) override;
    // The character time at the line's speed, also for the module.
    void set_speed(int baud) override;
    // wait_once for the wait after the request just sent, else "iout".
    int wait_ms() override;
    bool owned() override { return false; }
    // The module is off line at once.
    void on_close() override;

    // ---- for the steps of the module kinds ----

    // The request to send next, awaiting its answer / without an answer.
    void send(const char* text);
    void send_only(const char* text);
    // send, and the answer comes to next_step.
    void send(const char* text, int next_step);
    // After a good step send(text, next_step); else the cycle fails.
    void send_if(bool good, const char* text, int next_step);
    // The answer as received, without its CR; "" when none.
    const char* text() const { return reinterpret_cast<const char*>(answer); }
    // Whether the answer equals expected byte for byte.
    bool matches(const char* expected) const;
    // Good when the answer is the positive one; the negative one writes
    // message, any other answer that came "неожиданный ответ".
    bool check_reply(const char* message);
    // The checksum of a value answer (">" + digits data characters + [CS]):
    // good without the checksum option; the checksum after the data, or for
    // answers of 2 to 51 characters their last two characters as the
    // checksum of the rest; it is cut off. Else "crc error".
    bool value_answer_ok();
    // The checksum of any other answer: the two characters before the CR;
    // cut off when good; "clen crc error" when not; an answer below three
    // bytes is bad without a message.
    bool other_answer_ok();
    // The read of status and command modules: sends the read (step_read);
    // at step_read takes a good value answer into word (phase 0), else
    // fails the cycle (phase 1). True when word was read.
    bool read_step(uint32_t& word);
    // The start-up step: name, host watchdog off, then the kind's steps.
    void startup_step();
    // One ERR, WAR or MES line of the module through its filter.
    void error(const char* text) { say(1, text); }
    void warning(const char* text) { say(2, text); }
    // Whether the module's filter writes DCON lines now.
    bool log_on() const;

    // Direct driving (see exchange_hook): the start-up sequence; one poll
    // cycle, ended with poll_ok or poll_failed. command: phase 3 steps are
    // exchanged as well.
    void run_startup();
    void run_poll(bool command);

    // Not set in this system: no module set drives a DCON module.
    exchange_fn exchange_hook;
    tm_mod_slot* owner;
    // Created at check; owned.
    std::unique_ptr<t_dcon_cmds> cmds;
    // The request to send next (in cmds), null after sending.
    const char* request;
    // The port's input buffer, capacity bytes.
    uint8_t* answer;
    int capacity;
    // Bytes of the current answer received so far.
    int got;
    // The complete answer's length with its CR; 0 when none.
    int answer_len;
    // The wait after the request sent last, once; 0: "iout".
    int wait_once;
    // ms of one character at the line's speed, 0 before set_speed.
    int char_time;
    // "iout": ms to wait for an answer.
    int16_t iout;
    // "icrc": requests and answers carry checksums.
    int16_t icrc;
    // "iWDT", s at load and in tenths of a second after the check.
    unsigned char iwdt;
    // 2: the module is under a port (always); 1: a slot of a module set.
    unsigned char mode;
    int step;
    int phase;
    int state;

private:
    void say(int level, const char* text);
    // The module number line of every start-up and cycle.
    void say_module();
    // The poll step: the kind's, then the cycle's account.
    void poll_step();
    // One exchange through exchange_hook (none: no answer).
    void exchange();
    int result() const;

    int iout_attr_;
    int icrc_attr_;
    int iwdt_attr_;
    // The module line, built only while the log is on.
    std::string line_;
    // The answer when the port gave no buffer.
    uint8_t none_[1];
};

// A DCON status module: the module's word of inputs ("@AA"), in which a set
// bit is an active input. Owned by the configuration tree; run by its port's
// carrier thread (see tm_mod_slot).
class tm_mod_ts_87k : public tm_mod_ts {
public:
    explicit tm_mod_ts_87k(tm_ref* parent);

    // tm_mod_ts::load, then the engine's attributes.
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_mod_ts::check; pass 1: the engine's check with the status table.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "IMod87kTS"; }

    // Ends the start-up: nothing more to ask.
    void startup_next() override;
    // The read.
    void poll_next() override;
    void run_startup() override;
    void run_poll() override;
    // The module's word as read becomes the kind's input word.
    void detect_changes() override;
    // tm_mod_ts::reset_state; no input is active until the first read.
    void reset_state() override;

    tm_mod_87k engine;
    // The inputs as the module reported them.
    uint32_t word;
};

// A DCON command module. Owned by the configuration tree; run by its port's
// carrier thread.
class tm_mod_tu_87k : public tm_mod_tu {
public:
    explicit tm_mod_tu_87k(tm_ref* parent);

    // tm_mod_tu::load, the engine's attributes, then "onumst".
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_mod_tu::check; pass 1: the engine's check with the command table,
    // then "onumst" -32..32.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "IMod87kTU"; }

    void startup_next() override;
    // One step of the command cycle (see the top of this file).
    void poll_next() override;
    void run_startup() override;
    void run_poll() override;
    // tm_mod_tu::begin_cycle; then, with outputs whose kept state is also
    // the power-on and safe value and no timer running, a changed value of
    // those outputs becomes the power value to keep in the module.
    void begin_cycle() override;
    // The wait after the host-OK broadcast: as long as it takes on the line.
    void set_char_time(int ms) override;

    tm_mod_87k engine;
    // ms: char time x the length of the broadcast.
    int wait_host_ok;
    // The power-on and safe value last prepared.
    uint32_t last_power_value;
    // "onumst": the read-back word is shifted right by this many bits (left
    // when negative).
    signed char onumst;

private:
    // The power-on or safe value differs: the outputs go to the value and
    // the module keeps them as both.
    void clear_value();
    // The outputs are written when they differ from what the module has,
    // then read back.
    void write_or_read();
    void read_back();

    t_dcon_cmds_tu* cmds_;
    int onumst_attr_;
};

// A DCON measurement module: ten channels of decimal values ("#AA"). Owned
// by the configuration tree; run by its port's carrier thread.
class tm_mod_ti_87k : public tm_mod_ti {
public:
    explicit tm_mod_ti_87k(tm_ref* parent);

    // tm_mod_ti::load, then the engine's attributes.
    void load(qvCODE::qv_xml_elem* elem) override;
    // tm_mod_ti::check; pass 1: the engine's check with the measurement
    // table.
    void check(int pass, tm_queue* core) override;
    std::string tag() const override { return "IMod87kTI"; }

    // The configuration: read, and with input type codes written back.
    void startup_next() override;
    // The read of every channel.
    void poll_next() override;
    void run_startup() override;
    void run_poll() override;

    tm_mod_87k engine;

private:
    // The next channel with a type code of its own gets it; the start-up
    // ends after the tenth.
    void next_channel_type();
    bool any_register_type() const;
    // The decimal numbers after '>' into values, at most ten.
    void take_values(const char* from);
};
