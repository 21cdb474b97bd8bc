/*
 * Runs TCP connections for protocol engines, as a listening server or as a client that dials a
 * list of addresses. A start copies the settings into a run object, and the run's loop obtains
 * sockets, asks the factory for an engine and hands both to a canal, which moves bytes, through
 * TLS if set, until the link ends. Stop and reconnect are flags under the transport's mutex; loops
 * and canals poll them together with the run number, so a replaced run ends by itself. A
 * connection ended by a stop can be parked in a process-wide hold, from which a later run with the
 * same key takes it.
 */
#include "qv/qv_tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "qv/qv_sys.h"
#include "qv/qv_time.h"

namespace qvCODE {

// One run of a transport, from a start to the end of its loop: the settings
// copied at the start and what the loop writes. Shared by the loop and the
// connections it made, which may outlive it; only the loop's thread uses the
// message fields.
struct qv_tcp_run {
    qv_tcp* owner = nullptr;
    // Number given by start(). Once it differs from the owner's run_, a newer start has replaced
    // this run and its loop and canals must end.
    unsigned id = 0;
    qv_tcp_settings s;
    std::string n;  // the factory's name and the lock's text
    qv_log* log = nullptr;
    std::string shown;  // the address in the prefix
    std::string last;   // last text the loop wrote

    // A run without a lock object counts as unlocked.
    bool locked() const { return s.lock && s.lock->is_locked() != 0; }
    // level 0 error, 1 warning, 2 message; once: only when it differs from
    // the last text the loop wrote.
    void say(int level, const std::string& text, bool once, bool prefix = true);
};

namespace {

// Telecontrol frames are small and a peer may hold its acknowledgements back:
// with Nagle on, each frame would wait for the previous one's ACK.
void set_nodelay(int fd) {
    int on = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// The levels that say() and message() pass on to the log.
enum { L_ERR = 0, L_WAR = 1, L_MES = 2 };

// Largest number of bytes given to one send or SSL_write call.
const int kPiece = 4096;
// The wait for room in the socket before one piece, not for a whole output.
const int kSendWaitMs = 10000;
// Steps of 100 ms that a connect may take: 301 * 100 ms is about 30 seconds.
const int kConnectSteps = 301;

// poll on one descriptor; a signal restarts the wait with the time left.
// The poll result: 0 time-out, -1 error (errno set).
int poll_one(int fd, short events, int timeout_ms) {
    // The end is fixed once on the monotonic clock, so repeated signals cannot stretch the wait
    // and a change of the wall clock does not affect it.
    const long long deadline = qv_MonotonicNs() + static_cast<long long>(timeout_ms) * 1000000LL;
    for (;;) {
        pollfd p{fd, events, 0};
        const int r = ::poll(&p, 1, timeout_ms);
        if (r >= 0 || errno != EINTR) return r;
        const long long left = deadline - qv_MonotonicNs();
        if (left <= 0) return 0;
        // Rounded up to whole milliseconds: 2300000 ns left gives 3 ms. Rounding down would turn
        // the last fraction into a poll of 0 ms and end the wait early.
        timeout_ms = static_cast<int>((left + 999999) / 1000000);
    }
}

// Takes the variable by reference and sets it to -1, so a second call on the same variable does
// nothing. The canal's destructor counts on this after finish() has closed the socket.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Up to ten queued TLS library errors, one per line, then the queue is empty.
std::string tls_queue_text() {
    std::string text;
    for (int i = 0; i < 10; ++i) {
        const unsigned long e = ERR_get_error();
        if (e == 0) break;
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!text.empty()) text += "\n";
        text += buf;
    }
    // Drops whatever is left after ten entries. An old error still in the queue would make
    // SSL_get_error misjudge a later call on this thread.
    ERR_clear_error();
    return text;
}

std::string tls_failure(const char* function) {
    return std::string(function) + ": " + tls_queue_text();
}

const char* tls_error_name(int e) {
    switch (e) {
        case SSL_ERROR_NONE:
            return "SSL_ERROR_NONE";
        case SSL_ERROR_SSL:
            return "SSL_ERROR_SSL";
        case SSL_ERROR_WANT_READ:
            return "SSL_ERROR_WANT_READ";
        case SSL_ERROR_WANT_WRITE:
            return "SSL_ERROR_WANT_WRITE";
        case SSL_ERROR_SYSCALL:
            return "SSL_ERROR_SYSCALL";
        case SSL_ERROR_ZERO_RETURN:
            return "SSL_ERROR_ZERO_RETURN";
        default:
            return "SSL_ERROR";
    }
}

// The text of a TLS result: its name, the system error for a failed system
// call, then the queued library errors.
std::string tls_result_text(int e, int saved_errno) {
    std::string text = tls_error_name(e);
    if (e == SSL_ERROR_SYSCALL && saved_errno != 0) text += qv_StrError(saved_errno);
    const std::string queue = tls_queue_text();
    if (!queue.empty()) text += "\n" + queue;
    return text;
}

// On a non-blocking socket these two results are no failure: the library needs the socket to
// become readable or writable, and the same call must then be repeated.
bool wants_again(int e) {
    return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
}

// Blocks SIGPIPE in this thread while a TLS connection runs: the library
// writes to the socket without MSG_NOSIGNAL, and a peer that resets must end
// the connection, not the process. A SIGPIPE raised meanwhile is taken back
// before the old mask returns.
class sigpipe_block {
public:
    sigpipe_block() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        // True only if this object itself blocked the signal. If the caller had it blocked
        // already, the destructor leaves both the mask and a pending signal to the caller.
        blocked_ = pthread_sigmask(SIG_BLOCK, &set, &old_) == 0 && !sigismember(&old_, SIGPIPE);
    }
    ~sigpipe_block() {
        if (!blocked_) return;
        sigset_t pending;
        sigemptyset(&pending);
        // The pending signal must be consumed before the mask is restored; otherwise it would be
        // delivered at that moment, and its default action ends the process.
        if (sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            // A zero time-out makes sigtimedwait fetch what is pending and return at once, so the
            // destructor does not hang if the signal is gone by then.
            const timespec zero{0, 0};
            while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    sigpipe_block(const sigpipe_block&) = delete;
    sigpipe_block& operator=(const sigpipe_block&) = delete;

private:
    sigset_t old_;
    bool blocked_ = false;
};

// Items of a comma-separated list, trimmed, empty ones dropped.
std::vector<std::string> split_addresses(const std::string& list) {
    std::vector<std::string> out;
    size_t at = 0;
    // The bound includes list.size(), so the text after the last comma is handled as well. For "a,
    // ,b" the items start at 0, 2 and 4, the blank one is dropped, and at becomes 6, past the size
    // of 5, which ends the loop.
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(at, comma - at);
        const size_t b = item.find_first_not_of(" \t\r\n");
        const size_t e = item.find_last_not_of(" \t\r\n");
        if (b != std::string::npos) out.push_back(item.substr(b, e - b + 1));
        at = comma + 1;
    }
    return out;
}

}  // namespace

// The text is remembered even when once is false, so a repeat is judged against the line written
// last, whatever its kind. The comparison leaves out the prefix: the same failure at the next
// address of a client's list is not written again.
void qv_tcp_run::say(int level, const std::string& text, bool once, bool prefix) {
    if (!log || (!qv_AssignIfDiffers(last, text) && once)) return;
    if (!prefix) {
        log->level_text(level, text);
        return;
    }
    const char* kind = owner->is_client() ? " (tcp-client " : " (tcp-server ";
    log->level_text(level, std::to_string(qv_GetTid()) + ":" + n + kind + shown + ":" +
                               std::to_string(s.port) + ") : " + text);
}

void qv_TcpSettingsRelease(qv_tcp_settings* settings) {
    if (!settings) return;
    // Swapping with an empty temporary gives the string's memory back, which clear() need not do.
    std::string().swap(settings->address);
    std::string().swap(settings->cache_key);
}

// ---- qv_tcp_sock_hold ----

qv_tcp_sock_hold::qv_tcp_sock_hold() = default;

qv_tcp_sock_hold::~qv_tcp_sock_hold() {
    clear();
}

// Built at first use and shared by all transports of the process. Its destructor at exit closes
// the sockets that are still parked.
qv_tcp_sock_hold& qv_tcp_sock_hold::global() {
    static qv_tcp_sock_hold hold;
    return hold;
}

// The hold takes over the socket and the saved state. Several connections may be parked under one
// key, as a server can leave more than one behind.
void qv_tcp_sock_hold::put(const std::string& key, int sock, qv_buf_parser::t_work_info* info) {
    tm_rlock l(&mutex_);
    entries_.emplace(key, t_entry{sock, info});
}

// Removes one entry and passes ownership of its socket and state to the caller. Callers recognise
// an empty result by its negative socket; the server calls again until it gets one.
qv_tcp_sock_hold::t_entry qv_tcp_sock_hold::take(const std::string& key) {
    tm_rlock l(&mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return t_entry{};
    t_entry e = it->second;
    entries_.erase(it);
    return e;
}

void qv_tcp_sock_hold::clear() {
    std::multimap<std::string, t_entry> gone;
    {
        // The entries are moved out under the mutex and destroyed after it is released, so closing
        // sockets and deleting states does not hold up put() and take().
        tm_rlock l(&mutex_);
        gone.swap(entries_);
    }
    for (auto& e : gone) {
        if (e.second.sock >= 0) ::close(e.second.sock);
        delete e.second.info;
    }
}

size_t qv_tcp_sock_hold::size() {
    tm_rlock l(&mutex_);
    return entries_.size();
}

// ---- qv_tcp ----

qv_tcp::qv_tcp(qv_thread_registry* group) : group_(group) {}

qv_tcp::~qv_tcp() = default;

// Does nothing while a run is active. Otherwise it claims the transport under the mutex, fills the
// run and starts the loop; each early way out calls run_finished() so that a later start is
// possible.
void qv_tcp::start(const qv_tcp_settings& settings) {
    auto run = std::make_shared<qv_tcp_run>();
    {
        tm_rlock l(&mutex_);
        if (!stopped_) return;
        stopped_ = 0;
        reconnect_ = 0;
        // A fresh number separates this run from its predecessor. After a quick stop and start,
        // stopped_ is 0 again, yet the old loop still ends because its number, say 1, no longer
        // equals run_, now 2.
        run->id = ++run_;
    }
    run->owner = this;
    run->s = settings;
    if (run->s.factory) {
        run->n = run->s.factory->name();
        run->log = run->s.factory->log();
    }
    if (run->s.lock) run->n += run->s.lock->lock_text();
    // The key under which sockets are parked and found again. A later run gets them only if name,
    // lock text, address and port are all the same.
    run->s.cache_key = run->n + ":" + run->s.address + ":" + std::to_string(run->s.port);
    run->shown = run->s.address;
    if (!run->s.factory) {
        run_finished(run->id);
        return;
    }
    // Such a client works in the caller's thread: start() returns only when its single attempt,
    // including the connection it made, is over.
    if (is_client() && !run->s.own_thread) {
        qv_SetThreadName((run->n + ":" + std::to_string(run->s.port)).c_str());
        run_loop(run);
        return;
    }
    // The new thread receives its own shared reference through a heap copy, since a void pointer
    // cannot hold one. thread_body deletes the copy; if no thread was started, it is deleted here.
    auto* arg = new std::shared_ptr<qv_tcp_run>(run);
    if (qv_ThreadStart(group_, thread_body, arg) != 0) {
        delete arg;
        run_finished(run->id);
    }
}

// The inner block makes the thread drop its reference to the run before qv_ThreadEnd. The group is
// copied before the loop, so that last call touches neither the run nor its owner.
void* qv_tcp::thread_body(void* arg) {
    qv_thread_registry* group;
    {
        std::shared_ptr<qv_tcp_run> run = *static_cast<std::shared_ptr<qv_tcp_run>*>(arg);
        delete static_cast<std::shared_ptr<qv_tcp_run>*>(arg);
        group = run->owner->group_;
        qv_ThreadBegin(group, (run->n + ":" + std::to_string(run->s.port)).c_str());
        run->owner->run_loop(run);
    }
    qv_ThreadEnd(group);
}

// Only raises the flag and does not wait. Loops and canals see it at their next check, so
// connections may still be open when this returns.
void qv_tcp::stop() {
    tm_rlock l(&mutex_);
    stopped_ = 1;
}

// Asks for the present connections to be replaced. A client loop clears the flag before its next
// attempt, a server loop once open_ has fallen to zero.
void qv_tcp::reconnect() {
    tm_rlock l(&mutex_);
    reconnect_ = 1;
}

bool qv_tcp::is_stopped() {
    tm_rlock l(&mutex_);
    return stopped_ != 0;
}

int qv_tcp::open_connections() {
    tm_rlock l(&mutex_);
    return open_;
}

// True as well when a newer start has replaced the given run, even though stopped_ is 0 again by
// then.
bool qv_tcp::run_stopped(unsigned run) {
    tm_rlock l(&mutex_);
    return stopped_ != 0 || run != run_;
}

// The wider test, for waits and sends that a reconnect request must also break off.
bool qv_tcp::run_ends(unsigned run) {
    tm_rlock l(&mutex_);
    return stopped_ != 0 || run != run_ || reconnect_ != 0;
}

void qv_tcp::run_finished(unsigned run) {
    tm_rlock l(&mutex_);
    // A replaced run that ends late must not mark its successor as stopped, hence the comparison.
    if (run == run_) stopped_ = 1;
}

// Returns false if the run was stopped or replaced during the pause; the caller must then finish
// the run without opening anything. A pause of zero or less is skipped.
bool qv_tcp::start_pause(qv_tcp_run& run) {
    if (run.s.start_pause <= 0) return true;
    run.say(L_MES, "старт-пауза " + std::to_string(run.s.start_pause) + " сек", false);
    qv_WaitFlag(&mutex_, &stopped_, run.s.start_pause, 100);
    return !run_stopped(run.id);
}

// ---- qv_tcp_server ----

namespace {

// A listening socket, or -1 after the failure was written.
int open_listener(qv_tcp_run& run) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        run.say(L_ERR, "ошибка socket() - " + qv_StrError(errno), true);
        return -1;
    }
    int on = 1;
    // Lets the port be bound again while earlier connections on it are still in TIME_WAIT. The
    // server loop needs this because it closes and reopens the port after a lock or a reconnect.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        run.say(L_ERR, "ошибка setsockopt(SO_REUSEADDR) - " + qv_StrError(errno), true);
        close_fd(fd);
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(run.s.port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // An empty address keeps INADDR_ANY and listens on all interfaces. Other text must be a
    // numeric IPv4 address; host names are not looked up and are reported as EINVAL.
    if (!run.s.address.empty() && inet_pton(AF_INET, run.s.address.c_str(), &a.sin_addr) != 1) {
        run.say(L_ERR, "ошибка bind() - " + qv_StrError(EINVAL), true);
        close_fd(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        run.say(L_ERR, "ошибка bind() - " + qv_StrError(errno), true);
        close_fd(fd);
        return -1;
    }
    if (listen(fd, 5) != 0) {
        run.say(L_ERR, "ошибка listen() - " + qv_StrError(errno), true);
        close_fd(fd);
        return -1;
    }
    return fd;
}

// The factory's engine for a connected socket, with the saved state of a
// parked connection restored (the state is deleted either way). Null when
// there is none or it refused the state; the socket is closed then.
qv_buf_parser* engine_for(qv_tcp_run& run, int sock, const std::string& peer,
                          qv_buf_parser::t_work_info* info, bool once) {
    qv_buf_parser* engine = run.s.factory->create(run.s.context, peer);
    if (!engine) {
        ::close(sock);
        delete info;
        run.say(L_ERR, "отказ обработки соединения", once);
        return nullptr;
    }
    // The state is deleted right after the engine has read it, so the engine must not keep
    // pointers into it.
    if (info) {
        const bool ok = engine->restore_work_info(info);
        delete info;
        if (!ok) {
            ::close(sock);
            // An engine that is not owned belongs to someone else and is left alone.
            if (engine->owned()) delete engine;
            return nullptr;
        }
    }
    return engine;
}

void* canal_body(void* arg) {
    qv_thread_registry* group;
    {
        // The thread owns the canal from here on. The block ends its life, and with it its share
        // in open_, before qv_ThreadEnd; the group is fetched first because it is read through the
        // canal.
        qv_ptr<qv_tcp_canal> canal(static_cast<qv_tcp_canal*>(arg), true);
        group = canal->group();
        qv_ThreadBegin(group, canal->thread_name().c_str());
        canal->run();
    }
    qv_ThreadEnd(group);
}

}  // namespace

// First deals with the connections parked under its key, then listens until the run is stopped.
// Each accepted socket gets its own canal thread; this thread only accepts and watches the flags.
void qv_tcp_server::run_loop(const std::shared_ptr<qv_tcp_run>& rp) {
    qv_tcp_run& run = *rp;
    if (!start_pause(run)) {
        run_finished(run.id);
        return;
    }
    for (;;) {
        qv_tcp_sock_hold::t_entry e = qv_tcp_sock_hold::global().take(run.s.cache_key);
        if (e.sock < 0) break;
        // Mode 1 carries parked connections on with their saved state; any other mode closes them,
        // so that none stays in the hold under this key.
        if (run.s.cache_mode == 1) {
            run.say(L_MES, "соединение из кеша", false);
            serve(rp, e.sock, e.info);
        } else {
            ::close(e.sock);
            delete e.info;
            run.say(L_MES, "завершение соединения из кеша", false);
        }
    }
    while (!run_stopped(run.id)) {
        if (run.locked()) {
            run.say(L_MES, "заблокирован (server1)", true);
            {
                tm_rlock l(&mutex_);
                if (stopped_ || run.id != run_) break;
                // While locked the port is closed, so a reconnect request has nothing to reopen
                // and is dropped. The stop test shares the mutex with it, so a newer run's request
                // is not cleared by mistake.
                reconnect_ = 0;
            }
            qv_SleepMs(100);
            continue;
        }
        int ls = open_listener(run);
        if (ls >= 0) {
            run.say(L_MES, "--- СТАРТ ---------------------", true);
            for (;;) {
                // The short wait bounds how long a stop, a reconnect or a lock goes unnoticed when
                // nobody connects.
                const int r = poll_one(ls, POLLIN, 100);
                // Saved at once, since the checks below may change errno before the failure is
                // reported.
                const int poll_errno = errno;
                bool leave = run_ends(run.id);
                if (!leave && run.locked()) {
                    run.say(L_MES, "заблокирован (server2)", true);
                    leave = true;
                }
                // Tested before the poll result, so a client that is already waiting is not
                // accepted once the run has to leave.
                if (leave) {
                    run.say(L_MES, "--- СТОП ---------------------", true);
                    break;
                }
                if (r < 0) {
                    run.say(L_ERR, "ошибка accept select() - " + qv_StrError(poll_errno), true);
                    qv_SleepMs(100);
                    continue;
                }
                if (r == 0) continue;
                int s = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
                if (s < 0) {
                    run.say(L_ERR, "ошибка accept() - " + qv_StrError(errno), true);
                    continue;
                }
                int on = 1;
                if (setsockopt(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
                    run.say(L_ERR, "ошибка setsockopt(SO_KEEPALIVE) - " + qv_StrError(errno), true);
                    close_fd(s);
                    continue;
                }
                set_nodelay(s);
                // On Linux an accepted socket does not inherit the listener's flags, so
                // non-blocking mode is set here. The TLS handshake and sending rely on it to come
                // back and look at the stop flags.
                const int fl = fcntl(s, F_GETFL);
                if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0)
                    run.say(L_ERR, "ошибка O_NONBLOCK - " + qv_StrError(errno), true);
                serve(rp, s, nullptr);
            }
            shutdown(ls, SHUT_RDWR);
            close_fd(ls);
        }
        // After a reconnect request the port stays closed until every
        // connection of this transport has ended, then listening resumes.
        for (;;) {
            {
                // Test and reset happen under one lock. open_ belongs to the transport, so canals
                // left over from an earlier run are waited for too.
                tm_rlock l(&mutex_);
                if (stopped_ || run.id != run_ || !reconnect_) break;
                if (open_ == 0) {
                    reconnect_ = 0;
                    break;
                }
            }
            qv_SleepMs(100);
        }
        if (run_stopped(run.id)) break;
        // Spaces out the attempts: if the port cannot be opened, the loop comes back about twice a
        // second and not in a tight spin.
        qv_SleepMs(500);
    }
    run_finished(run.id);
}

void qv_tcp_server::serve(const std::shared_ptr<qv_tcp_run>& rp, int sock, qv_buf_parser::t_work_info* info) {
    qv_tcp_run& run = *rp;
    std::string address;
    int port = 0;
    qv_PeerAddress(sock, address, port);
    run.say(L_MES, "соединение " + address + ":" + std::to_string(port), false);
    qv_buf_parser* engine = engine_for(run, sock, address, info, false);
    if (!engine) return;
    // The constructor already counts the canal in open_, before its thread exists, so the wait
    // after a reconnect request cannot miss a connection that is just starting.
    auto* canal = new qv_tcp_canal(this, rp, sock, engine);
    if (qv_ThreadStart(group_, canal_body, canal) != 0) {
        // No thread took the canal over, so the socket is closed and the engine told of it here,
        // then the canal is deleted.
        canal->abandon();
        delete canal;
    }
}

// ---- qv_tcp_client ----

int qv_tcp_client::connect_to(qv_tcp_run& run, const std::string& address) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        run.say(L_ERR, "ошибка socket() - " + qv_StrError(errno), true);
        return -1;
    }
    int on = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
        run.say(L_ERR, "ошибка setsockopt(SO_KEEPALIVE) - " + qv_StrError(errno), true);
        close_fd(fd);
        return -1;
    }
    set_nodelay(fd);
    bool nonblocking = true;
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
        run.say(L_ERR, "ошибка O_NONBLOCK - " + qv_StrError(errno), true);
        nonblocking = false;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(run.s.port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) {
        run.say(L_ERR, "ошибка connect() - " + qv_StrError(EINVAL), true);
        close_fd(fd);
        return -1;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // A non-blocking connect normally reports EINPROGRESS and goes on in the background. If
        // the mode could not be set, connect has waited itself and any error is final.
        if (!(nonblocking && errno == EINPROGRESS)) {
            run.say(L_ERR, "ошибка connect() - " + qv_StrError(errno), true);
            close_fd(fd);
            return -1;
        }
        bool writable = false;
        for (int step = 0; step < kConnectSteps && !writable; ++step) {
            const int r = poll_one(fd, POLLOUT, 100);
            if (r < 0) run.say(L_ERR, "ошибка connect select() - " + qv_StrError(errno), true);
            // Checked after each step, so a stop or reconnect breaks off a pending connect within
            // about 100 ms and not after the full time.
            if (run_ends(run.id)) {
                close_fd(fd);
                return -1;
            }
            writable = r > 0;
        }
        if (!writable) {
            run.say(L_ERR, "connect select() - timeout expired", true, false);
            close_fd(fd);
            return -1;
        }
        // Poll also reports the socket ready when the connect has failed. SO_ERROR holds the real
        // outcome: 0 for a link, otherwise the reason.
        int so_error = 0;
        socklen_t len = sizeof so_error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0) {
            run.say(L_ERR, "connect getsockopt(): failed - " + qv_StrError(errno), true);
            close_fd(fd);
            return -1;
        }
        if (so_error != 0) {
            run.say(L_ERR,
                    "connect getsockopt(): не удалось соединиться с сервером - " + qv_StrError(so_error),
                    true);
            close_fd(fd);
            return -1;
        }
    }
    run.say(L_MES, "соединение создано", false);
    return fd;
}

// Tries the addresses in turn, one connection at a time, each served in this thread until it ends.
// With its own thread it goes on until stopped; without one it makes a single attempt, at the
// first address.
void qv_tcp_client::run_loop(const std::shared_ptr<qv_tcp_run>& rp) {
    qv_tcp_run& run = *rp;
    if (!start_pause(run)) {
        run_finished(run.id);
        return;
    }
    run.say(L_MES, "--- СТАРТ ---------------------", false);
    // One parked connection is taken before the first attempt and passed on by reference. It stays
    // here while a lock or a failing initializer prevents attempts, and is used or closed by the
    // first one that gets further.
    qv_tcp_sock_hold::t_entry cached = qv_tcp_sock_hold::global().take(run.s.cache_key);
    const std::vector<std::string> addresses = split_addresses(run.s.address);
    if (addresses.empty()) {
        run.say(L_ERR, "нет адреса", false);
    } else {
        // The index wraps round: two addresses are tried as 0, 1, 0, 1. attempt goes on counting,
        // so just the very first try skips the pause.
        for (size_t i = 0, attempt = 0;; i = (i + 1) % addresses.size(), ++attempt) {
            run.shown = addresses[i];
            if (run.s.own_thread && attempt > 0) qv_SleepMs(100);
            {
                tm_rlock l(&mutex_);
                if (stopped_ || run.id != run_) break;
                // The connection that a request was aimed at has ended by now. Left set, the flag
                // would break off the next connect too.
                reconnect_ = 0;
            }
            attempt_once(rp, addresses[i], cached);
            if (!run.s.own_thread) break;
        }
    }
    // Closes a parked connection that no attempt used, also when the address list is empty. After
    // use the entry is blank and nothing happens here.
    if (cached.sock >= 0) ::close(cached.sock);
    delete cached.info;
    run.say(L_MES, "--- СТОП ---------------------", false);
    run_finished(run.id);
}

// Returns when the connection is over or could not be made; the caller needs no result, as it
// simply goes on to its next round.
void qv_tcp_client::attempt_once(const std::shared_ptr<qv_tcp_run>& rp, const std::string& address,
                                 qv_tcp_sock_hold::t_entry& cached) {
    qv_tcp_run& run = *rp;
    if (run.locked()) {
        run.say(L_MES, "lock (client)", true);
        return;
    }
    if (run.s.initializer && !run.s.initializer->init(run.log)) return;
    int sock = -1;
    qv_buf_parser::t_work_info* info = nullptr;
    if (cached.sock >= 0) {
        if (run.s.cache_mode == 1) {
            run.say(L_MES, "соединение из кеша", false);
            sock = cached.sock;
            info = cached.info;
        } else {
            ::close(cached.sock);
            delete cached.info;
            run.say(L_MES, "завершение соединения из кеша", false);
            qv_SleepMs(50);
        }
        // Socket and state now belong to this attempt or are already gone. Without the reset
        // run_loop would close and delete them a second time.
        cached = qv_tcp_sock_hold::t_entry{};
    }
    if (sock < 0) sock = connect_to(run, address);
    if (sock < 0) return;
    qv_buf_parser* engine = engine_for(run, sock, run.s.address, info, true);
    if (!engine) return;
    // Lives on the stack: when run() returns, its destructor lowers open_ before the next attempt
    // begins.
    qv_tcp_canal canal(this, rp, sock, engine);
    canal.run();
}

// ---- qv_tcp_canal ----

std::string qv_tcp_canal::make_thread_name(const std::string& engine_name, const std::string& peer) {
    if (engine_name.size() >= 14) return engine_name;
    if (engine_name.size() + 1 + peer.size() <= 15) return engine_name + ":" + peer;
    const size_t keep = 14 - engine_name.size();
    return engine_name + "~" + (peer.size() > keep ? peer.substr(peer.size() - keep) : peer);
}

// Takes over the socket, and the engine if it says it is owned. The owner must outlive the canal,
// whose destructor still uses its mutex and counter.
qv_tcp_canal::qv_tcp_canal(qv_tcp* owner, std::shared_ptr<qv_tcp_run> run, int sock, qv_buf_parser* engine)
    : owner_(owner), run_(std::move(run)), sock_(sock), engine_(engine, engine->owned()) {
    {
        tm_rlock l(&owner_->mutex_);
        ++owner_->open_;
    }
    engine_name_ = engine_->name();
    log_ = engine_->log();
    qv_PeerAddress(sock_, peer_, peer_port_);
    thread_name_ = make_thread_name(engine_name_, peer_);
    filter_.set(log_, ~0u, 0);
    filter_.set_kind(~0u);
}

// After finish() the first two calls have nothing left to do. The count drops only after the
// socket is closed, so a server waiting for zero does not reopen its port too early. Members, the
// engine holder among them, are destroyed after that.
qv_tcp_canal::~qv_tcp_canal() {
    tls_free();
    close_fd(sock_);
    tm_rlock l(&owner_->mutex_);
    --owner_->open_;
}

qv_thread_registry* qv_tcp_canal::group() const {
    return owner_->group_;
}

// For a canal whose run() was not called: closes the socket and notifies the engine.
void qv_tcp_canal::abandon() {
    finish(t_end::closed);
}

bool qv_tcp_canal::locked() {
    return run_->locked();
}

// Works like the run's say(), but with the engine's log and a last text of its own, so the canal's
// thread does not touch the message fields of the loop.
void qv_tcp_canal::message(int level, const std::string& text, bool once, bool prefix) {
    if (!log_ || (!qv_AssignIfDiffers(last_, text) && once)) return;
    if (!prefix) {
        log_->level_text(level, text);
        return;
    }
    log_->level_text(level, std::to_string(qv_GetTid()) + ":" + engine_name_ + " (tcp-canal " + peer_ + ":" +
                                std::to_string(peer_port_) + ") : " + text);
}

void qv_tcp_canal::run() {
    if (!run_->s.tls) {
        finish(passes());
        return;
    }
    // Must outlive both the setup and finish(), since each of them can call into the TLS library.
    sigpipe_block block;
    const t_setup setup = tls_setup();
    finish(setup == t_setup::ok ? passes() : t_end::closed);
}

// Ends the connection once; the socket number serves as the mark, and a later call returns at
// once. The engine's on_close() comes last in both cases, after its state has been saved for
// parking.
void qv_tcp_canal::finish(t_end how) {
    if (sock_ < 0) return;
    // The TLS objects refer to the socket, so they go before it is closed.
    tls_free();
    if (how == t_end::park) {
        qv_tcp_sock_hold::global().put(run_->s.cache_key, sock_, engine_->save_work_info());
        // The hold owns the socket now; without this the destructor would close the parked
        // connection.
        sock_ = -1;
        message(L_MES, "соединение в кеш", false);
    } else {
        close_fd(sock_);
        message(L_MES, "завершение соединения", false);
    }
    engine_->on_close();
}

// Repeats carrier passes until the link ends and tells finish() whether to park or close. The lock
// is checked before each pass, the stop and reconnect flags after a pass that neither ended nor
// asked to be repeated.
qv_tcp_canal::t_end qv_tcp_canal::passes() {
    // Created outside the loop so that it lives through all passes of this connection.
    qv_carrier_rule rule(qv_carrier_rule::tcp);
    for (;;) {
        if (locked()) {
            message(L_MES, "заблокирован (canal)", false);
            return t_end::closed;
        }
        const qv_pass pass = qv_CarrierPass(*engine_, *this, rule);
        if (pass == qv_pass::ended) return t_end::closed;
        if (pass == qv_pass::again) continue;
        tm_rlock l(&owner_->mutex_);
        // Only a stop parks the connection: a reconnect asks for a new
        // link, and a TLS session cannot be taken over by a new one.
        if (owner_->stopped_ || run_->id != owner_->run_)
            return run_->s.cache_mode != 0 && !ssl_ ? t_end::park : t_end::closed;
        if (owner_->reconnect_) return t_end::closed;
    }
}

int qv_tcp_canal::wait_input(int ms) {
    // Bytes the TLS layer already decrypted never show on the socket.
    if (ssl_ && SSL_pending(ssl_) > 0) return 1;
    // A hang-up or socket error also counts as ready here; the read that follows then finds out
    // what happened.
    const int r = poll_one(sock_, POLLIN, ms);
    if (r < 0) {
        message(L_ERR, "ошибка recv select() - " + qv_StrError(errno), true);
        return k_end;
    }
    return r > 0 ? 1 : 0;
}

// Returns the number of bytes read, k_again when there is nothing to take yet, or k_end when the
// link is over. room must be above zero: recv with no room returns 0, which would pass for a close
// by the peer.
int qv_tcp_canal::read_input(uint8_t* dst, int room) {
    int n;
    if (ssl_) {
        // SSL_get_error also looks at this thread's error queue, so a leftover entry would turn a
        // plain "try again" into a failure.
        ERR_clear_error();
        const int got = SSL_read(ssl_, dst, room);
        if (got <= 0) {
            // Taken before any other call can overwrite it; the text for SSL_ERROR_SYSCALL needs
            // it.
            const int saved = errno;
            const int e = SSL_get_error(ssl_, got);
            if (wants_again(e)) return k_again;
            if (got == 0 || e == SSL_ERROR_ZERO_RETURN)
                message(L_ERR, "SSL_read: closed by a remote side " + tls_result_text(e, saved), true);
            else
                message(L_ERR, "SSL_read: " + tls_result_text(e, saved), true);
            return k_end;
        }
        n = got;
    } else {
        const ssize_t got = ::recv(sock_, dst, static_cast<size_t>(room), 0);
        if (got == 0) {
            message(L_MES, "завершено удаленной стороной", true);
            return k_end;
        }
        if (got < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return k_again;
            message(L_WAR, "завершено с ошибкой - " + qv_StrError(errno), true);
            return k_end;
        }
        n = static_cast<int>(got);
    }
    filter_.set_mode(~0u);
    // The third-from-last argument marks the direction: 1 for received bytes here, 0 for sent ones
    // in send_output().
    if (filter_.is_on()) filter_.dump(run_->s.dump_flags, 1, dst, n);
    return n;
}

// Sends everything or returns false, and then part of the data may already be on the wire. The
// dump is written before the first send, so it also shows bytes that did not get out.
bool qv_tcp_canal::send_output(const uint8_t* data, int size) {
    filter_.set_mode(~0u);
    if (filter_.is_on()) filter_.dump(run_->s.dump_flags, 0, data, size);
    const char* what = ssl_ ? "SSL_write: " : "send(): ";
    bool was_short = false;
    while (size > 0) {
        // An output of 10000 bytes goes out as 4096, 4096 and 1808, with a new wait for room
        // before each piece.
        const int piece = std::min(size, kPiece);
        const int r = poll_one(sock_, POLLOUT, kSendWaitMs);
        if (r < 0) {
            message(L_ERR, "select(): send " + qv_StrError(errno), true);
            return false;
        }
        if (r == 0) {
            message(L_ERR, "select(): send: end by timeout send", true);
            return false;
        }
        int sent;
        if (ssl_) {
            ERR_clear_error();
            sent = SSL_write(ssl_, data, piece);
            if (sent <= 0) {
                const int saved = errno;
                const int e = SSL_get_error(ssl_, sent);
                if (!wants_again(e)) {
                    message(L_ERR, std::string(what) + tls_result_text(e, saved), true);
                    return false;
                }
                // Nothing was accepted, so data and size stay as they are and the next round
                // repeats the same SSL_write, as the library demands after such a result.
                sent = 0;
            }
        } else {
            // MSG_NOSIGNAL: a peer that reset gives EPIPE here instead of
            // killing the process.
            const ssize_t s = ::send(sock_, data, static_cast<size_t>(piece), MSG_NOSIGNAL);
            if (s < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                    message(L_ERR, std::string(what) + qv_StrError(errno), true);
                    return false;
                }
                sent = 0;
            } else {
                sent = static_cast<int>(s);
            }
        }
        // The socket took only part: after 1500 of 4096 bytes the next piece starts at byte 1500.
        // The short sleep avoids spinning, and the check lets a stop or reconnect end a send that
        // makes slow progress.
        if (sent < piece) {
            message(L_WAR, std::string(what) + std::to_string(sent) + "!=" + std::to_string(piece), false);
            was_short = true;
            qv_SleepMs(1);
            if (owner_->run_ends(run_->id)) return false;
        } else if (was_short && !ssl_) {
            message(L_WAR, std::string(what) + std::to_string(sent) + "==" + std::to_string(piece), false);
        }
        data += sent;
        size -= sent;
    }
    return true;
}

// ---- TLS ----

void qv_tcp_canal::tls_free() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
}

// Builds the context and session from the settings, then does the handshake. On failure or stop it
// leaves both objects in place, and finish() frees them.
qv_tcp_canal::t_setup qv_tcp_canal::tls_setup() {
    const qv_tls_settings& t = *run_->s.tls;
    const bool client = owner_->is_client();
    ERR_clear_error();
    ctx_ = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
    if (!ctx_) {
        message(L_ERR, tls_failure("SSL_CTX_new"), false, false);
        return t_setup::failed;
    }
    message(L_MES, std::string("cafile: ") + (t.ca_file ? t.ca_file : ""), false, false);
    message(L_MES, std::string("capath: ") + (t.ca_path ? t.ca_path : ""), false, false);
    const bool has_ca = t.ca_file || t.ca_path;
    if (has_ca && SSL_CTX_load_verify_locations(ctx_, t.ca_file, t.ca_path) != 1) {
        message(L_ERR, tls_failure("SSL_CTX_load_verify_dir"), false, false);
        return t_setup::failed;
    }
    if (t.cert_file) {
        message(L_MES, std::string("certfile: ") + t.cert_file, false, false);
        if (SSL_CTX_use_certificate_chain_file(ctx_, t.cert_file) != 1) {
            message(L_ERR, tls_failure("SSL_CTX_use_certificate_chain_file"), false, false);
            return t_setup::failed;
        }
    }
    // Loaded after the certificate, so that OpenSSL can compare the two and a key that does not
    // belong to it fails here, not in the handshake.
    if (t.key_file) {
        message(L_MES, std::string("keyfile: ") + t.key_file, false, false);
        if (SSL_CTX_use_PrivateKey_file(ctx_, t.key_file, SSL_FILETYPE_PEM) != 1) {
            message(L_ERR, tls_failure("SSL_CTX_use_PrivateKey_file"), false, false);
            return t_setup::failed;
        }
    }
    if (client) {
        // With a configured CA the server's chain is checked even in permissive mode. Without one,
        // permissive turns the check off, and otherwise the system's default CA store is used.
        if (has_ca) {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        } else if (t.permissive) {
            message(L_WAR, "TLS: сертификат сервера не проверяется (permissive)", false, false);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
        } else {
            if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
                message(L_ERR, tls_failure("SSL_CTX_set_default_verify_paths"), false, false);
                return t_setup::failed;
            }
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        }
    } else if (has_ca) {
        if (t.permissive) {
            message(L_WAR, "TLS: клиент без сертификата допускается (permissive)", false, false);
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        } else {
            SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        }
    }
    // SSL_new copies the context's settings, so the certificates and verify mode have to be in
    // place before it.
    ssl_ = SSL_new(ctx_);
    if (!ssl_) {
        message(L_ERR, tls_failure("SSL_new"), false, false);
        return t_setup::failed;
    }
    // Partial writes let SSL_write report fewer bytes than asked, which send_output() handles. The
    // second mode permits a repeated write from a buffer at another address.
    SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (client) {
        if (t.permissive) {
            if (has_ca)
                message(L_WAR, "TLS: имя сервера в сертификате не проверяется (permissive)", false, false);
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), peer_.c_str()) != 1) {
            message(L_ERR, tls_failure("X509_VERIFY_PARAM_set1_ip_asc"), false, false);
            return t_setup::failed;
        }
    }
    message(L_MES, std::string("ver: ") + SSL_get_version(ssl_), false, false);
    std::string names;
    if (STACK_OF(SSL_CIPHER)* list = SSL_get_ciphers(ssl_)) {
        for (int i = 0; i < sk_SSL_CIPHER_num(list); ++i) {
            if (i) names += ":";
            names += SSL_CIPHER_get_name(sk_SSL_CIPHER_value(list, i));
        }
    }
    message(L_MES, "ciphers: " + names, false, false);
    if (SSL_set_fd(ssl_, sock_) != 1) {
        message(L_ERR, tls_failure("SSL_set_fd"), false, false);
        return t_setup::failed;
    }
    for (;;) {
        ERR_clear_error();
        const int r = client ? SSL_connect(ssl_) : SSL_accept(ssl_);
        if (r == 1) break;
        const int saved = errno;
        const int e = SSL_get_error(ssl_, r);
        if (wants_again(e)) {
            // Looked at between handshake steps, so a silent peer cannot keep the canal from
            // seeing a stop, a reconnect or a lock.
            if (owner_->run_ends(run_->id) || locked()) return t_setup::stopped;
            // The result is not needed: after a time-out or an error the next handshake call
            // reports the state itself. The 50 ms bound how late the flags are seen.
            poll_one(sock_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, 50);
            continue;
        }
        // Read after SSL_get_error, which needs the queue that this call empties.
        std::string text = std::string(client ? "SSL_connect: " : "SSL_accept : ") + tls_queue_text();
        // Gives the reason when the peer's certificate was refused, which the library's queued
        // text alone may state only in general terms.
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) text += std::string("\n") + X509_verify_cert_error_string(verify);
        if (e == SSL_ERROR_SYSCALL) text += "\n" + qv_StrError(saved);
        message(L_ERR, text, false, false);
        return t_setup::failed;
    }
    if (!client) {
        char shared[2048];
        const char* list = SSL_get_shared_ciphers(ssl_, shared, sizeof shared);
        message(L_MES, std::string("shared ciphers: ") + (list ? list : ""), false, false);
    }
    const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
    message(L_MES,
            std::string(client ? "CONNECTED" : "ACCEPTED") + ": current cipher: " +
                (c ? SSL_CIPHER_get_version(c) : "") + ": " + (c ? SSL_CIPHER_get_name(c) : ""),
            false, false);
    return t_setup::ok;
}

}  // namespace qvCODE
