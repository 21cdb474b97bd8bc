// Folder cleaner: keeps one folder of generated files (disturbance records,
// diagnostics archives) below a file-count and a total-size limit by deleting
// the oldest files, judged by path order. The server object owns the cleaner
// of the disturbance folder, which the IEC 60870-5-103 links trigger and the
// web configuration re-limits; the diagnostics archive uses its own.
#pragma once

#include <cstdint>
#include <string>

#include "qv/qv_log.h"
#include "qv/qv_thread.h"

// What the owner fills in before configure.
struct tm_dir_cleaner_settings {
    int64_t size_limit = 0;                       // bytes over all matching files; 0: not configured
    int count_limit = 0;                          // number of matching files
    std::string folder;                           // with a trailing "/"
    std::string pattern;                          // fnmatch pattern on the file name ("*": every file)
    qvCODE::qv_log* log = nullptr;                // not owned; null: no report lines
    qvCODE::qv_thread_registry* group = nullptr;  // not owned; null: passes run in the caller
};

// One folder's cleaner. Owned by whoever made it; start and set_limits may be
// called from any thread. lock_ guards settings_ and running_; a pass works
// on a copy of the settings taken when it began. Passes never overlap: a
// start during a pass is dropped, not queued.
class tm_dir_cleaner {
public:
    tm_dir_cleaner();
    // Waits until a running pass has ended.
    ~tm_dir_cleaner();
    tm_dir_cleaner(const tm_dir_cleaner&) = delete;
    tm_dir_cleaner& operator=(const tm_dir_cleaner&) = delete;

    // First set-up, then a pass. Ignored once a size limit above 0 is set:
    // a cleaner is configured once.
    void configure(const tm_dir_cleaner_settings& settings);
    // Requests a pass: in a thread of the group when there is one, otherwise
    // in the calling thread before this returns. False when a pass was
    // already running (nothing happens then) or its thread could not be made.
    bool start();
    // Waits in 100 ms steps until no pass runs, stores both limits and starts
    // a pass when either of them went down.
    void set_limits(int64_t size_bytes, int count);

private:
    static void* thread_body(void* arg);
    // Deletes what is over the limits; clears running_ at the end.
    void pass(const tm_dir_cleaner_settings& s);

    tm_rmutex lock_;
    tm_dir_cleaner_settings settings_;
    bool running_ = false;
};
