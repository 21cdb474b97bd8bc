// The main/reserve protocol on the pair link: the engines tm_reserve_main
// (the main's end) and tm_reserve_res (the reserve's end) that the pair owner
// tm_reserve_server makes for each connection, their common base tm_reserve,
// and the value record of "sData". The main checks the program version,
// sends conf.xml, tells the reserve to stop working and then streams its
// clock and every change of its signals and object states; the reserve
// answers each message, installs a changed configuration by restarting,
// takes the main's clock and mirrors its values.
#pragma once

#include <cstdint>
#include <list>
#include <string>

#include "core/tm_news.h"
#include "muParser/tm_muds.h"
#include "qv/qv_buf.h"
#include "qv/qv_reader.h"
#include "qv/qv_str_map.h"

class tm_queue;
class tm_reserve_server;

// One message, both directions: a header of "key=value\r\n" lines, the first
// "cmd=<command>", the last "sz=<body bytes>", closed by an empty line, then
// exactly sz bytes of body:
//   cmd=sVer\r\n ver=<version>\r\n sz=0\r\n \r\n
// The whole header, with its empty line, fits the 1024-byte input.
//
// Value record of the "sData" body, integers little-endian, L + 21 bytes:
//   +0       L           identifier length, 1 to 255
//   +1       identifier  L bytes, no terminator
//   +1+L     whole       int32: the value truncated toward zero
//   +5+L     fraction    int32: the rest at the precision p, times 10^p
//   +9+L     flags       uint32: the low 16 quality bits, the high half 0
//   +13+L    time        int64: ms since the epoch
struct tm_reserve_value {
    std::string id;
    int32_t whole = 0;
    int32_t fraction = 0;
    uint32_t flags = 0;
    int64_t time = 0;
};

// Appends the record of value under id at precision (decimal places, taken
// as 0 to 9). False, with nothing appended, for an empty id or one longer
// than 255 bytes. saturated is set when the integer part had no int32 (it
// saturates; NaN gives 0).
bool tm_reserve_put_value(std::string& out, const std::string& id, const muDS& value, int precision,
                          bool& saturated);
// Reads one record: true with rec filled and the reader past it; false when
// the reader does not hold a whole record (nothing passed).
bool tm_reserve_get_value(qvCODE::qv_reader& in, tm_reserve_value& rec);
// whole + fraction / 10^precision (precision taken as 0 to 9).
double tm_reserve_value_of(const tm_reserve_value& rec, int precision);

// The engine of one pair-link connection. Made by the pair owner for the TCP
// carrier, which owns it and alone calls it, on the connection's thread; the
// calls into the pair owner take its locks, the core's signals, object
// states and clock settings are touched under the core's locks. A peer's
// malformed message, an unknown command and a file error are logged (ERR)
// and end the connection; nothing a peer sends is thrown to the carrier.
class tm_reserve : public qvCODE::qv_buf_parser_dyn, public tm_nsub {
public:
    static constexpr int input_size = 1024;

    ~tm_reserve() override;

    uint8_t* in_buffer() override { return in_ + kept_; }
    int in_free() override { return input_size - kept_; }
    // The pending send step, the answer time-out on a tick, then the bytes
    // received: -1 goes on, 0 ends the connection.
    int process(int n) override;
    qvCODE::qv_log* log() override;
    std::string name() override { return name_; }
    // 1 on the main, 0 on the reserve.
    virtual int is_main() { return 1; }

    // Replaces the setter of the system clock (for tests; a process must
    // not move the machine's clock from a test). Returns the one before.
    typedef bool (*clock_setter)(long long ms);
    static clock_setter set_clock_setter(clock_setter setter);

    // The "sData" body of news, in order: signals under their names, object
    // states under their ids, each at its precision (an object state at its
    // status signal's). An id that does not fit the record is left out, and
    // an integer part that saturates is sent so; each warned once per
    // identifier through the owner (null: no warning).
    static std::string data_body(const std::list<tm_news_rec>& news, tm_reserve_server* owner);
    // The same of batches, read in place.
    static std::string data_body(const tm_news_batches& news, tm_reserve_server* owner);
    // One record into body, as data_body writes it.
    static void put_news(std::string& body, const tm_news_rec& n, tm_reserve_server* owner);

protected:
    // Send steps; on the reserve send_data and send_stop are never taken.
    enum t_step {
        step_none,
        step_send_ok,
        step_send_data,
        step_send_version,
        step_send_conf,
        step_send_stop,
        step_send_list_ts,
        step_send_list_ti,
        step_request_list_ts,
        step_request_list_ti,
        step_send_ts,
        step_send_ti,
        step_send_archive,
    };

    tm_reserve(tm_queue* core, tm_reserve_server* owner, const char* name, int first_step);

    tm_queue* core_;
    tm_reserve_server* owner_;

private:
    enum t_receive { recv_header, recv_file, recv_values, recv_list };
    enum t_after_file { after_conf, after_ts, after_other };
    // A wait for an answer or for more of a body.
    struct t_wait {
        bool on = false;
        long long stamp = 0;
        long long limit_ms = 0;
    };
    // An archive file that the peer asked for.
    struct t_wanted {
        std::string name;
        bool ti = false;
    };

    int step(int n);
    void send_step(int s);
    // Part B: the bytes at in_ up to avail_; keeps what is left at in_.
    int receive();
    // One parsed header: -1 stops this call's reading, 1 goes on, 0 ends.
    int dispatch(const std::string& cmd);
    int take_file_bytes(size_t& pos);
    int take_values(size_t& pos);
    int file_done();
    void apply(const tm_reserve_value& rec);
    void correct_clock(long long main_ms);

    // Builds the header (and body) of one message into a fresh output.
    void send(const std::string& cmd, const std::string& keys = std::string(),
              const std::string& body = std::string());
    // The file at path as a message cmd with "fn" = name; the file errors
    // throw.
    void send_file(const std::string& cmd, const std::string& path, const std::string& name);
    // A copy of one archive file (ti: of the measurement archive) made
    // through the archive, sent as cmd and deleted.
    void send_archive_copy(const std::string& cmd, const std::string& path, bool ti);
    // The paths of the status (ti: measurement) archive's files.
    std::list<std::string> archive_files(bool ti);
    // Awaits "sOK" (then next becomes the pending step), or with any_message
    // the peer's next message; 10 s + 1 ms per byte just sent + extra_ms.
    void await(int next, int extra_ms, bool any_message = false);
    // The reserve takes no step of the main's stream.
    int own_step(int s);
    // The number in the header's key: digits only, at most max; else throws.
    long long header_number(const char* key, long long max) const;

    std::string name_;
    int rstate_ = recv_header;
    int pending_;
    int after_file_ = after_conf;
    int remembered_ = step_none;
    bool wait_any_ = false;
    t_wait answer_;
    t_wait data_;
    int sent_bytes_ = 0;
    qvCODE::qv_str_map header_;
    // Bytes kept at in_ from the previous call, and bytes there now.
    int kept_ = 0;
    int avail_ = 0;
    // Body bytes of the current message still to come.
    long long left_ = 0;
    std::string temp_path_;
    bool list_ti_ = false;
    std::list<t_wanted> wanted_;
    tm_news_batches news_;
    long long last_data_ns_ = 0;
    long long last_correction_ms_ = 0;
    bool subscribed_ = false;
    // The main starts working once its "sStop" went out.
    bool start_work_ = false;
};

// The main's end: starts with the version, then the configuration and the
// stop, then streams "sData". The peer link is 2 from its first call (a
// connection still in its TLS handshake is no reserve yet) until it goes;
// a second reserve ends there.
class tm_reserve_main : public tm_reserve {
public:
    tm_reserve_main(tm_queue* core, tm_reserve_server* owner);
    ~tm_reserve_main() override;
    int process(int n) override;

private:
    bool linked_ = false;
};

// The reserve's end: answers what the main sends; when it goes, the reserve
// waits for the main again.
class tm_reserve_res : public tm_reserve {
public:
    tm_reserve_res(tm_queue* core, tm_reserve_server* owner);
    ~tm_reserve_res() override;
    int is_main() override { return 0; }
};
