// "CRQsvr" (tm_crq) and its channels "CRQch" (tm_crq_ch): the CRQ service,
// a small HTTP server on its own port with its own libwebsockets context and
// service thread, apart from the configurator's web server. It answers GET
// requests with comma-separated text: the current values of its channels,
// their values in the measurement archive between two times, the channels'
// descriptions and the server's time. A channel is a named view of one
// signal; its name is a lower-case Latin letter (its type) and a decimal
// index, as "a12". Requests only read; the service asks for no login, so
// where the network is not trusted it is given a listen address ("ip").
#pragma once

#include <libwebsockets.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "app/tm_ref.h"
#include "qv/qv_log.h"

class tm_crq;

// "CRQch": the channel "crqc" of the signal "sig" with its archive interval
// "crqi", tariff "crqt" and cumulative flag "crqn". Loaded and checked on
// the loading thread, only read afterwards.
class tm_crq_ch : public tm_ref {
public:
    explicit tm_crq_ch(tm_ref* parent) : tm_ref(parent) {}

    std::string tag() const override { return "CRQch"; }
    // tm_ref::load, then "sig", "crqc", "crqi", "crqt" and "crqn".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: "crqi" 0..5, "crqt" 0..5, "crqc" required, the nearest
    // ancestor that is no folder a "CRQsvr" (structural), the signal, then
    // the registration with the service (tm_crq::add_channel).
    void check(int pass, tm_queue* core) override;
    // sig + " " + crqc + " " + tm_ref::title.
    std::string title() const override;

    std::string sig;
    std::string crqc;
    int crqi = 0;
    int crqt = 0;
    int crqn = 0;
    // Resolved in pass 1; not owned.
    tm_sig* signal = nullptr;
    // Interval, tariff and cumulative bit (devices/tm_crq_request.h).
    uint16_t flags = 0;
};

// One answer being sent: the header and the text, and how much of it the
// socket took.
struct tm_crq_answer {
    std::string text;
    size_t sent = 0;
};

// "CRQsvr". Owned by the runtime core's object list; loaded and checked on
// the loading thread, which also builds the channel maps, only read
// afterwards. start and stop run on the thread that starts and stops the
// configuration; the service thread "CRQ:" + var_ok runs every libwebsockets
// callback, builds every answer and owns the answers being sent. The lock
// of the core's thread group guards stopped_, running_ and context_.
class tm_crq : public tm_ref_ok, public i_started {
public:
    explicit tm_crq(tm_ref* parent);
    ~tm_crq() override;

    std::string tag() const override { return "CRQsvr"; }
    tm_crq* as_crq() override { return this; }
    i_started* as_started() override { return this; }
    // tm_ref_ok::load, then "ip", "port", "crqmax", "TZ", "https", "log" and
    // "log_sz".
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1 (after tm_ref_ok's): "TZ" -12..14 (empty: the system's zone),
    // "port" 1..65535, "crqmax" 1..1024 (kB), "log" 0..2, "log_sz"
    // 1..10000, and the service's log when "log" is set.
    void check(int pass, tm_queue* core) override;

    // Not available, without telling the status signal, and the service
    // thread started; a thread that still runs (a stop and a start within
    // one of its periods) goes on instead.
    void start() override;
    // The service thread leaves within one 50 ms period of its loop or one
    // step of its retry pause.
    void stop() override;

    // A channel's registration (its check, pass 1): "уже есть <component>
    // имя '<name>'" (with the interval and the cumulative flag when set) on
    // this object when a channel of that name has the same flags.
    void add_channel(tm_crq_ch* channel);

    // The answer's text for a request target ("/crq?req=current&g1=a1"):
    // false when the target has no "crq" at index 1 or no '?' from index 4
    // on, and the connection is to close without an answer. Current values
    // are read under the core's signal lock, archived ones from the core's
    // measurement archive. On the service thread (tests: any one thread).
    bool build_answer(const std::string& target, std::string& text);
    // The status line and header of an answer of length bytes.
    static std::string header(size_t length);

    // The service's log; null without "log".
    qvCODE::qv_log* log() { return own_log_.get(); }
    // The settings after the checks.
    const std::string& address() const { return ip_; }
    int port() const { return port_; }
    bool tls() const { return https_; }
    // The answer limit in bytes.
    int answer_limit() const { return crqmax_; }

private:
    struct request;
    // The service loop's 50 ms tick: it only makes lws_service return.
    struct tick_timer;

    static void* service_body(void* self);
    // The thread's work from its first line to its last; the context (and
    // every connection with it) is gone when it returns.
    void serve();
    bool stopping();
    static void tick(lws_sorted_usec_list_t* sul);
    static int callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
    int on_request(lws* wsi, tm_crq_answer** slot);
    int on_writeable(lws* wsi, tm_crq_answer** slot);
    void release(tm_crq_answer** slot);

    // The channel steps of build_answer: each channel that passes the
    // request's filter gets its row; false once the request ends.
    bool write_channels(request& r, const std::map<std::string, std::string>& params);
    bool write_row(request& r, tm_crq_ch* channel, const std::string& name);
    void write_current(request& r, tm_crq_ch* channel, const std::string& name);
    bool write_archive(request& r, tm_crq_ch* channel, const std::string& name);
    void write_description(request& r, tm_crq_ch* channel, const std::string& name);

    void log_mes(const std::string& text);
    void log_err(const std::string& text);
    // "CRQ:" + var_ok + ": ".
    std::string prefix() const;

    std::string ip_;
    int port_ = 0;
    // "crqmax" as read (kB), and in bytes after the checks.
    int crqmax_kb_ = 0;
    int crqmax_ = 0;
    // "TZ" as read; empty takes the system's zone.
    std::string tz_text_;
    int tz_ = 0;
    int tz_west_ = 0;
    bool tz_system_ = false;
    bool https_ = false;
    int log_mode_ = 0;
    int log_sz_ = 0;
    std::unique_ptr<qvCODE::qv_log> own_log_;

    bool stopped_ = true;
    bool running_ = false;
    lws_context* context_ = nullptr;

    // The answers being sent, by address; the service thread's.
    std::map<const tm_crq_answer*, std::unique_ptr<tm_crq_answer>> answers_;
    // Channels by name, and by type letter and index, each in registration
    // order among equal keys.
    std::multimap<std::string, tm_crq_ch*> by_name_;
    std::map<unsigned char, std::multimap<long long, tm_crq_ch*>> by_type_;
};
