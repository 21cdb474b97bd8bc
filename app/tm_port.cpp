#include "app/tm_port.h"

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "qv/qv_time.h"

namespace {

// Tries of a link and the sleep before each.
const int kLinkTries = 20;
const int kLinkTryMs = 100;

}  // namespace

// ---- qv_buf_stub_factory ----

qvCODE::qv_buf_parser* qv_buf_stub_factory::create(void*, const std::string&) {
    return new qv_buf_stub;
}

qv_buf_stub_factory& qv_buf_stub_factory::global() {
    static qv_buf_stub_factory factory;
    return factory;
}

// ---- tm_port ----

tm_port::tm_port(tm_ref* parent) : tm_ref_ok(parent) {}

tm_port::~tm_port() = default;

const tm_attr_table<tm_port>& tm_port::attrs() {
    using a = tm_attr<tm_port>;
    static const tm_attr_table<tm_port> table{
        a("pper", &tm_port::pper_).range(0, 2000),
        a("ppause", &tm_port::ppause_).range(0, 2000),
        a("plisten", &tm_port::plisten_).range(0, 2),
        a("plistento", &tm_port::plistento_).only_with(&tm_port::plisten_, 5000).range(1000, 60000),
        a("morecon", &tm_port::morecon_).range(0, 2),
        a("kpsz", &tm_port::kpsz_).range(0, 4),
        a("log", &tm_port::log_mode_).range(0, 2),
        a("log_sz", &tm_port::log_sz_).range(1, 10000),
    };
    return table;
}

void tm_port::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    tm_load_attrs(*this, attrs(), elem);
}

void tm_port::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass == 1) {
        tm_check_attrs(*this, attrs());
        if (log_mode_ != 0) {
            const bool temporary = core->log_flag != 0 || log_mode_ == 2;
            const std::string path = tm_path_log_file(name().empty() ? tag() : name(), temporary);
            log_.open(path.c_str(), static_cast<int64_t>(log_sz_) * 1000, 0);
        }
    } else if (pass == 2) {
        if (canals_.empty()) raise("Нет каналов", false);
        if (protocols_.empty()) protocols_.push_back(&qv_buf_stub_factory::global());
        if (is_active()) {
            if (in_size_ > 0) shared_in_.reset(new uint8_t[in_size_]());
            if (out_size_ > 0) shared_out_.reset(new uint8_t[out_size_]());
        }
    }
}

int tm_port::add_protocol(bool active, qvCODE::qv_buf_parser_factory* factory, bool can_listen) {
    const int mode = active ? 1 : 0;
    if (mode_ < 0) {
        mode_ = mode;
    } else if (mode_ != mode) {
        raise("Недопустимо сочетание активного и пассивного протоколов.", false);
    }
    if (plisten_ != 0 && !can_listen)
        raise("Все компоненты должны уметь работать в режиме прослушивания.", false);
    protocols_.push_back(factory);
    return static_cast<int>(protocols_.size());
}

void tm_port::need_shared(int in_size, int out_size) {
    if (in_size > in_size_) in_size_ = in_size;
    if (out_size > out_size_) out_size_ = out_size;
}

int tm_port::add_canal(i_canal* canal) {
    canals_.push_back(canal);
    return static_cast<int>(canals_.size());
}

void tm_port::start() {
    set_ok_silent(false);
    for (i_canal* c : canals_) c->start(this);
}

void tm_port::stop() {
    for (i_canal* c : canals_) c->stop();
}

void tm_port::set_ok(bool ok) {
    tm_rlock l(&mutex_);
    report_ok(ok);
}

void tm_port::report_ok(bool ok) {
    // Decided and published under mutex_, so that a link that comes up while
    // the last one goes down is never shown as not OK.
    if (!ok && !containers_.empty()) return;
    tm_ref_ok::set_ok(ok);
}

bool tm_port::make_engines(void* context, const std::string& peer, std::vector<qvCODE::qv_buf_parser*>& out) {
    out.clear();
    for (qvCODE::qv_buf_parser_factory* f : protocols_) {
        qvCODE::qv_buf_parser* e = f->create(context, peer);
        if (!e) {
            for (qvCODE::qv_buf_parser* made : out) {
                if (made->owned()) delete made;
            }
            out.clear();
            return false;
        }
        out.push_back(e);
    }
    return true;
}

qvCODE::qv_buf_parser* tm_port::create(void* context, const std::string& peer) {
    i_canal* canal = nullptr;
    for (i_canal* c : canals_) {
        if (static_cast<void*>(c) == context) canal = c;
    }
    if (!canal) return nullptr;
    canal->set_link(true);
    const int speed = canal->get_int();
    std::vector<qvCODE::qv_buf_parser*> engines;
    for (int attempt = 0; attempt < kLinkTries; ++attempt) {
        qvCODE::qv_SleepMs(kLinkTryMs);
        tm_rlock l(&mutex_);
        if (morecon_ < 2 && !containers_.empty()) continue;
        if (!make_engines(context, peer, engines)) continue;
        const bool active = is_active();
        const bool shared = active && (shared_in_ || shared_out_);
        for (qvCODE::qv_buf_parser* e : engines) {
            e->set_speed(speed);
            if (shared) e->set_buffers(shared_in_.get(), in_size_, shared_out_.get(), out_size_);
        }
        qvCODE::qv_buf_parser* container;
        if (active) {
            int listen = plisten_;
            if (listen == 2) {
                listen = alternate_ ? 2 : 0;
                alternate_ = !alternate_;
            }
            for (qvCODE::qv_buf_parser* e : engines) e->set_flags(listen);
            if (listen != 0) {
                container = new qv_buf_listen_OK(this, canal, engines, plistento_);
            } else {
                container = new qv_buf_active_OK(this, canal, engines, pper_, ppause_);
            }
        } else {
            container = new qv_buf_passive_OK(this, canal, in_size_ > 0 ? in_size_ : 1024, engines);
        }
        containers_.push_back(container);
        report_ok(true);
        return container;
    }
    canal->set_link(false);
    return nullptr;
}

qvCODE::qv_log* tm_port::log() {
    return log_mode_ != 0 ? &log_ : nullptr;
}

std::string tm_port::name() {
    return tm_str_or_empty(tm_ref::name.get());
}

void tm_port::container_gone(qvCODE::qv_buf_parser* container, i_canal* canal) {
    {
        tm_rlock l(&mutex_);
        containers_.remove(container);
        report_ok(false);
    }
    canal->set_link(false);
}

int tm_port::live_links() {
    tm_rlock l(&mutex_);
    return static_cast<int>(containers_.size());
}

static const tm_type_registrar tm_port_types({{"port", tm_creator<tm_port>}});
