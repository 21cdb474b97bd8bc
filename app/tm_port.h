// Ports: "port" (tm_port) lets several protocol objects share the channels
// under it. Its protocols register their engine factories with it in check
// pass 1; its channels register as with any protocol. For each link of a
// channel the port asks every protocol for an engine and puts them into one
// container: polled in turn or listening (active port), or all hearing every
// request with their answers merged (passive port). A port without protocols
// keeps its line open with do-nothing engines (qv_buf_stub).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/tm_attr.h"
#include "app/tm_ref.h"
#include "qv/qv_buf.h"
#include "qv/qv_log.h"
#include "qv/qv_thread.h"

class tm_port;

// A do-nothing engine: reads and drops every byte, never sends, never ends
// its link.
class qv_buf_stub : public qvCODE::qv_buf_parser {
public:
    uint8_t* in_buffer() override { return area_; }
    int in_free() override { return static_cast<int>(sizeof area_); }
    int process(int) override { return -1; }
    uint8_t* out_buffer() override { return area_; }
    int out_size() override { return 0; }
    void out_consumed() override {}
    int wait_ms() override { return 100; }

private:
    uint8_t area_[32];
};

// Makes qv_buf_stub engines; the protocol of ports that have none.
class qv_buf_stub_factory : public qvCODE::qv_buf_parser_factory {
public:
    virtual ~qv_buf_stub_factory() = default;
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The one instance of the program.
    static qv_buf_stub_factory& global();
};

// A container that a port made for one link of one of its channels. Deleted
// by the carrier when the link ends (its thread); that removes it from the
// port and reports the link down before the engines go.
template <class Base>
class tm_port_container : public Base {
public:
    template <class... A>
    tm_port_container(tm_port* port, i_canal* canal, A&&... base_args)
        : Base(std::forward<A>(base_args)...), port_(port), canal_(canal) {}
    ~tm_port_container() override;

    // The port's factory log.
    qvCODE::qv_log* log() override;
    // The port's name.
    std::string name() override;
    i_canal* canal() const { return canal_; }

private:
    tm_port* port_;
    i_canal* canal_;
};

using qv_buf_active_OK = tm_port_container<qvCODE::qv_buf_active>;
using qv_buf_passive_OK = tm_port_container<qvCODE::qv_buf_passive>;
using qv_buf_listen_OK = tm_port_container<qvCODE::qv_buf_listen>;

// "port". Owned by the runtime core's object list. Checked on the loading
// thread; started and stopped by the runtime core. create and the container
// destructors run in the channels' transport threads: mutex_ guards the list
// of live containers, the alternation flag and the availability decision
// that follows the list.
class tm_port : public tm_ref_ok, public i_started, public i_protocol, public qvCODE::qv_buf_parser_factory {
public:
    explicit tm_port(tm_ref* parent);
    ~tm_port() override;

    std::string tag() const override { return "port"; }
    tm_port* as_port() override { return this; }
    i_protocol* as_protocol() override { return this; }
    i_started* as_started() override { return this; }
    // tm_ref_ok::load, then the attributes of a "ref" element.
    void load(qvCODE::qv_xml_elem* elem) override;
    // Pass 1: the attribute checks and, with "log", the port's log. Pass 2:
    // a port needs a channel ("Нет каналов"); one without protocols gets the
    // stub factory; an active port makes its shared areas.
    void check(int pass, tm_queue* core) override;

    // Called by a protocol of the port in its check pass 1. The first call
    // fixes the port as active or passive; the other kind later fails, as
    // does a protocol that cannot listen on a listening port. The new number
    // of protocols.
    int add_protocol(bool active, qvCODE::qv_buf_parser_factory* factory, bool can_listen);
    // Called by a protocol after add_protocol: the shared areas grow to at
    // least these sizes.
    void need_shared(int in_size, int out_size);
    int add_canal(i_canal* canal) override;

    // Presets not OK, then starts every channel with the port as factory.
    void start() override;
    void stop() override;
    // OK at once; not OK only when no container of the port lives.
    void set_ok(bool ok) override;

    // The link of a channel of the port (context is its i_canal): one
    // engine from every protocol, in one container. Null for a context that
    // is no channel of the port, or when no engines came within 20 tries of
    // 100 ms (with "morecon" below 2 a live container makes a try fail).
    qvCODE::qv_buf_parser* create(void* context, const std::string& peer) override;
    // The port's log with "log", else null.
    qvCODE::qv_log* log() override;
    // The port's name.
    std::string name() override;

    // Called by a container's destructor.
    void container_gone(qvCODE::qv_buf_parser* container, i_canal* canal);

    bool is_active() const { return mode_ != 0; }
    // "kpsz": a value the port's protocols read.
    int kpsz() const { return kpsz_; }
    int shared_in_size() const { return in_size_; }
    int shared_out_size() const { return out_size_; }
    int protocol_count() const { return static_cast<int>(protocols_.size()); }
    // Live containers.
    int live_links();

private:
    // "pper", "ppause", "plisten", "plistento" (5000 without "plisten"),
    // "morecon", "kpsz", "log" and "log_sz", with their ranges.
    static const tm_attr_table<tm_port>& attrs();
    // Engines from every protocol for one try; false (and none kept) when
    // one protocol had none.
    bool make_engines(void* context, const std::string& peer, std::vector<qvCODE::qv_buf_parser*>& out);
    // Under mutex_.
    void report_ok(bool ok);

    std::vector<i_canal*> canals_;
    int pper_ = 0;
    int ppause_ = 0;
    qvCODE::qv_log log_;
    int log_sz_ = 0;
    int log_mode_ = 0;
    int kpsz_ = 0;
    int morecon_ = 0;
    std::list<qvCODE::qv_buf_parser*> containers_;
    std::vector<qvCODE::qv_buf_parser_factory*> protocols_;
    // -1 until the first protocol: 1 active, 0 passive.
    int mode_ = -1;
    std::unique_ptr<uint8_t[]> shared_in_;
    std::unique_ptr<uint8_t[]> shared_out_;
    int in_size_ = 0;
    int out_size_ = 0;
    int plistento_ = 5000;
    int plisten_ = 0;
    bool alternate_ = true;
    tm_rmutex mutex_;
};

template <class Base>
tm_port_container<Base>::~tm_port_container() {
    port_->container_gone(this, canal_);
}

template <class Base>
qvCODE::qv_log* tm_port_container<Base>::log() {
    return port_->log();
}

template <class Base>
std::string tm_port_container<Base>::name() {
    return port_->name();
}
