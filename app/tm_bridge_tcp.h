// The TCP bridge "bridgeTCP": gives a remote tool direct access to the line
// of the channel it stands under. While a bridge client is connected, the
// channel drops its link and its next link carries qv_buf_transfer_2, which
// copies every byte between the device and the bridge client's engine
// qv_buf_transfer_1 through one shared area; when the client goes away or
// stays idle too long, the channel drops the link again and its protocol
// takes the line back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "app/tm_canal.h"
#include "app/tm_ref.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_tcp.h"
#include "qv/qv_thread.h"

class qv_buf_transfer_1;

// The device side of a bridge session: runs in the channel's link thread.
// Owned by its qv_buf_transfer_1; at most one link carries it at a time.
class qv_buf_transfer_2 : public qvCODE::qv_buf_parser {
public:
    explicit qv_buf_transfer_2(qv_buf_transfer_1* owner) : owner_(owner) {}

    uint8_t* in_buffer() override;
    // 0 while the client has not taken the last block, else the room left
    // in the device-to-client half.
    int in_free() override;
    // Gathers the device's bytes; a pass without new bytes hands what came to
    // the client. Always -1.
    int process(int n) override;
    uint8_t* out_buffer() override;
    // What the client sent and the device has not had yet.
    int out_size() override;
    void out_consumed() override;
    qvCODE::qv_log* log() override;
    int wait_ms() override { return 100; }
    bool owned() override { return false; }
    // Drops what was not handed over and reports the channel's link down.
    void on_close() override;

private:
    qv_buf_transfer_1* owner_;
    int fill_ = 0;  // device bytes not yet handed over; the link thread only
};

// The bridge client's side of a session: runs in the bridge connection's
// thread. Owned by the bridge. mutex_ guards both waiting counts: a half of
// the area is written only while its count is 0 and read only while it is
// not, so the two threads never touch the same bytes at once.
class qv_buf_transfer_1 : public qvCODE::qv_buf_parser {
public:
    // idle_ticks 0: no idle limit.
    qv_buf_transfer_1(tm_canal* canal, int idle_ticks, int tick_ms);

    uint8_t* in_buffer() override { return area_; }
    // 1024 when the device has taken the last block, else 0.
    int in_free() override;
    // -1; 0 once the idle limit is reached.
    int process(int n) override;
    uint8_t* out_buffer() override { return area_ + kHalf; }
    // The device's bytes waiting for the client (also clears the idle count).
    int out_size() override;
    void out_consumed() override;
    qvCODE::qv_log* log() override { return log_; }
    // The bridge's name.
    std::string name() override;
    int wait_ms() override { return tick_ms_; }
    bool owned() override { return false; }
    // Drops what the device has not had and tells the channel.
    void on_close() override;

    // A new session: both halves empty, the device side free.
    void reset();
    // The device side for the channel's next link; null while another link
    // carries it.
    qv_buf_transfer_2* take_line();
    void set_log(qvCODE::qv_log* log) { log_ = log; }
    int idle_limit() const { return idle_limit_; }
    tm_canal* canal() const { return canal_; }

private:
    friend class qv_buf_transfer_2;
    static constexpr int kHalf = 1024;

    // Bytes 0-1023 from the client to the device, 1024-2047 from the device
    // to the client.
    uint8_t area_[2 * kHalf];
    int to_client_ = 0;
    int to_device_ = 0;
    qv_buf_transfer_2 side2_;
    bool line_taken_ = false;  // a channel link carries side2_
    tm_rmutex mutex_;
    tm_canal* canal_;
    qvCODE::qv_log* log_ = nullptr;  // the bridge's, not owned
    int idle_ = 0;                   // ticks; the bridge thread only
    int idle_limit_;
    int tick_ms_;
};

// "bridgeTCP" under a "canalTCP" or "canalSerial". Owned by the runtime
// core's object list. Checked on the loading thread; started and stopped by
// its channel. The factory runs in the bridge transport's thread, the
// channel-side calls in the channel's transport threads: mutex_ guards the
// active flag and the protocol factory.
class tm_bridge_tcp : public tm_ref_ok, public qvCODE::qv_buf_parser_factory, public tm_ssl_set {
public:
    explicit tm_bridge_tcp(tm_ref* parent);
    // Stops the transport and deletes it, then the engine and the log; the
    // transport's threads must have ended.
    ~tm_bridge_tcp() override;

    std::string tag() const override { return "bridgeTCP"; }
    tm_ssl_set* as_ssl_set() override { return this; }
    // tm_ref_ok::load, then the attributes of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the parent must be a channel ("refCheckParentTp") without
    // another bridge; the attribute checks; the transport, the engine and,
    // with "log", the bridge's log.
    void check(int pass, tm_queue* core) override;

    // ---- Called by the channel ----
    // The channel starts: the bridge is inactive, remembers the protocol's
    // factory and starts its transport, with its own "SSL" settings or else
    // the channel's. A listening bridge without TLS writes a warning.
    void start(qvCODE::qv_buf_parser_factory* protocol);
    // Inactive, and the transport stopped.
    void stop();
    // The channel's engine for a new link: the device side while a client is
    // connected (null while another link carries it), else the protocol's
    // engine (null before start).
    qvCODE::qv_buf_parser* canal_create(void* context, const std::string& peer);
    // The bridge's log while a client is connected, else the protocol's.
    qvCODE::qv_log* canal_log();
    // The protocol factory's name.
    std::string canal_name();
    // The session ended: not OK and inactive.
    void end_session();

    // ---- The bridge transport's factory ----
    // Null while a client is connected (the transport refuses the
    // connection); otherwise the bridge becomes active and OK, the channel
    // reconnects and the engine starts a fresh session.
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    qvCODE::qv_log* log() override { return log_.get(); }
    // The bridge's name.
    std::string name() override;

    bool is_active();
    // The TLS settings the transport is started with.
    const qvCODE::qv_tls_settings* tls_in_use();
    qv_buf_transfer_1* engine() const { return engine_.get(); }
    qvCODE::qv_tcp* transport() const { return transport_.get(); }

private:
    tm_canal* canal_ = nullptr;
    std::string ip_;
    int port_ = 0;
    std::unique_ptr<qvCODE::qv_tcp> transport_;
    int svr_ = 1;
    qvCODE::qv_buf_parser_factory* protocol_ = nullptr;
    std::unique_ptr<qv_buf_transfer_1> engine_;
    int tcpto_ = 0;
    int brto_ = 100;
    std::unique_ptr<qvCODE::qv_log> log_;
    int log_sz_ = 0;
    int log_mode_ = 0;
    tm_rmutex mutex_;
    bool active_ = false;
};
