#include "qv/qv_com.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_ptr.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

namespace qvCODE {

// What one start hands its worker: the settings copied at the start.
struct qv_com_run {
    qv_com* owner;
    unsigned id;
    qv_com_settings s;
};

namespace {

enum { L_ERR = 0, L_WAR = 1, L_MES = 2 };

const long long kReopenNs = 3000000000LL;  // closed at least this long between openings
const int kStepMs = 100;
const int kWriteSlackMs = 1000;  // beyond the frame's transmit time

int char_size(int data_bits) {
    return data_bits >= 5 && data_bits <= 7 ? data_bits : 8;
}

bool parity_on(int parity) {
    return parity >= 1 && parity <= 4;
}

// Time the line needs for count characters of this framing, ms, rounded up.
long long transmit_ms(const qv_com_settings& s, int count) {
    const int bits = 1 + char_size(s.data_bits) + (parity_on(s.parity) ? 1 : 0) + (s.stop_bits == 0 ? 1 : 2);
    const long long baud = std::max(s.baud, 50);
    return (static_cast<long long>(count) * bits * 1000 + baud - 1) / baud;
}

}  // namespace

std::string qv_ComDevicePath(const std::string& port) {
    return port.find('/') == std::string::npos ? "/dev/" + port : port;
}

unsigned qv_ComRateCode(int baud) {
    static const struct {
        int baud;
        speed_t code;
    } rates[] = {{50, B50},       {75, B75},        {110, B110},   {134, B134},     {150, B150},
                 {200, B200},     {300, B300},      {600, B600},   {1200, B1200},   {1800, B1800},
                 {2400, B2400},   {4800, B4800},    {9600, B9600}, {19200, B19200}, {38400, B38400},
                 {57600, B57600}, {115200, B115200}};
    for (const auto& r : rates)
        if (r.baud == baud) return r.code;
    return 0;
}

void qv_ComLineSettings(const qv_com_settings& s, termios* t) {
    static const tcflag_t sizes[] = {CS5, CS6, CS7, CS8};
    t->c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t->c_cflag |= sizes[char_size(s.data_bits) - 5] | CREAD | CLOCAL;
    switch (s.parity) {
        case 1:
            t->c_cflag |= PARENB | PARODD;
            break;
        case 2:
            t->c_cflag |= PARENB;
            break;
        // CMSPAR makes the parity bit fixed: PARODD selects mark, else space.
        case 3:
            t->c_cflag |= PARENB | PARODD | CMSPAR;
            break;
        case 4:
            t->c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (s.stop_bits != 0) t->c_cflag |= CSTOPB;
    t->c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC |
                                         IXON | IXOFF | IXANY | INPCK);
    if (parity_on(s.parity)) t->c_iflag |= INPCK;
    t->c_oflag &= ~static_cast<tcflag_t>(OPOST);
    // No line discipline processing at all: protocol bytes pass as they are.
    t->c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE | ECHONL | ISIG | IEXTEN);
    for (int c : {VINTR, VQUIT, VERASE, VKILL, VEOF, VEOL, VEOL2}) t->c_cc[c] = 0;
    t->c_cc[VMIN] = 0;
    t->c_cc[VTIME] = 1;
}

// The worker of one run: opens the port, makes engines and drives them. Lives
// in the worker's thread and is used only there.
class qv_com_line final : private i_carrier_line {
public:
    qv_com_line(qv_com* owner, unsigned run, const qv_com_settings& s)
        : owner_(owner),
          run_(run),
          s_(s),
          path_(qv_ComDevicePath(s.port)),
          line_text_(qv_SerialParamsText(s.baud, s.data_bits, s.parity, s.stop_bits)) {
        n_ = s_.factory->name();
        if (s_.lock) n_ += s_.lock->lock_text();
    }
    ~qv_com_line() {
        if (fd_ >= 0) ::close(fd_);
    }
    qv_com_line(const qv_com_line&) = delete;
    qv_com_line& operator=(const qv_com_line&) = delete;

    std::string thread_name() const { return n_ + ":" + qv_PathPart(s_.port.c_str(), 12); }
    void work();

private:
    // False after a failure was written; the port may be left open, and the
    // opening loop closes it first.
    bool open_port();
    void close_port();
    // The line loop of one engine.
    void drive(qv_buf_parser* engine);
    // The line's part of each pass (i_carrier_line).
    int wait_input(int ms) override;
    int read_input(uint8_t* dst, int room) override;
    // False while the line settles after the opening.
    bool admit(int n) override;
    // Dumps and writes the whole output; false ends the engine.
    bool send_output(const uint8_t* data, int size) override;
    bool locked() { return s_.lock && s_.lock->is_locked() != 0; }
    // level 0 error, 1 warning, 2 message; once: only when it differs from
    // the last text this worker wrote.
    void say(int level, const std::string& text, bool once, bool prefix = true);
    // An error written once with the text of errno (or of error when given);
    // errno is read before anything else can touch it.
    void fail(const char* text, const char* more = "", int error = -1) {
        const int e = error >= 0 ? error : qv_Errno();
        say(L_ERR, std::string(text) + more + qv_StrError(e), true);
    }
    // Sleeps ms in steps, ending early when the run ends.
    void pause(int ms);

    qv_com* owner_;
    unsigned run_;
    qv_com_settings s_;
    std::string n_;  // factory name and lock text
    std::string path_;
    std::string line_text_;
    qv_log* log_ = nullptr;
    qv_log_filter filter_;
    std::string last_;
    int fd_ = -1;
    bool closed_once_ = false;
    long long closed_at_ = 0;  // monotonic ns of the last close or failed open
    int settle_passes_ = 0;    // silent passes the engine waits for after an opening
    int settle_ = 0;           // of them still to come
};

void qv_com_line::say(int level, const std::string& text, bool once, bool prefix) {
    if (!log_ || (!qv_AssignIfDiffers(last_, text) && once)) return;
    if (!prefix) {
        log_->level_text(level, text);
        return;
    }
    log_->level_text(
        level, std::to_string(qv_GetTid()) + ": " + n_ + " (" + path_ + " " + line_text_ + ") : " + text);
}

void qv_com_line::pause(int ms) {
    for (int i = 0; i < ms / kStepMs && !owner_->run_ends(run_, false); ++i) qv_SleepMs(kStepMs);
}

void qv_com_line::work() {
    // A worker of an earlier run may still be closing the port.
    for (;;) {
        {
            tm_rlock l(&owner_->mutex_);
            if (owner_->stopped_ || owner_->run_ != run_) return;
            if (owner_->workers_ <= 1) break;
        }
        qv_SleepMs(kStepMs);
    }
    if (s_.start_pause > 0) {
        log_ = s_.factory->log();
        say(L_MES, "start-pause " + std::to_string(s_.start_pause) + " sec", false);
        qv_WaitFlag(&owner_->mutex_, &owner_->stopped_, s_.start_pause, kStepMs);
        if (owner_->run_ends(run_, false)) return;
    }
    for (;;) {
        log_ = s_.factory->log();
        filter_.set(s_.dump_flags != 0 ? log_ : nullptr, ~0u, 0);
        filter_.set_kind(~0u);
        if (!owner_->take_reopen(run_)) {
            if (fd_ >= 0) close_port();
            return;
        }
        if (locked()) {
            say(L_MES, "blocked 1", true);
            qv_SleepMs(kStepMs);
            continue;
        }
        if (fd_ >= 0) {
            qv_SleepMs(kStepMs);
            close_port();
        }
        if (closed_once_ && qv_MonotonicNs() - closed_at_ <= kReopenNs) {
            qv_SleepMs(kStepMs);
            continue;
        }
        if (!open_port()) continue;
        say(L_MES, " --- START ---", true);
        while (!owner_->run_ends(run_, true)) {
            if (locked()) {
                say(L_MES, "blocked 2", false);
                break;
            }
            qv_buf_parser* engine = s_.factory->create(s_.context, path_);
            if (engine) {
                drive(engine);
                break;
            }
            say(L_ERR, "failure to create a new buffer parser", true);
            pause(1000);
        }
    }
}

bool qv_com_line::open_port() {
    fd_ = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        fail("error open()");
        // Retried like a closed port: not before 3 s.
        closed_once_ = true;
        closed_at_ = qv_MonotonicNs();
        return false;
    }
    if (tcflush(fd_, TCIOFLUSH) != 0) {
        fail("error tcflush()");
        return false;
    }
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
        fail("error tcgetattr()");
        return false;
    }
    const unsigned code = qv_ComRateCode(s_.baud);
    if (code != 0) {
        if (cfsetispeed(&t, code) != 0) {
            fail("error cfsetispeed()");
            return false;
        }
        if (cfsetospeed(&t, code) != 0) {
            fail("error cfsetospeed()");
            return false;
        }
    }
    qv_ComLineSettings(s_, &t);
    if (tcsetattr(fd_, TCSANOW, &t) != 0) {
        fail("error tcsetattr() - ");
        return false;
    }
    if (code == 0) {
        const int r = qv_com_speed_set(fd_, s_.baud);
        if (r != 0) {
            fail("error qv_com_speed_set - ", r == 1 ? "GET" : "SET");
            return false;
        }
    }
    if (s_.dtr) {
        int bits = TIOCM_DTR;
        if (ioctl(fd_, TIOCMBIS, &bits) != 0) fail("error set DTR - ");
    }
    if (s_.rts) {
        int bits = TIOCM_RTS;
        if (ioctl(fd_, TIOCMBIS, &bits) != 0) fail("error set RTS - ");
    }
    return true;
}

void qv_com_line::close_port() {
    closed_once_ = true;
    closed_at_ = qv_MonotonicNs();
    if (::close(fd_) != 0)
        fail("error close()");
    else
        say(L_WAR, "close", true);
    fd_ = -1;
}

void qv_com_line::drive(qv_buf_parser* engine) {
    qv_ptr<qv_buf_parser> e(engine, engine->owned());
    settle_passes_ = s_.hush > 0 ? s_.hush * 10 : 0;
    settle_ = settle_passes_;
    qv_carrier_rule rule(qv_carrier_rule::serial);
    while (!owner_->run_ends(run_, true)) {
        if (locked()) {
            say(L_MES, "blocked 3", false);
            break;
        }
        if (qv_CarrierPass(*e, *this, rule) == qv_pass::ended) break;
    }
    e->on_close();
    say(L_MES, "--- STOP ---", true);
}

int qv_com_line::wait_input(int ms) {
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0) {
        if (errno == EINTR) return k_again;
        fail("error read select() - ");
        return k_end;
    }
    if (r == 0) return 0;
    if (p.revents & POLLNVAL) {
        fail("error read select() - ", "", EBADF);
        return k_end;
    }
    return 1;
}

int qv_com_line::read_input(uint8_t* dst, int room) {
    const ssize_t got = ::read(fd_, dst, static_cast<size_t>(room));
    if (got == 0) {
        say(L_MES, "end file", true);
        return k_end;
    }
    if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return 0;
        fail("error read() - ");
        return k_end;
    }
    const int n = static_cast<int>(got);
    if (filter_.is_on()) filter_.dump(s_.dump_flags, 1, dst, n);
    return n;
}

bool qv_com_line::admit(int n) {
    if (settle_ == 0) return true;
    // Whatever a device left on the line before the opening is noise: the
    // engine starts only after the line has been silent long enough.
    if (n > 0) {
        say(L_WAR, "data in the receive buffer after start", false, false);
        qv_SleepMs(500);
        settle_ = settle_passes_;
        return false;
    }
    if (--settle_ > 0) {
        qv_SleepMs(kStepMs);
        return false;
    }
    return true;
}

bool qv_com_line::send_output(const uint8_t* data, int size) {
    if (filter_.is_on()) filter_.dump(s_.dump_flags, 0, data, size);
    const long long deadline = qv_MonotonicNs() + (transmit_ms(s_, size) + kWriteSlackMs) * 1000000LL;
    while (size > 0) {
        const ssize_t k = ::write(fd_, data, static_cast<size_t>(size));
        if (k > 0) {
            data += k;
            size -= static_cast<int>(k);
            continue;
        }
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            fail("error write() - ");
            return false;
        }
        // The driver's output buffer is full: wait for it to drain, in steps
        // so that a stop or a reopen is seen meanwhile.
        const long long left = deadline - qv_MonotonicNs();
        if (left <= 0) {
            say(L_ERR, "response write error", true);
            return false;
        }
        if (owner_->run_ends(run_, true)) return false;
        pollfd p{fd_, POLLOUT, 0};
        const int step = static_cast<int>(std::min<long long>(kStepMs, (left + 999999) / 1000000));
        if (::poll(&p, 1, step) < 0 && errno != EINTR) {
            fail("error write() - ");
            return false;
        }
    }
    return true;
}

// ---- qv_com ----

qv_com::qv_com(qv_thread_registry* group) : group_(group) {}

qv_com::~qv_com() = default;

void qv_com::start(const qv_com_settings& settings) {
    if (!settings.factory) return;
    std::unique_ptr<qv_com_run> run(new qv_com_run{this, 0, settings});
    {
        tm_rlock l(&mutex_);
        if (!stopped_) return;
        stopped_ = 0;
        reopen_ = 0;
        run->id = ++run_;
        ++workers_;
    }
    const unsigned id = run->id;
    qv_com_run* handed = run.release();
    if (qv_ThreadStart(group_, worker_body, handed) == 0) return;
    delete handed;
    tm_rlock l(&mutex_);
    --workers_;
    if (run_ == id) stopped_ = 1;
}

void* qv_com::worker_body(void* arg) {
    qv_com* owner;
    qv_thread_registry* group;
    {
        std::unique_ptr<qv_com_run> run(static_cast<qv_com_run*>(arg));
        owner = run->owner;
        group = owner->group_;
        qv_com_line line(owner, run->id, run->s);
        qv_ThreadBegin(group, line.thread_name().c_str());
        line.work();
    }
    {
        tm_rlock l(&owner->mutex_);
        --owner->workers_;
    }
    qv_ThreadEnd(group);
}

void qv_com::stop() {
    tm_rlock l(&mutex_);
    stopped_ = 1;
}

void qv_com::reopen() {
    tm_rlock l(&mutex_);
    reopen_ = 1;
}

bool qv_com::is_stopped() {
    tm_rlock l(&mutex_);
    return stopped_ != 0;
}

bool qv_com::run_ends(unsigned run, bool with_reopen) {
    tm_rlock l(&mutex_);
    return stopped_ != 0 || run != run_ || (with_reopen && reopen_ != 0);
}

bool qv_com::take_reopen(unsigned run) {
    tm_rlock l(&mutex_);
    if (stopped_ != 0 || run != run_) return false;
    reopen_ = 0;
    return true;
}

}  // namespace qvCODE
