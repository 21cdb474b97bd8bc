/*
 * Splices a remote client onto a channel's line by pairing two engines over one split buffer, each
 * run by its own transport's thread. A client's arrival marks the bridge active and makes the
 * channel reconnect; the new link then asks canal_create for an engine and gets the device side
 * instead of the protocol's. Each half is handed across by a waiting count: the writer sets it
 * after filling the half, the reader clears it after emptying it. When the client's side closes,
 * the channel ends the session and reconnects, which gives the line back to the protocol.
 */
#include "app/tm_bridge_tcp.h"

#include <cstring>

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "qv/qv_log.h"

// ---- qv_buf_transfer_2 ----

uint8_t* qv_buf_transfer_2::in_buffer() {
    // Reads append: after 300 and then 200 bytes, the next one lands at area_ + 1024 + 500.
    return owner_->area_ + qv_buf_transfer_1::kHalf + fill_;
}

int qv_buf_transfer_2::in_free() {
    tm_rlock l(&owner_->mutex_);
    return owner_->to_client_ > 0 ? 0 : qv_buf_transfer_1::kHalf - fill_;
}

int qv_buf_transfer_2::process(int n) {
    if (n > 0) {
        fill_ += n;
        return -1;
    }
    // A quiet pass publishes the gathered bytes as one block. fill_ may restart at 0 at once,
    // because in_free returns 0 until the client has consumed the block, so nothing overwrites it.
    if (fill_ > 0) {
        const int count = fill_;
        {
            tm_rlock l(&owner_->mutex_);
            owner_->to_client_ = count;
        }
        fill_ = 0;
        if (owner_->log_) owner_->log_->mes("SEND " + std::to_string(count));
    }
    return -1;
}

uint8_t* qv_buf_transfer_2::out_buffer() {
    return owner_->area_;
}

int qv_buf_transfer_2::out_size() {
    tm_rlock l(&owner_->mutex_);
    return owner_->to_device_;
}

void qv_buf_transfer_2::out_consumed() {
    tm_rlock l(&owner_->mutex_);
    // Clearing the count reopens the client's half: its in_free goes from 0 back to 1024.
    owner_->to_device_ = 0;
}

qvCODE::qv_log* qv_buf_transfer_2::log() {
    return owner_->log_;
}

void qv_buf_transfer_2::on_close() {
    fill_ = 0;
    {
        tm_rlock l(&owner_->mutex_);
        owner_->to_client_ = 0;
        // Lets take_line give the device side to a later link; without it each later one would be
        // refused.
        owner_->line_taken_ = false;
    }
    // The link that carried the session ends here, whether the bridge client
    // left or the device did: one link down for the one link up.
    owner_->canal_->set_link(false);
}

// ---- qv_buf_transfer_1 ----

qv_buf_transfer_1::qv_buf_transfer_1(tm_canal* canal, int idle_ticks, int tick_ms)
    : area_(), side2_(this), canal_(canal), idle_limit_(idle_ticks), tick_ms_(tick_ms) {}

int qv_buf_transfer_1::in_free() {
    tm_rlock l(&mutex_);
    return to_device_ == 0 ? kHalf : 0;
}

// Each read from the client becomes a block for the device at once, without gathering. A pass
// without bytes counts as one idle tick, and with a limit of 600 the 600th in a row returns 0.
int qv_buf_transfer_1::process(int n) {
    if (n > 0) {
        {
            tm_rlock l(&mutex_);
            to_device_ = n;
        }
        idle_ = 0;
        return -1;
    }
    ++idle_;
    return idle_limit_ > 0 && idle_ >= idle_limit_ ? 0 : -1;
}

int qv_buf_transfer_1::out_size() {
    int waiting;
    {
        tm_rlock l(&mutex_);
        waiting = to_client_;
    }
    // Device traffic counts as activity too, so a client that only listens is not dropped while
    // data keeps coming.
    if (waiting != 0) idle_ = 0;
    return waiting;
}

void qv_buf_transfer_1::out_consumed() {
    tm_rlock l(&mutex_);
    to_client_ = 0;
}

std::string qv_buf_transfer_1::name() {
    return canal_->owner_name();
}

void qv_buf_transfer_1::on_close() {
    {
        tm_rlock l(&mutex_);
        to_device_ = 0;
    }
    idle_ = 0;
    // Comes after the count is cleared, since on_delete reconnects the channel and the old
    // client's bytes must not wait for a later link.
    canal_->on_delete();
}

void qv_buf_transfer_1::reset() {
    // line_taken_ is left as it is: the link that holds side2_ gives it back in its own on_close.
    tm_rlock l(&mutex_);
    to_client_ = 0;
    to_device_ = 0;
}

qv_buf_transfer_2* qv_buf_transfer_1::take_line() {
    // Test and set share one lock, so two links that open together cannot both get side2_.
    tm_rlock l(&mutex_);
    if (line_taken_) return nullptr;
    line_taken_ = true;
    return &side2_;
}

// ---- tm_bridge_tcp ----

tm_bridge_tcp::tm_bridge_tcp(tm_ref* parent) : tm_ref_ok(parent) {}

tm_bridge_tcp::~tm_bridge_tcp() {
    // The transport goes first because its connections use the engine, and the engine before the
    // log because it keeps a plain pointer to it.
    if (transport_) transport_->stop();
    transport_.reset();
    engine_.reset();
    if (log_) log_->close();
}

void tm_bridge_tcp::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    svr_ = elem->attr_int_def("svr", 1);
    tm_xml_attr_string(ip_, "ip", elem);
    port_ = elem->attr_int("port");
    tcpto_ = elem->attr_int("tcpto");
    brto_ = elem->attr_int_def("brto", 100);
    log_mode_ = elem->attr_int("log");
    log_sz_ = elem->attr_int("log_sz");
}

void tm_bridge_tcp::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    tm_canal* canal = require_real_parent()->as_canal();
    require_parent_type(canal, "Canal");
    if (!canal->attach_bridge(this)) {
        canal->raise("Уже есть " + tm_component_name_quoted(tag()) + " для ", false);
    }
    canal_ = canal;
    check_int_range(port_, 1, 65535, "port", false);
    check_int_range(tcpto_, 0, 86400, "tcpto", false);
    check_int_range(brto_, 1, 3000, "brto", false);
    transport_ = tm_tcp_transport(svr_ != 0, &core->threads);
    // Seconds become ticks of brto milliseconds: tcpto 60 with brto 100 gives 10.0 * 60 = 600, and
    // tcpto 0 gives 0, no limit. The range checks above keep the divisor above zero and the result
    // within int.
    const int idle_ticks = static_cast<int>((1000.0 / brto_) * tcpto_);
    engine_.reset(new qv_buf_transfer_1(canal, idle_ticks, brto_));
    check_int_range(log_mode_, 0, 2, "log", false);
    check_int_range(log_sz_, 1, 10000, "log_sz", false);
    if (log_mode_ != 0) {
        log_.reset(new qvCODE::qv_log);
        const bool temporary = core->log_flag != 0 || log_mode_ == 2;
        const std::string path = tm_path_log_file(name().empty() ? tag() : name(), temporary);
        log_->open(path.c_str(), static_cast<int64_t>(log_sz_) * 1000, 0);
        engine_->set_log(log_.get());
    }
}

const qvCODE::qv_tls_settings* tm_bridge_tcp::tls_in_use() {
    // The bridge's own "SSL" first: it hands the line to whoever connects.
    if (tls_block) return tls_block;
    return canal_ ? canal_->tls_settings() : nullptr;
}

void tm_bridge_tcp::start(qvCODE::qv_buf_parser_factory* protocol) {
    {
        tm_rlock l(&mutex_);
        // Cleared before the transport starts, so the channel's first links get the protocol's
        // engine until a client connects.
        active_ = false;
        protocol_ = protocol;
    }
    if (!transport_) return;
    qvCODE::qv_tcp_settings s;
    s.address = ip_;
    s.port = port_;
    s.factory = this;
    s.own_thread = true;
    s.tls = tls_in_use();
    if (svr_ && !s.tls) {
        const std::string text = message_prefix(true) + "port " + std::to_string(port_) +
                                 ": без TLS - любой клиент получает прямой доступ к линии устройств";
        if (core->log) core->log->war(text);
        if (log_) log_->war(text);
    }
    transport_->start(s);
}

void tm_bridge_tcp::stop() {
    {
        tm_rlock l(&mutex_);
        active_ = false;
    }
    // Called without mutex_, which the transport's thread takes in create.
    if (transport_) transport_->stop();
}

qvCODE::qv_buf_parser* tm_bridge_tcp::canal_create(void* context, const std::string& peer) {
    qvCODE::qv_buf_parser_factory* protocol;
    qv_buf_transfer_2* line = nullptr;
    {
        tm_rlock l(&mutex_);
        // Copied under the lock so that the protocol's create runs outside it.
        protocol = protocol_;
        if (active_) {
            // One link at a time carries the session: a second one (another
            // device connecting to a server channel) is refused.
            line = engine_->take_line();
            if (!line) return nullptr;
        }
    }
    if (!line) return protocol ? protocol->create(context, peer) : nullptr;
    // Matched by the set_link(false) in the device side's on_close; a server channel counts the
    // two against each other.
    canal_->set_link(true);
    return line;
}

qvCODE::qv_log* tm_bridge_tcp::canal_log() {
    qvCODE::qv_buf_parser_factory* protocol;
    {
        tm_rlock l(&mutex_);
        if (active_) return log_.get();
        protocol = protocol_;
    }
    return protocol ? protocol->log() : nullptr;
}

std::string tm_bridge_tcp::canal_name() {
    qvCODE::qv_buf_parser_factory* protocol;
    {
        tm_rlock l(&mutex_);
        protocol = protocol_;
    }
    return protocol ? protocol->name() : std::string();
}

void tm_bridge_tcp::end_session() {
    set_ok(false);
    tm_rlock l(&mutex_);
    active_ = false;
}

qvCODE::qv_buf_parser* tm_bridge_tcp::create(void*, const std::string&) {
    {
        tm_rlock l(&mutex_);
        if (active_ || !engine_) return nullptr;
        // Must be set before reconnect below: the link that replaces the dropped one calls
        // canal_create, which picks the device side only while the bridge is active.
        active_ = true;
    }
    set_ok(true);
    canal_->reconnect();
    engine_->reset();
    return engine_.get();
}

std::string tm_bridge_tcp::name() {
    return tm_str_or_empty(tm_ref::name.get());
}

bool tm_bridge_tcp::is_active() {
    tm_rlock l(&mutex_);
    return active_;
}

static const tm_type_registrar tm_bridge_types({{"bridgeTCP", tm_creator<tm_bridge_tcp>}});
