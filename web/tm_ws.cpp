#include "web/tm_ws.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "qv/qv_cfg.h"
#include "qv/qv_file.h"
#include "qv/qv_locstr.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

constexpr int poll_ms = 50;
constexpr int group_wait_ms = 90000;

i_web* make_web(tm_queue* core, qv_thread_registry* group, i_restart* server) {
    return new tm_ws(core, group, server);
}

const tm_registration registration([] { tm_set_web_factory(make_web); });

}  // namespace

tm_ws::tm_ws(tm_queue* core, qv_thread_registry* group, i_restart* server)
    : core_(core), group_(group), server_(server) {}

tm_ws::~tm_ws() {
    stop();
    log_.close();
}

bool tm_ws::is_started() {
    tm_rlock l(&group_->lock);
    return !stopped_;
}

void tm_ws::start() {
    {
        tm_rlock l(&group_->lock);
        if (!stopped_) return;
        stopped_ = false;
    }
    const std::string path = tm_path_all_cfg();
    int log_size = 1000;
    try {
        qv_cfg settings(path.c_str());
        session_minutes_ = std::max(settings.get_int("HTTP_SESS", 5, true), 5);
        log_size = settings.get_int("LOG_SIZE_CONF", 1000, true);
        address_ = settings.get_string("HTTP_ADDR", "", true);
        port_ = settings.get_int("HTTP_PORT", 8081, true);
        tls_ = settings.get_int("HTTP_SSL", 0, true) != 0;
        lws_log_mask_ = settings.get_int("HTTP_WSLOG", 3, true);
        // Only a port moved here is written back: the user's text stays.
        const int read_port = port_;
        if (tls_ && port_ == 80) port_ = 443;
        if (!tls_ && port_ == 443) port_ = 80;
        if (port_ != read_port) settings.set_int("HTTP_PORT", port_);
        if (!settings.save()) qv_LogDefault().err(qv_LocMsg().file_write_err(path));
    } catch (...) {
        // A settings file that cannot be read is left as it is: the web
        // server still starts on its defaults, so that it can be repaired.
        qv_LogDefault().err(qv_LocMsg().file_read_err(path));
    }
    log_.open(tm_path_log_file("tm_web", true).c_str(), tm_log_size_limit(log_size), 0);
    {
        tm_rlock l(&group_->lock);
        running_ = true;
        if (qv_ThreadStart(group_, service_body, this) != 0) running_ = false;
    }
    std::set<std::string> files;
    qv_ScanFiles(files, qv_ScanSpec{1, 10000, tm_path_temp_local_dir(), "*"});
    for (const std::string& f : files) std::remove(f.c_str());
}

void tm_ws::stop() {
    {
        tm_rlock l(&group_->lock);
        if (stopped_) return;
        stopped_ = true;
    }
    for (;;) {
        {
            tm_rlock l(&group_->lock);
            if (!running_) break;
        }
        qv_SleepMs(poll_ms);
    }
    qv_ThreadWaitAll(group_, 0, group_wait_ms);
}

void* tm_ws::service_body(void* ws) {
    static_cast<tm_ws*>(ws)->service();
    return nullptr;
}

void tm_ws::service() {
    const std::string scheme = tls_ ? "HTTPS" : "HTTP";
    const std::string name = scheme + ":" + std::to_string(port_);
    qv_ThreadBegin(group_, name.c_str());
    log_.mes(scheme + " СТАРТ " + (tls_ ? "https" : "http") + "://" + address_ + ":" + std::to_string(port_));
    for (;;) {
        {
            tm_rlock l(&group_->lock);
            if (stopped_) break;
        }
        qv_SleepMs(poll_ms);
    }
    log_.mes(scheme + " СТОП");
    {
        tm_rlock l(&group_->lock);
        running_ = false;
    }
    qv_ThreadEnd(group_);
}
