// Channels: the transport side of a protocol in conf.xml. A channel stands
// under a protocol object (a port or a protocol that takes channels itself)
// and carries that protocol's engines: "canalTCP" (tm_tcp) over TCP as client
// or server, optionally inside TLS ("SSL", tm_ssl) and after a pre-connection
// that sends initial commands ("icmd"), "canalSerial" (tm_com) over a serial
// line. Both add to tm_canal the line lock ("varlock"), the link state and the
// hand-over of the line to a TCP bridge (tm_bridge_tcp). Also the two
// top-level sections "INPUT" and "OUTPUT".
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "app/tm_attr.h"
#include "app/tm_ref.h"
#include "qv/qv_buf.h"
#include "qv/qv_com.h"
#include "qv/qv_tcp.h"
#include "qv/qv_thread.h"

class tm_bridge_tcp;

// What a bridge engine tells its channel. The channel implements it; the
// bridge's engine calls it from the bridge connection's thread.
class qv_buf_1_callback_delete {
public:
    // The bridge connection has ended: the channel takes its line back.
    virtual void on_delete() = 0;
    // The bridge's name, for messages.
    virtual std::string owner_name() = 0;

protected:
    ~qv_buf_1_callback_delete() = default;
};

// The TLS part of an object that may hold an "SSL" child (a TCP channel, a
// bridge). Written once by that child in check pass 1, read at start.
class tm_ssl_set {
public:
    // The child's settings block; null: plain TCP.
    const qvCODE::qv_tls_settings* tls_block = nullptr;

protected:
    ~tm_ssl_set() = default;
};

// Base of the channels. Owned by the runtime core's object list. Checked on
// the loading thread; started and stopped by its protocol on the runtime's
// start and stop thread. is_locked, lock_text, set_link and the factory run
// in transport threads: lock_mutex_ guards the lock state, the availability
// is guarded by set_ok. The bridge pointer is set in check pass 1 and only
// read afterwards.
class tm_canal : public tm_ref_ok,
                 public i_canal,
                 public qvCODE::qv_buf_parser_factory,
                 public qv_buf_1_callback_delete,
                 public qvCODE::qv_buff_lock {
public:
    explicit tm_canal(tm_ref* parent);
    ~tm_canal() override;

    // tm_ref_ok::load, then "varlock" of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    tm_canal* as_canal() override { return this; }
    // Pass 1: the parent (its scope) must answer as_protocol
    // ("refCheckParentTp"), and the channel registers with it. With
    // "varlock" the lock signal must exist; the channel becomes a consumer of
    // its changes.
    void check(int pass, tm_queue* core) override;

    // Ends the current link and starts a new one.
    virtual void reconnect() = 0;
    // The TLS settings of the channel's connections; null: plain (default).
    virtual const qvCODE::qv_tls_settings* tls_settings() { return nullptr; }

    // Attaches the bridge that stands under this channel; false when the
    // channel has one already.
    bool attach_bridge(tm_bridge_tcp* bridge);
    tm_bridge_tcp* bridge() const { return bridge_; }
    // The lock signal, null without "varlock".
    tm_sig* lock_signal() const { return lock_sig_; }

    // ---- qv_buff_lock ----
    // Without a lock signal 0. With one, the newest pending change of the
    // signal decides (1 when its value is not 0 and it is neither uncertain
    // nor bad, else 0); without pending changes the last answer stays.
    int is_locked() override;
    // " : " + the channel's name + " : " + the lock signal's name.
    std::string lock_text() override;

    // ---- The factory, used only while a bridge is attached ----
    // The bridge's line engine while a bridge client is connected, else the
    // protocol's engine; null when neither is available.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The bridge's log while a bridge client is connected, else the
    // protocol's.
    qvCODE::qv_log* log() override;
    // The protocol factory's name.
    std::string name() override;

    // ---- qv_buf_1_callback_delete ----
    // The bridge goes inactive and the channel reconnects, so that its next
    // link carries the protocol again.
    void on_delete() override;
    std::string owner_name() override;

protected:
    // The factory a transport is started with: factory itself, or with a
    // bridge the channel (after starting the bridge with factory). Also
    // presets the availability to not OK.
    qvCODE::qv_buf_parser_factory* start_factory(qvCODE::qv_buf_parser_factory* factory);
    // Stops the bridge's transport, when there is a bridge.
    void stop_bridge();
    // The context transports hand to factories: the channel's i_canal part.
    void* context() { return static_cast<i_canal*>(this); }

    // "varlock"; empty: no lock.
    std::string varlock;

private:
    // "varlock".
    static const tm_attr_table<tm_canal>& attrs();

    tm_sig* lock_sig_ = nullptr;
    bool locked_ = false;
    tm_rmutex lock_mutex_;
    tm_bridge_tcp* bridge_ = nullptr;
};

// "canalTCP": a TCP client or server channel. The transport is made in check
// pass 1 and lives as long as the channel. link_mutex_ guards the count of
// open connections and the availability decision that follows it.
class tm_tcp : public tm_canal, public qvCODE::qv_tcp_initializer, public tm_ssl_set {
public:
    explicit tm_tcp(tm_ref* parent);
    // Stops the transport and deletes it; its threads must have ended.
    ~tm_tcp() override;

    std::string tag() const override { return "canalTCP"; }
    tm_ssl_set* as_ssl_set() override { return this; }
    // tm_canal::load, then the attributes of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // "icmd": each non-empty line of the text becomes an initial command.
    void load_text(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the attribute checks, then the transport (a server with "svr",
    // else a client) in the runtime core's thread group.
    void check(int pass, tm_queue* core) override;

    void start(qvCODE::qv_buf_parser_factory* factory) override;
    void stop() override;
    // Server: up adds an open connection, down removes one, OK while more
    // than 0 remain. Client: OK exactly while up.
    void set_link(bool up) override;
    // "bitr".
    int get_int() override { return bitr_; }
    void reconnect() override;
    const qvCODE::qv_tls_settings* tls_settings() override { return tls_block; }

    // The pre-connection before every connection attempt of a client: with
    // "iport" and initial commands, one connection to "iport" that sends the
    // commands 50 ms apart. Always true.
    bool init(qvCODE::qv_log* log) override;

    // The initial commands, in order.
    const std::vector<std::string>& init_commands() const { return for_init_.commands; }
    bool is_server() const { return svr_ != 0; }
    // The transport; null before check pass 1.
    qvCODE::qv_tcp* transport() const { return transport_.get(); }
    // Open connections of a server channel.
    int open_links();

    // The pre-connection's factory: one tm_tcp_init over the commands. Used
    // only in the thread of the client that runs the pre-connection.
    class t_for_init : public qvCODE::qv_buf_parser_factory {
    public:
        qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
        qvCODE::qv_log* log() override { return log_; }
        // "TCP_INIT".
        std::string name() override;

        std::vector<std::string> commands;
        qvCODE::qv_log* log_ = nullptr;  // not owned
    };

private:
    // "svr", "ip" (required but for a server), "port", "bitr", "log_to",
    // "iport" (0: none), "startpause" and "sockhold".
    static const tm_attr_table<tm_tcp>& attrs();

    int svr_ = 0;
    std::string ip_;
    int port_ = 0;
    int bitr_ = 0;
    int log_to_ = 0;
    int iport_ = 0;
    int startpause_ = 0;
    std::unique_ptr<qvCODE::qv_tcp> transport_;
    // The pre-connection's client; stopped with the channel so that a stop
    // does not wait for a pre-connection attempt.
    std::unique_ptr<qvCODE::qv_tcp_client> init_client_;
    int open_ = 0;
    int sockhold_ = 0;
    t_for_init for_init_;
    tm_rmutex link_mutex_;
};

// A server transport when server is set, else a client, in the group.
std::unique_ptr<qvCODE::qv_tcp> tm_tcp_transport(bool server, qvCODE::qv_thread_registry* group);

// The pre-connection's engine: sends each initial command after 50 ms of
// silence (or after ten received blocks) and ends 50 ms after the last one.
// Runs in the client's thread.
class tm_tcp_init : public qvCODE::qv_buf_parser {
public:
    explicit tm_tcp_init(const std::vector<std::string>& commands);

    uint8_t* in_buffer() override { return in_; }
    int in_free() override { return static_cast<int>(sizeof in_); }
    // -1 while commands remain or fewer than ten blocks came since the last
    // command; 0 when every command was sent.
    int process(int n) override;
    uint8_t* out_buffer() override;
    int out_size() override { return static_cast<int>(current_.size()); }
    void out_consumed() override { current_.clear(); }
    std::string name() override { return "tcp_init"; }
    int wait_ms() override { return 50; }

private:
    std::string current_;
    uint8_t in_[255];
    std::vector<std::string>::const_iterator end_;
    std::vector<std::string>::const_iterator next_;
    int blocks_ = 0;
};

// "canalSerial": a serial line channel. The port is made in check pass 1 and
// lives as long as the channel.
class tm_com : public tm_canal {
public:
    explicit tm_com(tm_ref* parent);
    // Stops the port and deletes it; its worker must have ended.
    ~tm_com() override;

    std::string tag() const override { return "canalSerial"; }
    tm_com* as_com() override { return this; }
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the attribute checks, then the port in the runtime core's
    // thread group.
    void check(int pass, tm_queue* core) override;

    void start(qvCODE::qv_buf_parser_factory* factory) override;
    void stop() override;
    // OK exactly while the line is up.
    void set_link(bool up) override { set_ok(up); }
    // "cbod".
    int get_int() override { return settings_.baud; }
    void reconnect() override;

    const qvCODE::qv_com_settings& settings() const { return settings_; }

private:
    // "cfn" (required), "cbod", "cbit", "cpar", "cstop", "crts", "cdtr",
    // "log_to", "startpause" and "hush", read into the port's settings.
    static const tm_attr_table<tm_com>& attrs();

    qvCODE::qv_com_settings settings_;
    std::unique_ptr<qvCODE::qv_com> com_;
};

// "SSL": the TLS files of its parent's connections ("canalTCP" or
// "bridgeTCP"). Checked on the loading thread; the strings are only read
// afterwards and outlive every connection that uses them.
class tm_ssl : public tm_ref {
public:
    explicit tm_ssl(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "SSL"; }
    // tm_ref::load, then "sslcafile", "sslcapath", "sslcertfile",
    // "sslkeyfile" and "sslpermissive".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the parent must answer as_ssl_set ("refCheckParentTp") and hold
    // no other "SSL" ("queAlready"); its TLS part then points at this block.
    // A file name that does not exist as written is looked up in the
    // "mostls" folder; one missing there too is a warning in the core's log,
    // and the name stays as written.
    void check(int pass, tm_queue* core) override;

    const qvCODE::qv_tls_settings& block() const { return block_; }

private:
    // The name as it will be used: as written when it exists or nothing
    // exists in "mostls" either, else the "mostls" path.
    void resolve(std::string& file, const char* attr, bool folder, tm_queue* core);

    qvCODE::qv_tls_settings block_;
    std::string cafile_;
    std::string capath_;
    std::string certfile_;
    std::string keyfile_;
};

// "INPUT": the top-level section of the objects that gather signals.
class tm_in : public tm_root {
public:
    explicit tm_in(tm_ref* parent) : tm_root(parent) {}
    std::string tag() const override { return "INPUT"; }
};

// "OUTPUT": the top-level section of the objects that serve signals.
class tm_out : public tm_root {
public:
    explicit tm_out(tm_ref* parent) : tm_root(parent) {}
    std::string tag() const override { return "OUTPUT"; }
};
