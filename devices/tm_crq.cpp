#include "devices/tm_crq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

#include "app/tm_paths.h"
#include "app/tm_queue.h"
#include "app/tm_registry.h"
#include "app/tm_sig.h"
#include "archive/tm_dbi.h"
#include "devices/tm_crq_request.h"
#include "qv/qv_sys.h"
#include "qv/qv_time.h"

namespace {

constexpr int k_period_ms = 50;
constexpr int k_retry_ms = 1000;
constexpr lws_usec_t k_tick_us = k_period_ms * LWS_US_PER_MS;
// The most one write hands the socket.
constexpr size_t k_piece = 124;
constexpr size_t k_header_max = 124;
const char* const k_time_format = "%d-%m-%Y %H:%M:%S.%V";

// Channel names are sent with their type letter in upper case; other first
// characters as they are.
std::string sent_name(const std::string& name) {
    std::string out = name;
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

// "address:port" of the connection's peer. The listener is a dual-stack one
// even on an IPv4 address, so an IPv4 peer may come as a mapped IPv6 one.
std::string peer_text(lws* wsi) {
    const int fd = lws_get_socket_fd(wsi);
    std::string address;
    int port = 0;
    qvCODE::qv_PeerAddress(fd, address, port);
    if (address.empty()) {
        sockaddr_in6 a{};
        socklen_t len = sizeof a;
        char text[INET6_ADDRSTRLEN] = "";
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 && a.sin6_family == AF_INET6) {
            if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
                inet_ntop(AF_INET, &a.sin6_addr.s6_addr[12], text, sizeof text);
            } else {
                inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
            }
            port = ntohs(a.sin6_port);
        }
        address = text;
    }
    return address + ":" + std::to_string(port);
}

// The request line's target as the client sent it, rebuilt from the URI and
// the query's pieces that libwebsockets keeps apart (it has already decoded
// percent escapes and '+' in them); empty for a request that is no GET.
std::string request_target(lws* wsi) {
    const int n = lws_hdr_total_length(wsi, WSI_TOKEN_GET_URI);
    if (n <= 0) return "";
    std::vector<char> buffer(static_cast<size_t>(n) + 1);
    const int copied = lws_hdr_copy(wsi, buffer.data(), n + 1, WSI_TOKEN_GET_URI);
    if (copied <= 0) return "";
    std::string target(buffer.data(), static_cast<size_t>(copied));
    const int args = lws_hdr_total_length(wsi, WSI_TOKEN_HTTP_URI_ARGS);
    if (args <= 0) return target;
    buffer.resize(static_cast<size_t>(args) + 1);
    // args counts the pieces and one separator between each two: at most
    // args + 1 pieces, empty ones included.
    for (int i = 0; i <= args; ++i) {
        const int m = lws_hdr_copy_fragment(wsi, buffer.data(), args + 1, WSI_TOKEN_HTTP_URI_ARGS, i);
        if (m < 0) break;
        target += i == 0 ? '?' : '&';
        target.append(buffer.data(), static_cast<size_t>(m));
    }
    return target;
}

// libwebsockets formats every log line in one static buffer, whatever the
// context: the services make and destroy their contexts, which logs, one at
// a time. Taken alone, never with another lock.
std::mutex& lifecycle_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

void destroy_context(lws_context* context) {
    std::lock_guard<std::mutex> l(lifecycle_lock());
    lws_context_destroy(context);
}

// One write of at most k_piece bytes (the header: k_header_max); false when
// the library refused it.
bool write_piece(lws* wsi, const char* data, size_t n) {
    unsigned char buffer[LWS_PRE + k_header_max];
    std::memcpy(buffer + LWS_PRE, data, n);
    return lws_write(wsi, buffer + LWS_PRE, n, LWS_WRITE_HTTP) == static_cast<int>(n);
}

}  // namespace

// ---- tm_crq_ch ----

void tm_crq_ch::load(qvCODE::qv_xml_elem* elem) {
    tm_ref::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    sig = elem->attr("sig");
    crqc = elem->attr("crqc");
    crqi = elem->attr_int("crqi");
    crqt = elem->attr_int("crqt");
    crqn = elem->attr_int("crqn");
}

void tm_crq_ch::check(int pass, tm_queue* core) {
    tm_ref::check(pass, core);
    if (pass != 1) return;
    check_int_range(crqi, 0, 5, "crqi", false);
    check_int_range(crqt, 0, 5, "crqt", false);
    require_string(crqc, "crqc", false);
    tm_crq* service = require_real_parent()->as_crq();
    require_parent_tag(service, "CRQsvr");
    signal = find_signal(core, sig, "sig", false);
    flags = static_cast<uint16_t>(crqi | crqt << tm_crq_tariff_shift | (crqn ? tm_crq_cumulative : 0));
    service->add_channel(this);
}

std::string tm_crq_ch::title() const {
    return sig + " " + crqc + " " + tm_ref::title();
}

// ---- tm_crq: configuration ----

// One request while its answer is built.
struct tm_crq::request {
    std::string& text;
    uint16_t flags = 0;
    long long t1 = 0;
    long long t2 = 0;
    enum { current, archive, description } writer = current;
    // The channel name of the description written last.
    const std::string* described = nullptr;
};

struct tm_crq::tick_timer {
    lws_sorted_usec_list_t sul;
    lws_context* context;
};

tm_crq::tm_crq(tm_ref* parent) : tm_ref_ok(parent) {}

tm_crq::~tm_crq() = default;

void tm_crq::load(qvCODE::qv_xml_elem* elem) {
    tm_ref_ok::load(elem);
    if (!tm_xml_elem_is_ref(elem)) return;
    ip_ = elem->attr("ip");
    port_ = elem->attr_int("port");
    crqmax_kb_ = elem->attr_int("crqmax");
    tz_text_ = elem->attr("TZ");
    tz_ = elem->attr_int("TZ");
    https_ = elem->attr_int("https") != 0;
    log_mode_ = elem->attr_int("log");
    log_sz_ = elem->attr_int("log_sz");
}

void tm_crq::check(int pass, tm_queue* core) {
    tm_ref_ok::check(pass, core);
    if (pass != 1) return;
    tz_system_ = tz_text_.empty();
    if (tz_system_) tz_ = 0;
    check_int_range(tz_, -12, 14, "TZ", false);
    tz_west_ = -tz_ * 3600;
    check_int_range(port_, 1, 65535, "port", false);
    check_int_range(crqmax_kb_, 1, 1024, "crqmax", false);
    crqmax_ = crqmax_kb_ * 1024;
    check_int_range(log_mode_, 0, 2, "log", false);
    check_int_range(log_sz_, 1, 10000, "log_sz", false);
    if (log_mode_ != 0) {
        own_log_.reset(new qvCODE::qv_log);
        const bool temporary = core->log_flag != 0 || log_mode_ == 2;
        own_log_->open(tm_path_log_file(var_ok, temporary).c_str(), static_cast<int64_t>(log_sz_) * 1000, 0);
    }
}

void tm_crq::add_channel(tm_crq_ch* channel) {
    const auto same = by_name_.equal_range(channel->crqc);
    for (auto it = same.first; it != same.second; ++it) {
        if (it->second->flags != channel->flags) continue;
        std::string text = "уже есть " + tm_component_name("CRQch") + " имя '" + channel->crqc + "'";
        const int interval = channel->flags & tm_crq_interval_bits;
        if (interval) text += ", архивный интервал '" + std::string(tm_crq_interval_names[interval]) + "'";
        if (channel->flags & tm_crq_cumulative) text += ", накопительный итог";
        raise(text, false);
    }
    // Both go after the channels of equal keys: registration order.
    by_name_.emplace(channel->crqc, channel);
    const auto type = static_cast<unsigned char>(channel->crqc[0]);
    by_type_[type].emplace(tm_crq_number(channel->crqc.substr(1), 0), channel);
}

// ---- tm_crq: answers ----

std::string tm_crq::header(size_t length) {
    char text[k_header_max + 1];
    std::snprintf(
        text, sizeof text,
        "HTTP/1.0 200 OK\r\nServer: tm_server\r\nContent-Type: text/plain\r\nContent-Length: %u\r\n\r\n",
        static_cast<unsigned>(length));
    return text;
}

bool tm_crq::build_answer(const std::string& target, std::string& text) {
    text.clear();
    if (target.size() < 4 || target.compare(1, 3, "crq") != 0) return false;
    const size_t query = target.find('?', 4);
    if (query == std::string::npos) return false;
    const std::map<std::string, std::string> params = tm_crq_params(target.substr(query + 1));
    const std::string& req = tm_crq_param(params, "req");
    request r{text};
    if (req == "current") {
        text = "ShortChanName,Value,State\r\n";
        r.flags = 1 << tm_crq_tariff_shift;
    } else if (req == "archive" || req == "total") {
        r.writer = request::archive;
        r.flags = static_cast<uint16_t>(tm_crq_interval_code(tm_crq_param(params, "interval")));
        if (req == "total") r.flags |= tm_crq_cumulative;
        tzset();
        const int zone = tz_system_ ? static_cast<int>(timezone) : tz_west_;
        r.t1 = tm_crq_time(tm_crq_param(params, "t1"), zone);
        r.t2 = tm_crq_time(tm_crq_param(params, "t2"), zone);
        text = "ShortChanName,Value,State,Time";
        const std::string& tariff = tm_crq_param(params, "tariff");
        if (!tariff.empty()) {
            text += ",Tariff";
            r.flags |= tm_crq_tariff_column | tm_crq_tariff_mask(tariff);
        } else {
            r.flags |= 1 << tm_crq_tariff_shift;
        }
        text += "\r\n";
    } else if (req == "chan_info") {
        r.writer = request::description;
        r.flags = tm_crq_description;
    } else if (req == "gettime") {
        qvCODE::qv_DateToText(text, k_time_format, qvCODE::qv_NowMs());
        return true;
    } else if (req.empty()) {
        text = "error: no parameter 'req'";
        return true;
    } else {
        text = "error: request '" + req + "' is not supported";
        return true;
    }
    write_channels(r, params);
    return true;
}

bool tm_crq::write_channels(request& r, const std::map<std::string, std::string>& params) {
    if (!tm_crq_param(params, "g1").empty()) {
        for (size_t n = 1; n <= params.size(); ++n) {
            const std::string& name = tm_crq_param(params, ("g" + std::to_string(n)).c_str());
            if (name.empty()) break;
            const auto same = by_name_.equal_range(name);
            for (auto it = same.first; it != same.second; ++it) {
                if (!write_row(r, it->second, name)) return false;
            }
        }
        return true;
    }
    const std::string& type = tm_crq_param(params, "type");
    const long long n1 = tm_crq_number(tm_crq_param(params, "n1"), 1);
    const long long n2 = tm_crq_number(tm_crq_param(params, "n2"), 999999);
    if (n1 > n2) return true;
    for (const auto& t : by_type_) {
        if (!type.empty() && t.first != static_cast<unsigned char>(type[0])) continue;
        const auto end = t.second.upper_bound(n2);
        for (auto it = t.second.lower_bound(n1); it != end; ++it) {
            if (!write_row(r, it->second,
                           std::string(1, static_cast<char>(t.first)) + std::to_string(it->first)))
                return false;
        }
    }
    return true;
}

bool tm_crq::write_row(request& r, tm_crq_ch* channel, const std::string& name) {
    if (r.flags & tm_crq_description) {
        if (r.described && *r.described == channel->crqc) return true;
        r.described = &channel->crqc;
        write_description(r, channel, sent_name(name));
    } else {
        constexpr uint16_t kind = tm_crq_interval_bits | tm_crq_cumulative;
        if ((channel->flags & kind) != (r.flags & kind)) return true;
        const int tariff = (channel->flags & tm_crq_tariff_bits) >> tm_crq_tariff_shift;
        if (!(r.flags & 1u << (tm_crq_tariff_shift + tariff))) return true;
        if (r.writer == request::current) {
            write_current(r, channel, sent_name(name));
        } else if (!write_archive(r, channel, sent_name(name))) {
            return false;
        }
    }
    if (r.text.size() > static_cast<size_t>(crqmax_)) {
        r.text = "error: too long answer, more " + std::to_string(crqmax_ / 1024) + " kB";
        return false;
    }
    return true;
}

void tm_crq::write_current(request& r, tm_crq_ch* channel, const std::string& name) {
    muDS value;
    {
        tm_rlock l(&core->signal_mutex);
        value = channel->signal->value;
    }
    r.text += name + "," + tm_format_double(channel->signal->precision, value.value) +
              tm_db_state_code_text(value.flags) + "\r\n";
}

bool tm_crq::write_archive(request& r, tm_crq_ch* channel, const std::string& name) {
    auto* archive = dynamic_cast<tm_dbi*>(core->measurement_archive());
    if (!archive) {
        r.text = "error: " + r.text;
        return false;
    }
    tm_crq_query q;
    q.out = &r.text;
    q.sig = channel->signal;
    q.from = r.t1;
    q.to = r.t2;
    q.time_format = k_time_format;
    q.limit = crqmax_;
    q.prefix = name;
    q.zone = tz_west_;
    q.local_time = tz_system_;
    const size_t start = r.text.size();
    if (archive->query_crq_csv(q) == 0) {
        // The archive's text (closed, or the database's error) is all it gave.
        r.text = "error: " + r.text;
        return false;
    }
    if (r.flags & tm_crq_tariff_column) {
        const std::string column = "," + std::to_string(channel->crqt);
        for (size_t at = r.text.find("\r\n", start); at != std::string::npos;
             at = r.text.find("\r\n", at + column.size() + 2))
            r.text.insert(at, column);
    }
    return true;
}

void tm_crq::write_description(request& r, tm_crq_ch* channel, const std::string& name) {
    const std::string* unit = channel->signal->unit();
    r.text += "Name=" + name + "\r\nUnits=" + (unit ? *unit : std::string()) +
              "\r\nArc=" + (channel->signal->archive_id ? "YES" : "NO") + "\r\n";
}

// ---- tm_crq: connections ----

int tm_crq::callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    lws_context* context = lws_get_context(wsi);
    auto* self = context ? static_cast<tm_crq*>(lws_context_user(context)) : nullptr;
    auto** slot = static_cast<tm_crq_answer**>(user);
    if (!self) return lws_callback_http_dummy(wsi, reason, user, in, len);
    // Nothing may be thrown through the library.
    try {
        switch (reason) {
            case LWS_CALLBACK_HTTP:
                return self->on_request(wsi, slot);
            case LWS_CALLBACK_HTTP_WRITEABLE:
                return self->on_writeable(wsi, slot);
            case LWS_CALLBACK_CLOSED_HTTP:
                self->release(slot);
                break;
            case LWS_CALLBACK_HTTP_FILE_COMPLETION:
                self->log_mes("http:" + peer_text(wsi) + " :стоп");
                return -1;
            default:
                break;
        }
    } catch (const std::exception& e) {
        self->log_err(self->prefix() + e.what());
        return -1;
    }
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}

int tm_crq::on_request(lws* wsi, tm_crq_answer** slot) {
    const std::string target = request_target(wsi);
    if (target.empty()) return -1;
    log_mes(peer_text(wsi) + " :GET " + target);
    std::string text;
    if (!build_answer(target, text)) return -1;
    std::unique_ptr<tm_crq_answer> answer(new tm_crq_answer);
    answer->text = header(text.size());
    const size_t head = answer->text.size();
    answer->text += text;
    if (!write_piece(wsi, answer->text.data(), head)) {
        log_err("ошибка GET: libwebsocket_write");
        return -1;
    }
    answer->sent = head;
    *slot = answer.get();
    answers_.emplace(answer.get(), std::move(answer));
    lws_callback_on_writable(wsi);
    return 0;
}

int tm_crq::on_writeable(lws* wsi, tm_crq_answer** slot) {
    tm_crq_answer* answer = *slot;
    // The library calls back only once what it kept of the last write has
    // gone out: after the last piece that is the time to close.
    if (!answer || answer->sent >= answer->text.size()) return -1;
    do {
        const size_t n = std::min(k_piece, answer->text.size() - answer->sent);
        if (!write_piece(wsi, answer->text.data() + answer->sent, n)) return -1;
        answer->sent += n;
    } while (answer->sent < answer->text.size() && !lws_send_pipe_choked(wsi));
    lws_callback_on_writable(wsi);
    return 0;
}

void tm_crq::release(tm_crq_answer** slot) {
    if (!slot || !*slot) return;
    answers_.erase(*slot);
    *slot = nullptr;
}

// ---- tm_crq: the service thread ----

void tm_crq::start() {
    tm_rlock l(&core->threads.lock);
    if (!stopped_) return;
    stopped_ = false;
    // A thread that has not left yet goes on serving, as available as it is.
    if (running_) return;
    set_ok_silent(false);
    running_ = true;
    if (qvCODE::qv_ThreadStart(&core->threads, service_body, this) != 0) {
        running_ = false;
        stopped_ = true;
    }
}

void tm_crq::stop() {
    tm_rlock l(&core->threads.lock);
    stopped_ = true;
    if (context_) lws_cancel_service(context_);
}

bool tm_crq::stopping() {
    tm_rlock l(&core->threads.lock);
    return stopped_;
}

void* tm_crq::service_body(void* arg) {
    auto* self = static_cast<tm_crq*>(arg);
    tm_queue* const core = self->core;
    core->register_thread(("CRQ:" + self->var_ok).c_str());
    for (;;) {
        try {
            self->log_mes(self->prefix() + "СТАРТ " + self->ip_ + ":" + std::to_string(self->port_));
            self->serve();
        } catch (const std::exception& e) {
            const std::string text = self->prefix() + e.what();
            if (core->log) core->log->err(text);
            self->log_err(text);
            tm_rlock l(&core->threads.lock);
            self->running_ = false;
            break;
        }
        tm_rlock l(&core->threads.lock);
        // A start that came while the loop was leaving finds this thread
        // still counted as running: it goes on for it.
        if (self->stopped_) {
            self->running_ = false;
            break;
        }
    }
    self->log_mes(self->prefix() + "СТОП");
    qvCODE::qv_ThreadEnd(&core->threads);
}

void tm_crq::tick(lws_sorted_usec_list_t* sul) {
    tick_timer* t = lws_container_of(sul, tick_timer, sul);
    lws_sul_schedule(t->context, 0, &t->sul, tick, k_tick_us);
}

void tm_crq::serve() {
    static const lws_protocols protocols[] = {
        {"http-only", callback, sizeof(tm_crq_answer*), 0, 0, nullptr, 0},
        {nullptr, nullptr, 0, 0, 0, nullptr, 0},
    };
    set_ok_silent(false);
    const std::string crt = tm_path_tls_crt();
    const std::string key = tm_path_tls_key();
    // The context listens through one vhost made after it: a context that
    // fails at its listener leaks a little of the library's memory at every
    // retry, a vhost nothing, so only the vhost is retried.
    lws_context_creation_info info;
    std::memset(&info, 0, sizeof info);
    info.port = CONTEXT_PORT_NO_LISTEN;
    info.protocols = protocols;
    info.options = LWS_SERVER_OPTION_EXPLICIT_VHOSTS | (https_ ? LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT : 0);
    info.gid = -1;
    info.uid = -1;
    info.max_http_header_pool = 20;
    info.user = this;
    lws_context_creation_info vhost = info;
    vhost.port = port_;
    vhost.iface = ip_.empty() ? nullptr : ip_.c_str();
    vhost.options = LWS_SERVER_OPTION_FAIL_UPON_UNABLE_TO_BIND;
    if (https_) {
        // Without this bit the library makes the vhost plain, files or not.
        vhost.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
        vhost.ssl_cert_filepath = crt.c_str();
        vhost.ssl_private_key_filepath = key.c_str();
        // The answers are written as HTTP/1 bytes: no HTTP/2 on this port.
        vhost.alpn = "http/1.1";
    }

    bool failed_before = false;
    // Every failure is logged; the first one shows as a change to not OK.
    // Then a second's pause in steps that see a stop.
    const auto failed = [&](int error) {
        log_err(prefix() + "не удалось инициализировать - " + qvCODE::qv_StrError(error));
        if (!failed_before) set_ok_silent(true);
        failed_before = true;
        set_ok(false);
        for (int waited = 0; waited < k_retry_ms && !stopping(); waited += k_period_ms)
            qvCODE::qv_SleepMs(k_period_ms);
    };
    while (!stopping()) {
        lws_context* made;
        int error;
        {
            std::lock_guard<std::mutex> l(lifecycle_lock());
            errno = 0;
            made = lws_create_context(&info);
            error = errno;
        }
        if (!made) {
            failed(error);
            continue;
        }
        std::unique_ptr<lws_context, void (*)(lws_context*)> context(made, destroy_context);
        bool listening = false;
        while (!listening && !stopping()) {
            {
                std::lock_guard<std::mutex> l(lifecycle_lock());
                errno = 0;
                listening = lws_create_vhost(made, &vhost) != nullptr;
                error = errno;
            }
            if (!listening) failed(error);
        }
        if (!listening) break;
        set_ok(true);
        {
            tm_rlock l(&core->threads.lock);
            context_ = made;
        }
        tick_timer timer;
        std::memset(&timer, 0, sizeof timer);
        timer.context = made;
        lws_sul_schedule(made, 0, &timer.sul, tick, k_tick_us);
        while (!stopping()) lws_service(made, 0);
        lws_sul_schedule(made, 0, &timer.sul, tick, LWS_SET_TIMER_USEC_CANCEL);
        {
            tm_rlock l(&core->threads.lock);
            context_ = nullptr;
        }
        // Closing the connections releases their answers.
        context.reset();
    }
    answers_.clear();
}

void tm_crq::log_mes(const std::string& text) {
    if (own_log_) own_log_->mes(text);
}

void tm_crq::log_err(const std::string& text) {
    if (own_log_) own_log_->err(text);
}

std::string tm_crq::prefix() const {
    return "CRQ:" + var_ok + ": ";
}

static const tm_type_registrar tm_crq_types({{"CRQsvr", tm_creator<tm_crq>},
                                             {"CRQch", tm_creator<tm_crq_ch>}});
