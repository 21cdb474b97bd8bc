#include "app/tm_dir_cleaner.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <exception>
#include <iterator>
#include <set>

#include "qv/qv_file.h"

using namespace qvCODE;

namespace {

struct pass_arg {
    tm_dir_cleaner* self;
    tm_dir_cleaner_settings settings;
};

void report(const tm_dir_cleaner_settings& s, size_t deleted, const char* why) {
    if (s.log) s.log->mes(std::to_string(deleted) + " файлов удалено (" + why + ") из: " + s.folder);
}

}  // namespace

tm_dir_cleaner::tm_dir_cleaner() = default;

tm_dir_cleaner::~tm_dir_cleaner() {
    // A pass thread uses this object until it clears the flag.
    for (;;) {
        {
            tm_rlock lock(&lock_);
            if (!running_) break;
        }
        usleep(10 * 1000);
    }
}

void tm_dir_cleaner::configure(const tm_dir_cleaner_settings& settings) {
    {
        tm_rlock lock(&lock_);
        if (settings_.size_limit > 0) return;
        settings_ = settings;
    }
    start();
}

bool tm_dir_cleaner::start() {
    tm_rlock lock(&lock_);
    if (running_) return false;
    running_ = true;
    const tm_dir_cleaner_settings s = settings_;
    tm_lock_release(&lock);
    if (!s.group) {
        pass(s);
        return true;
    }
    auto* arg = new pass_arg{this, s};
    if (qv_ThreadStart(s.group, thread_body, arg) != 0) {
        delete arg;
        tm_rlock again(&lock_);
        running_ = false;
        return false;
    }
    return true;
}

void tm_dir_cleaner::set_limits(int64_t size_bytes, int count) {
    bool lowered = false;
    for (;;) {
        {
            tm_rlock lock(&lock_);
            if (!running_) {
                lowered = count < settings_.count_limit || size_bytes < settings_.size_limit;
                settings_.size_limit = size_bytes;
                settings_.count_limit = count;
                break;
            }
        }
        usleep(100 * 1000);
    }
    if (lowered) start();
}

void* tm_dir_cleaner::thread_body(void* p) {
    auto* arg = static_cast<pass_arg*>(p);
    tm_dir_cleaner* const self = arg->self;
    const tm_dir_cleaner_settings s = arg->settings;
    delete arg;
    qv_thread_registry* const group = s.group;
    self->pass(s);
    qv_ThreadEnd(group);
}

void tm_dir_cleaner::pass(const tm_dir_cleaner_settings& s) {
    try {
        // Every matching file is listed: from a partial listing, in the
        // folder's own order, the oldest files could survive the newest.
        std::set<std::string> files;
        qv_ScanFiles(files, qv_ScanSpec{1, INT_MAX, s.folder, s.pattern});

        if (files.size() >= static_cast<size_t>(std::max(s.count_limit, 0))) {
            const size_t over = files.size() - static_cast<size_t>(std::max(s.count_limit, 0));
            auto end = std::next(files.begin(), static_cast<long>(over));
            for (auto it = files.begin(); it != end; ++it) std::remove(it->c_str());
            files.erase(files.begin(), end);
            report(s, over, "количество");
        }

        int64_t sum = 0;
        for (auto it = files.rbegin(); it != files.rend(); ++it) {
            const int64_t size = qv_FileSize(it->c_str());
            if (size > 0) sum += size;
            if (sum > s.size_limit) {
                // it.base() is one past the file that broke the limit.
                size_t deleted = 0;
                for (auto del = files.begin(); del != it.base(); ++del, ++deleted) std::remove(del->c_str());
                report(s, deleted, "размер");
                break;
            }
        }
    } catch (const std::exception& e) {
        if (s.log) s.log->err(std::string("tm_dir_cleaner: ") + e.what() + " " + s.folder);
    }
    tm_rlock lock(&lock_);
    running_ = false;
}
