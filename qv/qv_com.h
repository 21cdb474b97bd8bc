// The serial transport: qv_com drives protocol engines on a tty. One worker
// thread per port opens the device as a raw line with the configured speed
// and framing, asks a factory for an engine and drives it; when the engine
// ends, the port is closed and opened again no sooner than 3 s later. The
// serial channels own one qv_com each.
#pragma once

#include <string>

#include "qv/qv_buf.h"
#include "qv/qv_thread.h"

struct termios;

namespace qvCODE {

// What a port copies at each start.
struct qv_com_settings {
    void* context = nullptr;  // passed to the factory's create
    qv_buf_parser_factory* factory = nullptr;
    // A device path, or a bare device name that gets "/dev/" in front.
    std::string port;
    int baud = 9600;
    int data_bits = 8;    // 5 to 8; anything else is 8
    int parity = 0;       // 0 none, 1 odd, 2 even, 3 mark, 4 space
    int stop_bits = 0;    // 0 one, 1 one and a half, 2 two
    bool rts = false;     // raise RTS after opening
    bool dtr = false;     // raise DTR after opening
    int dump_flags = 0;   // bit 0 hex, bit 1 text dump of the traffic
    int start_pause = 0;  // seconds
    qv_buff_lock* lock = nullptr;
    // Seconds the line must stay silent after an opening before the engine
    // is first called.
    int hush = 0;
};

// The device path of a configured port name: "/dev/" + name when the name has
// no folder part, else the name as it is.
std::string qv_ComDevicePath(const std::string& port);
// The standard rate code (B9600 ...) for 50 to 115200 baud, 0 for any other
// rate, which needs qv_com_speed_set.
unsigned qv_ComRateCode(int baud);
// Makes t a raw line with the framing of s: character size, parity (mark and
// space through CMSPAR), stop bits, receiver on, modem lines and every flow
// control off, no input or output processing, reads that return at once. The
// speed fields are left alone.
void qv_ComLineSettings(const qv_com_settings& s, termios* t);
// Sets a rate without a standard code through the kernel's termios2
// requests on the open tty. 0 done; 1 the settings could not be read, 2 not
// written (errno set in both cases).
int qv_com_speed_set(int fd, int baud);

class qv_com_line;

// One serial port. Owned by its channel, which stops it and lets the worker
// leave the thread group before destroying it. start, stop and reopen may be
// called from any thread; mutex_ guards the stopped flag, the reopen request
// and the run number, which the worker reads under it once per pass.
class qv_com {
public:
    explicit qv_com(qv_thread_registry* group);
    virtual ~qv_com();
    qv_com(const qv_com&) = delete;
    qv_com& operator=(const qv_com&) = delete;

    // When stopped: copies the settings and starts the worker in the thread
    // group (a worker of an earlier run that is still closing its port is
    // waited for). When running, or without a factory: nothing.
    void start(const qv_com_settings& settings);
    // The worker ends its engine, closes the port and leaves.
    void stop();
    // The worker ends its engine, closes the port and opens it again at
    // least 3 s after the close.
    void reopen();
    bool is_stopped();

private:
    friend class qv_com_line;
    static void* worker_body(void* arg);
    // True when run was stopped or superseded by a later start; with_reopen:
    // also when a reopen was asked.
    bool run_ends(unsigned run, bool with_reopen);
    // Clears the reopen request; false when run ends.
    bool take_reopen(unsigned run);

    qv_thread_registry* group_;
    tm_rmutex mutex_;
    unsigned char stopped_ = 1;
    unsigned char reopen_ = 0;
    unsigned run_ = 0;
    int workers_ = 0;  // workers started and not yet left
};

}  // namespace qvCODE
