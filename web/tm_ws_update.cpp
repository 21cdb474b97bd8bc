#include "web/tm_ws_update.h"

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "app/i_restart.h"
#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_ptr.h"
#include "qv/qv_sys.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"
#include "web/tm_ws.h"
#include "web/tm_ws_protocol.h"

using namespace qvCODE;

namespace {

const char* const name_prefix = "tm_gw_GwR2_";
const char* const name_suffix = ".tar.gz";
constexpr size_t suffix_limit = 100;
constexpr int update_log_size = 30720;
constexpr int output_limit = 1024;
constexpr int exit_delay_ms = 1000;
// The installation unpacks and copies on a slow flash: it gets its time.
constexpr int install_limit_ms = 3600000;

bool suffix_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The version and the suffix as the name gives them: a decimal number read
// like scanf's %d (blanks and a sign before it), then at most 100
// characters up to a '.'. False when no number stands there.
bool read_name(const std::string& name, int& version, std::string& suffix) {
    const size_t prefix = std::string(name_prefix).size();
    if (name.compare(0, prefix, name_prefix) != 0) return false;
    size_t at = prefix;
    while (at < name.size() && is_blank(name[at])) ++at;
    bool negative = false;
    if (at < name.size() && (name[at] == '+' || name[at] == '-')) negative = name[at++] == '-';
    const size_t digits = at;
    long long value = 0;
    while (at < name.size() && name[at] >= '0' && name[at] <= '9') {
        // A number beyond int names no build; the name check refuses it.
        if (value > INT_MAX) return false;
        value = value * 10 + (name[at++] - '0');
    }
    if (at == digits || value > INT_MAX) return false;
    version = static_cast<int>(negative ? -value : value);
    const size_t dot = name.find('.', at);
    suffix = name.substr(at, std::min(dot == std::string::npos ? name.size() - at : dot - at, suffix_limit));
    return true;
}

std::string loaded(const std::string& name) {
    return ". Загружен файл: " + name;
}

// gzip's test of the package: empty when the archive is whole, else the
// reason.
std::string gzip_test(const std::string& package, const std::string& output, qv_log& log) {
    std::remove(output.c_str());
    tm_ws_command gzip;
    gzip.argv = {"gzip", "-t", package};
    gzip.output = output;
    std::string error;
    const int status = tm_ws_call_system(gzip, log, error);
    if (status < 0) {
        std::remove(output.c_str());
        return error;
    }
    const int64_t size = qv_FileSize(output.c_str());
    if (size < 0) return "не найден файл " + output;
    if (size > 0) {
        std::string text;
        if (qv_FileRead(output.c_str(), text, output_limit) <= 0)
            error = "не удалось прочитать файл " + output;
        else
            error = text;
    } else if (status != 0) {
        // gzip says why it failed; one that says nothing has failed all the same.
        error = "gzip -t status=" + std::to_string(status);
    }
    std::remove(output.c_str());
    return error;
}

}  // namespace

std::string tm_ws_update_name(int version, const std::string& suffix) {
    return name_prefix + std::to_string(version) + suffix + name_suffix;
}

std::string tm_ws_update_name_error(const std::string& name, int running) {
    int version = 0;
    std::string suffix;
    const bool read = read_name(name, version, suffix);
    bool clean = true;
    for (const char c : suffix) clean = clean && suffix_char(c);
    if (!read || !clean || tm_ws_update_name(version, suffix) != name) {
        return "ERR - Файл обновления должен иметь имя: " + tm_ws_update_name(running, "") + " или " +
               tm_ws_update_name(running, suffix) + loaded(name);
    }
    if (version < running)
        return "ERR - Версия обновления должна быть больше " + std::to_string(running) + loaded(name);
    return std::string();
}

void tm_ws_update(tm_ws_protocol& connection, const std::string& name) {
    qv_log log;
    log.open(tm_path_log_file("tm_update", false).c_str(), update_log_size, 0);
    log.mes("обновление программы");
    log.mes("загрузка файла " + name);

    const std::string temp = tm_path_temp_dir();
    std::string answer = tm_ws_update_name_error(name, tm_version_current());
    // A refused package is deleted too, as far as its name stays in the
    // temporary folder, as the upload's names do.
    const std::string package = tm_ws_has_dotdot(name) ? std::string() : temp + name;
    if (answer.empty()) {
        log.mes("проверка файла " + package);
        const std::string error = gzip_test(package, temp + qv_PathPart(package.c_str(), 4) + ".test", log);
        if (!error.empty()) answer = "ERR - Ошибка: " + error + loaded(name);
    }
    if (answer.empty()) {
        tm_ws* ws = connection.registry ? connection.registry->owner() : nullptr;
        tm_thread_update_pars* pars = new tm_thread_update_pars;
        const std::string program = tm_paths::program_dir();
        pars->command.argv = {program + "tm_update.sh",
                              tm_path_olds_backup_dir(tm_ws_safe_name(connection.user)), package, program,
                              temp};
        pars->command.output = log.file_path();
        pars->command.append = true;
        pars->command.limit_ms = install_limit_ms;
        pars->package = package;
        pars->server = ws ? ws->server() : nullptr;
        log.mes("команда обновления: " + tm_ws_command_text(pars->command));
        log.mes("остановка тм-сервера\r\n");
        int error = 0;
        if (qv_ThreadCreateDetached(tm_update_thread, pars, &error)) {
            connection.answer("OK");
            return;
        }
        delete pars;
        answer = "ERR - TM_UPDATE" + qv_StrError(error);
    }
    if (!package.empty()) std::remove(package.c_str());
    log.err(answer);
    connection.answer(answer);
}

void* tm_update_thread(void* parameters) {
    qv_ptr<tm_thread_update_pars> pars(static_cast<tm_thread_update_pars*>(parameters), true);
    qv_SetThreadName("TM_UPDATE");
    qv_SleepMs(exit_delay_ms);
    if (pars->server && pars->server->request_exit()) {
        qv_log log;
        log.open(pars->command.output.c_str(), update_log_size, 0);
        std::string error;
        tm_ws_call_system(pars->command, log, error);
        log.close();
        std::remove(pars->package.c_str());
        // The server is gone and every log line was flushed as written; no
        // destructor must run against what the worker still holds.
        _exit(0);
    }
    std::remove(pars->package.c_str());
    return nullptr;
}
