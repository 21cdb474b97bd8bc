/*
 * Implements the channels that carry a protocol over TCP or a serial port, and the TLS settings
 * they can borrow. Pass 1 of check ties a channel to its protocol and lock signal and builds its
 * transport; start then fills the transport's settings, so it does nothing before a successful
 * check. The base class decides which factory the transport sees: the protocol's own, or the
 * channel itself when a bridge is attached, so that the bridge can choose the engine for each new
 * link. Link changes come back through set_link as the channel's OK state.
 */
#include "app/tm_canal.h"

#include <sys/prctl.h>

#include <list>

#include "app/tm_bridge_tcp.h"
#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"
#include "qv/qv_str.h"

// ---- tm_canal ----

tm_canal::tm_canal(tm_ref* parent) : tm_ref_ok(parent) {}

tm_canal::~tm_canal() = default;

const tm_attr_table<tm_canal>& tm_canal::attrs() {
    static const tm_attr_table<tm_canal> table{tm_attr<tm_canal>("varlock", &tm_canal::varlock)};
    return table;
}

void tm_canal::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    tm_load_attrs(*this, attrs(), elem);
}

void tm_canal::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    i_protocol* protocol = require_real_parent()->as_protocol();
    require_parent_type(protocol, "protocol");
    protocol->add_canal(this);
    // Without varlock the channel is no consumer and lock_sig_ stays null, which is_locked reads
    // as unlocked.
    if (varlock.empty()) return;
    lock_sig_ = find_signal(core, varlock, "varlock", true);
    core->add_consumer(this);
    core->add_signal_link(lock_sig_, this);
}

bool tm_canal::attach_bridge(tm_bridge_tcp* bridge) {
    if (bridge_) return false;
    bridge_ = bridge;
    return true;
}

// Takes the waiting updates and judges by the newest alone: 1 followed by 0 means unlocked. A
// non-zero value locks only if neither aUNC nor aBAD is set. With no new update the previous
// answer stands, so locked_ has to persist between calls.
int tm_canal::is_locked() {
    if (!lock_sig_) return 0;
    // Covers both the taking of the updates and the change of locked_, so that concurrent callers
    // cannot store an older state over a newer one.
    tm_rlock l(&lock_mutex_);
    std::unique_ptr<tm_upd_list> changes = core->take_updates(this);
    if (changes && !changes->empty()) {
        const muDS& newest = changes->back().value;
        locked_ = newest.value != 0.0 && (newest.flags & (aUNC | aBAD)) == 0;
    }
    return locked_ ? 1 : 0;
}

std::string tm_canal::lock_text() {
    return " : " + tm_str_or_empty(tm_ref::name.get()) + " : " + varlock;
}

qvCODE::qv_buf_parser* tm_canal::create(void* context, const std::string& peer) {
    // Reached by the transport when start_factory has put the channel in the protocol's place;
    // null refuses the link.
    return bridge_ ? bridge_->canal_create(context, peer) : nullptr;
}

qvCODE::qv_log* tm_canal::log() {
    return bridge_ ? bridge_->canal_log() : nullptr;
}

std::string tm_canal::name() {
    return bridge_ ? bridge_->canal_name() : std::string();
}

// The session must end before the reconnect: the new link asks the bridge for an engine and gets
// the protocol's only once the bridge is inactive.
void tm_canal::on_delete() {
    if (bridge_) bridge_->end_session();
    reconnect();
}

std::string tm_canal::owner_name() {
    return bridge_ ? bridge_->name() : std::string();
}

qvCODE::qv_buf_parser_factory* tm_canal::start_factory(qvCODE::qv_buf_parser_factory* factory) {
    set_ok_silent(false);
    // Without a bridge the transport talks to the protocol's factory directly, and the factory
    // methods above are not in the path.
    if (!bridge_) return factory;
    bridge_->start(factory);
    return this;
}

void tm_canal::stop_bridge() {
    if (bridge_) bridge_->stop();
}

// ---- tm_tcp ----

tm_tcp::tm_tcp(tm_ref* parent) : tm_canal(parent) {}

tm_tcp::~tm_tcp() {
    // The transports hold pointers to this object and to for_init_, so they are stopped before the
    // members go.
    if (transport_) transport_->stop();
    if (init_client_) init_client_->stop();
}

const tm_attr_table<tm_tcp>& tm_tcp::attrs() {
    using a = tm_attr<tm_tcp>;
    // ip is demanded only when svr is 0, as a listening channel has no peer to name. iport may be
    // 0, which switches the pre-connection off, while port may not.
    static const tm_attr_table<tm_tcp> table{
        a("svr", &tm_tcp::svr_),
        a("ip", &tm_tcp::ip_).required().unless(&tm_tcp::svr_),
        a("port", &tm_tcp::port_).range(1, 65535),
        a("bitr", &tm_tcp::bitr_),
        a("log_to", &tm_tcp::log_to_).range(0, 3),
        a("iport", &tm_tcp::iport_).range(1, 65535).or_zero(),
        a("startpause", &tm_tcp::startpause_).range(0, 600),
        a("sockhold", &tm_tcp::sockhold_).range(0, 2),
    };
    return table;
}

void tm_tcp::load(qvCODE::qv_xml_elem* elem) {
    tm_canal::load(elem);
    tm_load_attrs(*this, attrs(), elem);
}

void tm_tcp::load_text(qvCODE::qv_xml_elem* elem) {
    if (elem->tag != "icmd") return;
    std::list<std::string> lines;
    qvCODE::qv_SplitAny(elem->text, lines, "\r\n");
    // Appends, so several "icmd" elements add up in document order; this happens during loading,
    // before an engine holds iterators into the vector.
    for_init_.commands.insert(for_init_.commands.end(), lines.begin(), lines.end());
}

void tm_tcp::check(int pass, tm_queue* core) {
    tm_canal::check(pass, core);
    if (pass != 1) return;
    tm_check_attrs(*this, attrs());
    transport_ = tm_tcp_transport(svr_ != 0, &core->threads);
    // Built only for a client channel with both a port and commands for the pre-connection;
    // otherwise the pointer stays null and init has nothing to do.
    if (!svr_ && iport_ != 0 && !for_init_.commands.empty()) {
        init_client_.reset(new qvCODE::qv_tcp_client(&core->threads));
    }
}

std::unique_ptr<qvCODE::qv_tcp> tm_tcp_transport(bool server, qvCODE::qv_thread_registry* group) {
    if (server) return std::unique_ptr<qvCODE::qv_tcp>(new qvCODE::qv_tcp_server(group));
    return std::unique_ptr<qvCODE::qv_tcp>(new qvCODE::qv_tcp_client(group));
}

void tm_tcp::start(qvCODE::qv_buf_parser_factory* factory) {
    if (!transport_) return;
    qvCODE::qv_tcp_settings s;
    s.factory = start_factory(factory);
    s.context = context();
    s.address = ip_;
    s.port = port_;
    s.initializer = this;
    s.dump_flags = log_to_;
    // The pause applies only while values_stale is set: startpause 30 gives 30 then and 0
    // otherwise.
    s.start_pause = core->values_stale ? startpause_ : 0;
    // Passing no lock object when varlock is empty spares the transport the question.
    s.lock = varlock.empty() ? nullptr : this;
    s.cache_mode = sockhold_;
    s.own_thread = true;
    s.tls = tls_block;
    transport_->start(s);
}

void tm_tcp::stop() {
    if (transport_) transport_->stop();
    if (init_client_) init_client_->stop();
    stop_bridge();
}

// A client channel mirrors its single link, while a server channel is OK as long as one link is
// open: two up and one down leave open_ at 1 and the channel still OK. A surplus down at 0 is
// ignored, so the count never goes negative. The lock keeps the count and the OK state in step.
void tm_tcp::set_link(bool up) {
    tm_rlock l(&link_mutex_);
    if (!svr_) {
        set_ok(up);
        return;
    }
    if (up) {
        ++open_;
    } else if (open_ > 0) {
        --open_;
    }
    set_ok(open_ > 0);
}

int tm_tcp::open_links() {
    tm_rlock l(&link_mutex_);
    return open_;
}

void tm_tcp::reconnect() {
    if (transport_) transport_->reconnect();
}

// Runs the short command session on iport with the channel's own address and TLS settings. Both
// paths return true, so the outcome of the pre-connection is not passed on to the caller.
bool tm_tcp::init(qvCODE::qv_log* log) {
    if (svr_ || iport_ == 0 || for_init_.commands.empty() || !init_client_) return true;
    for_init_.log_ = log;
    qvCODE::qv_tcp_settings s;
    s.address = ip_;
    s.port = iport_;
    s.factory = &for_init_;
    s.dump_flags = 3;
    s.cache_mode = sockhold_;
    s.own_thread = false;
    s.tls = tls_block;
    // The pre-connection runs in this thread and names it after itself; the
    // channel's thread keeps its own name.
    char own_name[17] = {0};
    // PR_GET_NAME writes at most 16 bytes including the terminator, so the buffer holds any thread
    // name.
    prctl(PR_GET_NAME, own_name, 0, 0, 0);
    init_client_->start(s);
    qvCODE::qv_SetThreadName(own_name);
    return true;
}

qvCODE::qv_buf_parser* tm_tcp::t_for_init::create(void*, const std::string&) {
    // Each pre-connection gets a fresh engine that starts at the first command. It keeps iterators
    // into commands, so the vector must not change while the engine lives.
    return new tm_tcp_init(commands);
}

std::string tm_tcp::t_for_init::name() {
    return "TCP_INIT";
}

// ---- tm_tcp_init ----

tm_tcp_init::tm_tcp_init(const std::vector<std::string>& commands)
    : in_(), end_(commands.end()), next_(commands.begin()) {}

// Moves to the next command on each quiet pass and returns 0 once none is left. With commands A
// and B and a silent peer, the first pass loads A, the second B and the third ends the session.
int tm_tcp_init::process(int n) {
    // A talkative peer still gets its commands, one per ten blocks.
    if (n > 0) {
        if (++blocks_ < 10) return -1;
        blocks_ = 0;
    }
    if (next_ == end_) return 0;
    // Copied because out_buffer hands out a writable pointer; the shared list stays intact for the
    // next pre-connection.
    current_ = *next_++;
    return -1;
}

uint8_t* tm_tcp_init::out_buffer() {
    return reinterpret_cast<uint8_t*>(&current_[0]);
}

// ---- tm_com ----

tm_com::tm_com(tm_ref* parent) : tm_canal(parent) {
    // Both zeros lie outside the ranges in attrs, so a port whose speed or data bits were never
    // given fails pass 1.
    settings_.baud = 0;
    settings_.data_bits = 0;
}

tm_com::~tm_com() {
    if (com_) com_->stop();
}

const tm_attr_table<tm_com>& tm_com::attrs() {
    using a = tm_attr<tm_com>;
    using s = qvCODE::qv_com_settings;
    // The entries write straight into settings_, the record that start later hands to the port.
    static const tm_attr_table<tm_com> table{
        a("cfn", &tm_com::settings_, &s::port).required(),
        a("cbod", &tm_com::settings_, &s::baud).range(10, 10000000),
        a("cbit", &tm_com::settings_, &s::data_bits).range(5, 8),
        a("cpar", &tm_com::settings_, &s::parity).range(0, 4),
        a("cstop", &tm_com::settings_, &s::stop_bits).range(0, 2),
        a("crts", &tm_com::settings_, &s::rts),
        a("cdtr", &tm_com::settings_, &s::dtr),
        a("log_to", &tm_com::settings_, &s::dump_flags).range(0, 3),
        a("startpause", &tm_com::settings_, &s::start_pause).range(0, 600),
        a("hush", &tm_com::settings_, &s::hush).range(0, 60),
    };
    return table;
}

void tm_com::load(qvCODE::qv_xml_elem* elem) {
    tm_canal::load(elem);
    tm_load_attrs(*this, attrs(), elem);
}

void tm_com::check(int pass, tm_queue* core) {
    tm_canal::check(pass, core);
    if (pass != 1) return;
    tm_check_attrs(*this, attrs());
    settings_.context = context();
    com_.reset(new qvCODE::qv_com(&core->threads));
}

void tm_com::start(qvCODE::qv_buf_parser_factory* factory) {
    if (!com_) return;
    settings_.factory = start_factory(factory);
    // The zero goes into settings_ itself, so it also holds for later starts of this object.
    if (!core->values_stale) settings_.start_pause = 0;
    settings_.lock = varlock.empty() ? nullptr : this;
    com_->start(settings_);
}

void tm_com::stop() {
    if (com_) com_->stop();
    stop_bridge();
}

void tm_com::reconnect() {
    if (com_) com_->reopen();
}

// ---- tm_ssl ----

void tm_ssl::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    tm_xml_attr_string(cafile_, "sslcafile", elem);
    tm_xml_attr_string(capath_, "sslcapath", elem);
    tm_xml_attr_string(certfile_, "sslcertfile", elem);
    tm_xml_attr_string(keyfile_, "sslkeyfile", elem);
    block_.permissive = elem->attr_int("sslpermissive");
}

void tm_ssl::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    tm_ssl_set* set = require_real_parent()->as_ssl_set();
    require_parent_type(set, tm_component_name("canalTCP") + ", " + tm_component_name("bridgeTCP"));
    // A parent takes one TLS block; a second "SSL" under it finds the pointer set and is rejected.
    if (set->tls_block) raise_already(tm_component_name_quoted(tag()), true);
    resolve(cafile_, "sslcafile", false, core);
    resolve(capath_, "sslcapath", true, core);
    resolve(certfile_, "sslcertfile", false, core);
    resolve(keyfile_, "sslkeyfile", false, core);
    // The block borrows the strings' buffers, so these lines must follow resolve, which rewrites
    // the strings, and the strings must not change afterwards. An empty name becomes null.
    block_.ca_file = cafile_.empty() ? nullptr : cafile_.c_str();
    block_.ca_path = capath_.empty() ? nullptr : capath_.c_str();
    block_.cert_file = certfile_.empty() ? nullptr : certfile_.c_str();
    block_.key_file = keyfile_.empty() ? nullptr : keyfile_.c_str();
    if (block_.permissive && core->log) {
        core->log->war(message_prefix(true) + "sslpermissive: сертификаты проверяются не полностью");
    }
    // The parent keeps a pointer into this object, which must therefore outlive the transports
    // started with it.
    set->tls_block = &block_;
}

void tm_ssl::resolve(std::string& file, const char* attr, bool folder, tm_queue* core) {
    bool found = false;
    // The name is replaced by the path whether or not it was found; a missing file or folder only
    // writes a warning and does not fail the check.
    file = tm_path_tls_file(file, found);
    if (found || !core->log) return;
    const qvCODE::qv_locmsg& msg = qvCODE::qv_LocMsg();
    core->log->war(std::string(attr) + " " + (folder ? msg.dir_find_err(file) : msg.file_find_err(file)));
}

// Runs during static initialisation, so the tags have their creators before main begins.
static const tm_type_registrar tm_canal_types({{"INPUT", tm_creator<tm_in>},
                                               {"OUTPUT", tm_creator<tm_out>},
                                               {"canalTCP", tm_creator<tm_tcp>},
                                               {"canalSerial", tm_creator<tm_com>},
                                               {"SSL", tm_creator<tm_ssl>}});
