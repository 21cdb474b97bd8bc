// The TCP transport, plain or inside TLS: a server (qv_tcp_server) listens and
// runs one connection thread per accepted socket, a client (qv_tcp_client)
// connects to one address of a list at a time. Each connection (qv_tcp_canal)
// drives one engine made by the transport's factory. The connection cache
// (qv_tcp_sock_hold) keeps connections open, with their engines' saved state,
// across a stop and a start of a transport with the same cache key. Channels
// and the main/reserve link configure and start these transports.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_ptr.h"
#include "qv/qv_thread.h"

struct ssl_st;
struct ssl_ctx_st;

namespace qvCODE {

// TLS files of a transport (null: not set); the strings belong to whoever
// configured the transport and must outlive its connections.
struct qv_tls_settings {
    const char* ca_file = nullptr;
    const char* ca_path = nullptr;
    const char* cert_file = nullptr;  // certificate chain, PEM
    const char* key_file = nullptr;   // private key, PEM
    // 0 (the default): a client verifies the server against the configured CA
    // or else the system's trust store and checks that the certificate names
    // the address it connected to; a server with a CA requires a client
    // certificate that verifies. Non-zero: a client without a CA accepts any
    // server certificate and no name is checked, and a server with a CA also
    // accepts clients without a certificate. Every connection that uses this
    // writes a warning.
    int permissive = 0;
};

// Called by a client before every connection attempt (the channels'
// pre-connection). From the client's thread.
class qv_tcp_initializer {
public:
    // False skips the attempt.
    virtual bool init(qv_log* log) = 0;

protected:
    ~qv_tcp_initializer() = default;
};

// What a transport copies at each start.
struct qv_tcp_settings {
    void* context = nullptr;  // passed to the factory's create
    // Server: the local IPv4 address to bind, empty for any. Client: IPv4
    // addresses separated by commas.
    std::string address;
    int port = 0;
    qv_tcp_initializer* initializer = nullptr;  // clients only; may be null
    qv_buf_parser_factory* factory = nullptr;
    int dump_flags = 0;   // bit 0 hex, bit 1 text dump of the traffic
    int start_pause = 0;  // seconds
    qv_buff_lock* lock = nullptr;
    std::string cache_key;  // set by the transport at start
    // 0 no caching, 1 park on stop and reuse at the next start, 2 park on
    // stop and close at the next start.
    int cache_mode = 0;
    // Client: true runs in a thread of its own and loops; false makes one
    // attempt in the caller's thread.
    bool own_thread = false;
    const qv_tls_settings* tls = nullptr;  // null: plain TCP
};

// Empties the two strings of a settings record.
void qv_TcpSettingsRelease(qv_tcp_settings* settings);

// The process-wide connection cache: cache key -> {socket, saved state},
// several entries per key. Connection threads put, transport loops take, the
// runtime clears: every operation takes mutex_.
class qv_tcp_sock_hold {
public:
    struct t_entry {
        int sock = -1;                               // -1: no entry
        qv_buf_parser::t_work_info* info = nullptr;  // owned by whoever holds the entry
    };

    qv_tcp_sock_hold();
    // Closes and deletes what is left.
    ~qv_tcp_sock_hold();
    qv_tcp_sock_hold(const qv_tcp_sock_hold&) = delete;
    qv_tcp_sock_hold& operator=(const qv_tcp_sock_hold&) = delete;

    // The one cache of the process.
    static qv_tcp_sock_hold& global();

    // Adds an entry; the cache owns the socket and the state from now on.
    void put(const std::string& key, int sock, qv_buf_parser::t_work_info* info);
    // Removes and returns the oldest entry with the key; {-1, null} when none.
    t_entry take(const std::string& key);
    // Closes every socket, deletes every state and empties the cache.
    void clear();
    size_t size();

private:
    tm_rmutex mutex_;
    std::multimap<std::string, t_entry> entries_;
};

class qv_tcp_canal;
struct qv_tcp_run;

// Base of the two transports. Owned by a channel (or the main/reserve logic),
// which stops it and lets its thread group empty before deleting it. start,
// stop and reconnect may be called from any thread; mutex_ guards the stopped
// flag, the reconnect request, the run number, the settings pointer and the
// count of open connections.
class qv_tcp {
public:
    explicit qv_tcp(qv_thread_registry* group);
    virtual ~qv_tcp();
    qv_tcp(const qv_tcp&) = delete;
    qv_tcp& operator=(const qv_tcp&) = delete;

    // When stopped: copies the settings and runs the transport loop (a server
    // and a client with own_thread in a new thread of the group, a client
    // without it in the caller's thread, returning when its one attempt is
    // over). When running: nothing.
    virtual void start(const qv_tcp_settings& settings);
    // Sets the stopped flag; loops notice it within about 500 ms, connections
    // within their next wait.
    virtual void stop();
    virtual bool is_client() = 0;
    // Every connection ends at its next check; a client makes a new attempt,
    // a server closes its listening socket and listens again once its
    // connections have closed.
    void reconnect();

    bool is_stopped();
    // Connections of this transport still open (parked ones are not).
    int open_connections();

protected:
    friend class qv_tcp_canal;
    // The loop of one run, in its own thread or the caller's.
    virtual void run_loop(const std::shared_ptr<qv_tcp_run>& run) = 0;
    // True when the run was stopped (or superseded by a later start).
    bool run_stopped(unsigned run);
    // True when the run was stopped or a reconnect was asked.
    bool run_ends(unsigned run);
    // Start pause; false when the run was stopped meanwhile.
    bool start_pause(qv_tcp_run& run);
    // The loop ended: the transport may be started again.
    void run_finished(unsigned run);
    static void* thread_body(void* arg);

    qv_thread_registry* group_;
    tm_rmutex mutex_;
    unsigned char stopped_ = 1;
    unsigned char reconnect_ = 0;
    unsigned run_ = 0;
    int open_ = 0;
};

// Listens on a port and runs one connection thread per accepted socket.
class qv_tcp_server : public qv_tcp {
public:
    explicit qv_tcp_server(qv_thread_registry* group) : qv_tcp(group) {}
    bool is_client() override { return false; }

protected:
    void run_loop(const std::shared_ptr<qv_tcp_run>& run) override;

private:
    // An accepted or cached socket: engine, saved state, connection thread.
    void serve(const std::shared_ptr<qv_tcp_run>& run, int sock, qv_buf_parser::t_work_info* info);
};

// Connects to the addresses of its list in turn and runs each connection in
// its own loop thread (or the caller's).
class qv_tcp_client : public qv_tcp {
public:
    explicit qv_tcp_client(qv_thread_registry* group) : qv_tcp(group) {}
    bool is_client() override { return true; }

protected:
    void run_loop(const std::shared_ptr<qv_tcp_run>& run) override;

private:
    // One attempt on address: pre-connection, the cached socket or a new
    // one, the engine and the connection loop.
    void attempt_once(const std::shared_ptr<qv_tcp_run>& run, const std::string& address,
                      qv_tcp_sock_hold::t_entry& cached);
    // A connected socket to address, or -1 after the failure was written.
    int connect_to(qv_tcp_run& run, const std::string& address);
};

// One connection: socket, engine, its owning transport and run. Lives in the
// thread that runs it (a server's connection on the heap, owned by its
// thread; a client's in the client's thread); only that thread calls it.
class qv_tcp_canal final : private i_carrier_line {
public:
    // Takes the socket and the engine (deleted when it answers owned()).
    qv_tcp_canal(qv_tcp* owner, std::shared_ptr<qv_tcp_run> run, int sock, qv_buf_parser* engine);
    ~qv_tcp_canal();
    qv_tcp_canal(const qv_tcp_canal&) = delete;
    qv_tcp_canal& operator=(const qv_tcp_canal&) = delete;

    // The connection loop to its end: TLS set-up, passes, then the socket is
    // parked or closed, the engine told on_close and deleted when owned.
    void run();
    // A server connection's thread name: the engine's name, with the peer's
    // address or its tail where 15 characters allow.
    const std::string& thread_name() const { return thread_name_; }
    qv_thread_registry* group() const;
    // Ends a connection whose thread could not start: closed, on_close.
    void abandon();
    static std::string make_thread_name(const std::string& engine_name, const std::string& peer);

private:
    enum class t_end { closed, park };
    t_end passes();
    // The socket's part of each pass (i_carrier_line).
    int wait_input(int ms) override;
    int read_input(uint8_t* dst, int room) override;
    // Dumps and sends the engine's output; false ends the connection.
    bool send_output(const uint8_t* data, int size) override;
    enum class t_setup { ok, failed, stopped };
    t_setup tls_setup();
    void tls_free();
    bool locked();
    // level 0 error, 1 warning, 2 message; once: only when it differs from
    // the last text this connection wrote.
    void message(int level, const std::string& text, bool once, bool prefix = true);
    void finish(t_end how);

    qv_tcp* owner_;
    std::shared_ptr<qv_tcp_run> run_;
    int sock_;
    qv_ptr<qv_buf_parser> engine_;
    qv_log* log_;
    std::string engine_name_;
    std::string peer_;
    int peer_port_ = 0;
    std::string thread_name_;
    std::string last_;  // last message written, for the once-only ones
    qv_log_filter filter_;
    ssl_ctx_st* ctx_ = nullptr;
    ssl_st* ssl_ = nullptr;
};

}  // namespace qvCODE
