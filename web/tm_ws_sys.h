// What the configurator's commands reach beyond the program: system
// programs (gzip, findfs, mount, umount, ntpq) and the installation's scripts
// (tm_update.sh, tm_sys.sh), always started directly with an argument
// vector and never through a shell, so that no text from the web is
// interpreted; the archive backup to a folder or to a disk found by its
// label ("backupdb"); the system script thread ("setsys", the memory-card
// mount of "dbpart"); and the rule that turns a user name into a piece of
// a file name. Used by the "tm_send" commands (web/tm_ws_conf.h,
// web/tm_ws_update.h and the dispatcher).
#pragma once

#include <string>
#include <vector>

#include "qv/qv_log.h"

class tm_ws_protocol_SEND;

// One start of a program.
struct tm_ws_command {
    // The program (looked up along PATH unless it holds a '/'), then its
    // arguments, each passed as it is.
    std::vector<std::string> argv;
    // The file that takes the program's standard output and standard error
    // (replaced, or appended to with append); empty: /dev/null. A symbolic
    // link in its place is not followed.
    std::string output;
    bool append = false;
    // The longest the program may run before it is killed.
    int limit_ms = 600000;
};

// The argument vector joined by blanks, for the logs.
std::string tm_ws_command_text(const tm_ws_command& command);

// Runs the command and waits for it, on the caller's thread. The exit
// status (0 to 255; 128 + the signal for a program ended by a signal), or
// -1 with error = the errno when it could not be run at all: program not
// found (ENOENT), output file not opened, fork failed, or killed at its
// time limit (ETIMEDOUT). A program that cannot be executed once found
// ends with status 255.
int tm_ws_run_program(const tm_ws_command& command, int& error);

// The most of a program's output that tm_ws_run_capture keeps.
constexpr size_t tm_ws_capture_limit = 10000;

// Runs the command as tm_ws_run_program does, its standard output and errors
// read through a pipe instead of a file: text = their first
// tm_ws_capture_limit bytes (the rest is read and dropped). The output field
// of the command is not used; the time limit covers the whole run. The
// result and error as tm_ws_run_program's.
int tm_ws_run_capture(const tm_ws_command& command, std::string& text, int& error);

// tm_ws_run_program with its log lines: the command text (MES), then
// "status=" + status (MES). When it could not be run, error = "call system"
// + the system error text, also as an ERR line, and -1.
int tm_ws_call_system(const tm_ws_command& command, qvCODE::qv_log& log, std::string& error);

// A user name as a piece of a file or folder name: every character other
// than an ASCII letter or digit, '_', '-' and '.' becomes one '_', and a
// leading '.' becomes '_'.
std::string tm_ws_safe_name(const std::string& name);

// "backupdb", the rest of the message from pos being the target: an
// absolute folder ("/..."), or a disk label, '/' and a folder below the
// disk's root. Needs right 19 (without it the rights answer, and the
// connection closes). Copies every file of the status archive, then of the
// measurement archive, to the target below the last two folders of its
// source, appending raw records to the output as it goes: "MES n. path#"
// per file, the copy's "%%%" percentages, then "OK!#" or "ERR - " + the
// error text + "#"; the connection closes once they are sent. A label is
// searched with findfs, mounted on the temporary folder's "backup/" for the
// copy and unmounted after it. A target with a ".." component is refused,
// as is a device name from findfs that does not begin with "/dev/". On the
// connection's worker; runs to its end.
void tm_ws_backup_db(tm_ws_protocol_SEND& connection);

// The system script: after 1 s, the log "tm_sys" gets
// "изменение параметров системы" and the command, tm_sys.sh of the program
// folder runs with arguments split at white space, its output going to the
// log file "tm_sys_sh", whose content is then copied into "tm_sys" (or a
// line saying that it is missing, empty or unreadable). On the caller's
// thread.
void tm_ws_run_sys_script(const std::string& arguments);
// tm_ws_run_sys_script on a detached thread of its own, which owns its copy
// of the arguments. False (with an ERR line in the default log) when the
// thread could not be started.
bool tm_ws_start_sys_script(const std::string& arguments);
