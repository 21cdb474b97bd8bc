#include "app/tm_paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "qv/qv_cfg.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_json.h"
#include "qv/qv_locstr.h"
#include "qv/qv_str.h"
#include "qv/qv_sys.h"
#include "qv/qv_thread.h"
#include "qv/qv_time.h"

using namespace qvCODE;

namespace {

constexpr int version_as_built = 15600;

// A path computed once, at its getter's first call.
struct t_fixed {
    std::once_flag once;
    std::string value;
};

template <class F>
const std::string& fixed(t_fixed& slot, F compute) {
    std::call_once(slot.once, [&] { slot.value = compute(); });
    return slot.value;
}

// Everything the unit remembers for one run of the program.
struct t_layout {
    explicit t_layout(const std::string& exe_path)
        : prog_dir(qv_PathPart(exe_path.c_str(), 3)), prog_name(qv_PathPart(exe_path.c_str(), 4)) {}

    const std::string prog_dir;
    const std::string prog_name;
    std::map<std::string, std::string> params;
    t_fixed temp_root;
    t_fixed temp_dir;
    t_fixed sigs_db;
    t_fixed sigs_back_db;
    t_fixed conf_dir;
    t_fixed users_log;
    t_fixed html_dir;
    // Guarded by db_lock().
    bool db_in_temp = false;
    std::atomic<int> version{version_as_built};
    std::atomic<int> version_current{version_as_built};
    std::once_flag version_once;
    std::string version_text;
};

t_layout*& layout_slot() {
    // Never freed: threads and static destructors may ask for paths up to the end.
    static t_layout* slot = new t_layout(qv_GetExePath());
    return slot;
}

t_layout& layout() {
    return *layout_slot();
}

tm_rmutex& db_lock() {
    static tm_rmutex* lock = new tm_rmutex;
    return *lock;
}

const std::string& prog() {
    return layout().prog_dir;
}

// The non-empty components of <prog>, outermost first.
std::vector<std::string> prog_components() {
    std::list<std::string> parts;
    qv_SplitAny(prog(), parts, "/");
    return std::vector<std::string>(parts.begin(), parts.end());
}

std::string made(std::string folder) {
    qv_MkDirs(folder.c_str());
    return folder;
}

std::string made_one_level(std::string folder) {
    qv_MkDir(folder.c_str());
    return folder;
}

// (name or "CONFIG" or <prog>) + name, the folder created.
std::string config_file(const std::string& name) {
    return tm_param_folder(prog(), name.c_str(), "CONFIG") + name;
}

std::string config_subdir(const char* name) {
    return made(tm_param_subdir(prog(), name, "CONFIG"));
}

// Reads the whole file; false with errno in error when it cannot.
bool read_whole(const std::string& path, std::string& out, int& error) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (!f) {
        error = errno;
        return false;
    }
    qv_file_holder holder(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    if (std::ferror(f)) {
        error = errno ? errno : EIO;
        return false;
    }
    return true;
}

// Replaces "%subdirK%" by the K-th component from the end, largest K first.
void expand_subdirs(std::string& value, const std::vector<std::string>& components) {
    const int n = static_cast<int>(components.size());
    for (int k = n; k >= 1 && value.find('%') != std::string::npos; --k)
        qv_ReplaceAll(value, "%subdir" + qv_IntToString(k) + "%", components[n - k]);
}

void store_parameter(const std::string& key, const std::string& value, std::string& report) {
    std::map<std::string, std::string>& params = layout().params;
    auto it = params.find(key);
    if (it != params.end()) {
        if (it->second == value) return;
        report += "| war | " + key + ": " + it->second + " replaced\n";
    }
    report += key + ": " + value + "\n";
    params[key] = value;
}

void skip_line(const std::string& name, std::string& report) {
    report += "| war | " + name + ": skip\n";
}

void skip_member(qv_json_read& reader, const std::string& name, std::string& report) {
    skip_line(name, report);
    reader.skip();
}

void read_entries(qv_json_read& reader, bool folders, const std::vector<std::string>& components,
                  std::string& report) {
    reader.obj_begin();
    while (reader.has_next()) {
        reader.next_param();
        const std::string key = reader.name();
        if (tm_json_value_is_nested(reader)) {
            skip_member(reader, key, report);
            continue;
        }
        std::string value = reader.next_value();
        // A folder is text; a bare 5 or true would become a folder "5/"
        // under the working folder.
        if (folders && !reader.value_is_string()) {
            skip_line(key, report);
            continue;
        }
        if (value.empty()) continue;
        if (folders) qv_AddSlash(value);
        expand_subdirs(value, components);
        store_parameter(key, value, report);
    }
    reader.obj_end();
}

void apply_ver_file(t_layout& l) {
    char buf[21] = {};
    qv_FileReadBuf((l.prog_dir + "ver").c_str(), buf, 20);
    const int v = std::atoi(buf);
    const int current = l.version_current;
    // Only a small step up counts: a stray or stale file must not move the version far.
    if (v <= 0 || v < current + 1 || v > current + 99) return;
    if (l.version == current) l.version = v;
    l.version_current = l.version.load();
}

}  // namespace

// ---- tm_paths ----

std::string tm_paths::program_dir() {
    return prog();
}

std::string tm_paths::program_name() {
    return layout().prog_name;
}

std::map<std::string, std::string> tm_paths::parameters() {
    return layout().params;
}

void tm_paths::reset() {
    t_layout*& slot = layout_slot();
    t_layout* old = slot;
    {
        tm_rlock lock(&db_lock());
        slot = new t_layout(qv_GetExePath());
    }
    delete old;
}

// ---- Lookup rules ----

std::string tm_param_lookup(const std::string& def, const char* key, const char* group) {
    const std::map<std::string, std::string>& params = layout().params;
    for (const char* k : {key, group}) {
        if (!k) continue;
        auto it = params.find(k);
        if (it != params.end()) return it->second;
    }
    return def;
}

std::string tm_param_folder(const std::string& def, const char* key, const char* group) {
    return made(tm_param_lookup(def, key, group));
}

std::string tm_param_subdir(const std::string& def, const char* key, const char* group) {
    return tm_param_lookup(def, key, group) + (key ? key : "") + "/";
}

// ---- Start-up ----

bool tm_load_parameters(std::string& report) {
    report = "Loading parameters\n";
    bool ok = tm_load_parameter_file("pars_default", report);
    ok = tm_load_parameter_file("pars_replace", report) && ok;
    // Touched now, while the databases count as on the card, so that the
    // fixed paths keep these folders.
    tm_path_html_dir();
    tm_path_logs_dir(false);
    tm_path_logs_dir(true);
    tm_path_db_dir();
    tm_path_ts_db();
    tm_path_ti_db();
    tm_path_dis_dir();
    tm_path_sigs_db();
    tm_path_scheme_dir();
    tm_path_confs_dir();
    tm_path_vals_db();
    tm_path_mostls_dir();
    tm_path_tls_key();
    tm_path_conf_dir();
    return ok;
}

bool tm_load_parameter_file(const std::string& name, std::string& report) {
    const std::string path = prog() + name + ".json";
    if (!qv_FileExists(path.c_str())) return true;
    std::string text;
    int error = 0;
    if (!read_whole(path, text, error)) {
        report += "| err | read " + path + qv_StrError(error) + "\n";
        return false;
    }
    if (text.empty()) {
        report += "| war | empty " + path + "\n";
        return true;
    }
    return tm_load_parameter_text(text, path, report);
}

bool tm_load_parameter_text(const std::string& text, const std::string& path, std::string& report) {
    report += "=== " + path + "\n";
    const std::vector<std::string> components = prog_components();
    qv_json_read reader(text.c_str(), 100, 1024);
    try {
        reader.obj_begin();
        while (reader.has_next()) {
            reader.next_param();
            const std::string member = reader.name();
            const bool folders = member == "dirs";
            if (folders || member == "files") {
                if (tm_json_value_is_object(reader))
                    read_entries(reader, folders, components, report);
                else
                    skip_member(reader, member, report);
            } else if (member == "version" && !tm_json_value_is_nested(reader)) {
                const char* value = reader.next_value();
                char* end = nullptr;
                std::strtol(value, &end, 10);
                if (*value && end == value) {
                    report += "| war | " + path + ": version=" + value + " is not a number\n";
                } else if (*value) {
                    layout().version = std::atoi(value);
                }
            } else {
                skip_member(reader, member, report);
            }
        }
        reader.obj_end();
    } catch (const qv_exception_json& e) {
        report += "| err | " + path + "\njson: ";
        tm_json_error_position(reader, report);
        report += std::string(e.message) + "\n";
        return false;
    } catch (...) {
        report += "| err | " + path + "\nunknown error\n";
        return false;
    }
    return true;
}

// ---- Temporary folders ----

std::string tm_path_temp_root() {
    const std::string& root = fixed(layout().temp_root, [] {
        const std::vector<std::string> components = prog_components();
        const std::string def = "/tmp/" + (components.empty() ? std::string() : components.back()) + "/";
        return tm_param_lookup(def, "TMP");
    });
    // Under the world-writable /tmp the root holds what the program hands to
    // itself and its plug-ins: no one else may look in or plant files.
    qv_MkDirs(qv_ParentDir(root).c_str());
    mkdir(root.c_str(), 0700);
    return root;
}

bool tm_temp_root_private(std::string& error) {
    std::string root = tm_path_temp_root();
    qv_StripSlash(root);
    struct stat st;
    if (lstat(root.c_str(), &st) != 0) {
        error = "temporary folder " + root + " cannot be created" + qv_StrError(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = "temporary folder " + root + " is no folder";
    } else if (st.st_uid != geteuid()) {
        error = "temporary folder " + root + " belongs to user " + std::to_string(st.st_uid);
    } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        error = "temporary folder " + root + " is writable by others";
    } else {
        return true;
    }
    return false;
}

std::string tm_path_temp_dir() {
    return made(fixed(layout().temp_dir, [] { return tm_path_temp_root() + "temp/"; }));
}

std::string tm_path_temp_pl_dir() {
    return tm_path_temp_dir() + "pl/";
}

std::string tm_path_temp_local_dir() {
    return made(tm_path_temp_dir() + "local/");
}

std::string tm_path_dbtest() {
    return tm_path_temp_dir() + "dbtest";
}

// ---- Databases ----

std::string tm_path_card_db_dir() {
    return tm_param_lookup("/mnt/mmcblk0p1/", "DB") + "tm_db/";
}

std::string tm_path_db_dir() {
    if (tm_db_in_temp()) return made(tm_path_temp_dir() + "db/");
    return tm_path_card_db_dir();
}

std::string tm_path_sigs_db() {
    return fixed(layout().sigs_db,
                 [] { return tm_param_folder(prog(), "sigs.sqlite", "SIGS") + "sigs.sqlite"; });
}

std::string tm_path_sigs_back_db() {
    return fixed(layout().sigs_back_db,
                 [] { return tm_param_folder(prog(), "sigs_back.sqlite", "SIGS") + "sigs_back.sqlite"; });
}

std::string tm_path_sigs_create_db() {
    return qv_PathPart(tm_path_sigs_db().c_str(), 3) + "sigs_create.sqlite";
}

std::string tm_path_sigs_mem_db() {
    const char* key = "sigs_mem.sqlite";
    // The card's folder is never created here: without the card it would land on the router's flash.
    std::string folder = tm_param_lookup(std::string(), key);
    if (folder.empty()) {
        folder = tm_path_db_dir() + "mem/";
        made_one_level(folder);
    } else {
        made(folder);
    }
    return folder + key;
}

std::string tm_path_sigs_mem_create_db() {
    return qv_PathPart(tm_path_sigs_mem_db().c_str(), 3) + "sigs_mem_create.sqlite";
}

std::string tm_path_ts_db() {
    return made_one_level(tm_param_subdir(tm_path_db_dir(), "ts")) + "ts.sqlite";
}

std::string tm_path_ti_db() {
    return made_one_level(tm_param_subdir(tm_path_db_dir(), "ti")) + "ti.sqlite";
}

std::string tm_path_dis_dir() {
    return made_one_level(tm_param_subdir(tm_path_db_dir(), "dis"));
}

void tm_db_location_select(bool in_temp) {
    tm_rlock lock(&db_lock());
    layout().db_in_temp = in_temp;
    if (!in_temp) layout().db_in_temp = !qv_PathExists(tm_path_db_dir().c_str());
}

bool tm_db_in_temp() {
    tm_rlock lock(&db_lock());
    return layout().db_in_temp;
}

void tm_db_card_devices(std::string& device, std::string& partition) {
    device = tm_param_lookup("/dev/mmcblk0", "dbdev");
    partition = tm_param_lookup("/dev/mmcblk0p1", "dbpart");
}

// ---- Configuration files ----

std::string tm_path_conf_xml() {
    return config_file("conf.xml");
}

std::string tm_path_conf_dir() {
    return fixed(layout().conf_dir, [] { return qv_PathPart(tm_path_conf_xml().c_str(), 3); });
}

std::string tm_path_conf_back_xml() {
    return config_file("conf_back.xml");
}
std::string tm_path_pats_xml() {
    return config_file("pats.xml");
}
std::string tm_path_all_cfg() {
    return config_file("all.cfg");
}
std::string tm_path_sys_cfg() {
    return config_file("sys.cfg");
}
std::string tm_path_users_xml() {
    return config_file("users.xml");
}
std::string tm_path_users_cfg() {
    return config_file("users.cfg");
}
std::string tm_path_vals_db() {
    return config_file("vals.sqlite");
}
std::string tm_path_tls_key() {
    return config_file(layout().prog_name + ".key");
}

std::string tm_path_tls_crt() {
    return qv_PathPart(tm_path_tls_key().c_str(), 6) + ".crt";
}

std::string tm_path_sess_file() {
    return tm_param_folder(prog(), "sess") + "sess";
}

std::string tm_path_config_dir() {
    return tm_param_lookup(prog(), "CONFIG");
}

// ---- Configuration folders ----

std::string tm_path_confs_dir() {
    return config_subdir("confs");
}
std::string tm_path_scheme_dir() {
    return config_subdir("scheme");
}
std::string tm_path_maps_dir() {
    return config_subdir("maps");
}
std::string tm_path_img_dir() {
    return config_subdir("img");
}
std::string tm_path_brand_dir() {
    return config_subdir("brand");
}
std::string tm_path_luauser_dir() {
    return config_subdir("luauser");
}
std::string tm_path_luauser_file(const std::string& name) {
    return tm_path_luauser_dir() + name + ".lua";
}
std::string tm_path_audiouser_dir() {
    return config_subdir("audiouser");
}
std::string tm_path_audiouser_file(const std::string& name) {
    return tm_path_audiouser_dir() + name;
}

std::string tm_path_mostls_dir() {
    return made(tm_param_subdir(tm_path_temp_root(), "mostls", "CONFIG"));
}

std::string tm_path_tls_file(const std::string& file, bool& found) {
    found = true;
    if (file.empty() || qvCODE::qv_FileExists(file.c_str())) return file;
    const std::string in_mostls = tm_path_mostls_dir() + file;
    if (qvCODE::qv_FileExists(in_mostls.c_str())) return in_mostls;
    found = false;
    return file;
}

// ---- Logs ----

std::string tm_path_logarh_dir() {
    return made(tm_param_subdir(prog(), "logarh"));
}

std::string tm_path_logs_dir(bool temporary) {
    if (temporary) return made(tm_param_lookup(tm_path_temp_root(), "TMPLOGS") + "logs/");
    return made(tm_param_subdir(prog(), "logs"));
}

std::string tm_path_log_file(const std::string& name, bool temporary) {
    const std::string logs = tm_path_logs_dir(temporary);
    const std::string folder = tm_param_lookup(logs, name.c_str());
    if (folder != logs) made(folder);
    std::string file = name;
    qv_ReplaceChars(file, ":", '.');
    return folder + file + ".log";
}

std::string tm_path_main_log_file(bool temporary) {
    return tm_path_log_file(layout().prog_name, temporary);
}

std::string tm_path_users_log() {
    return fixed(layout().users_log, [] { return tm_path_log_file("users", false); });
}

std::string tm_path_logarh_log() {
    return tm_path_log_file("logarh", false);
}

// ---- Web and localisation ----

std::string tm_path_html_dir() {
    return fixed(layout().html_dir, [] { return tm_param_subdir(prog(), "html"); });
}

std::string tm_path_loc_dir() {
    return made_one_level(tm_path_html_dir() + "loc/");
}

std::string tm_path_loc_cfg(const std::string& name, const std::string& locale) {
    return tm_path_loc_dir() + name + "_" + locale + ".cfg";
}

std::string tm_path_loc_json(const std::string& name) {
    return tm_path_loc_dir() + name + ".json";
}

std::string tm_path_loc_name_json(const std::string& name, const std::string& suffix) {
    std::string path = tm_path_loc_dir();
    tm_path_append_loc_json(path, name, suffix);
    return path;
}

std::string tm_path_loc_name_json(const std::string& name) {
    return tm_path_loc_name_json(name, qv_LocMsg().lang());
}

void tm_path_append_loc_json(std::string& path, const std::string& name, const std::string& suffix) {
    path += name + "_" + suffix + ".json";
}

std::string tm_path_web_client_plugins() {
    return tm_path_html_dir() + "plugins/client/";
}

std::string tm_path_web_client_plugin_json(const std::string& name, const std::string& suffix) {
    std::string path = tm_path_web_client_plugins() + name + "/";
    tm_path_append_loc_json(path, name, suffix);
    return path;
}

std::string tm_path_web_conf_plugins() {
    return tm_path_html_dir() + "plugins/conf/";
}

std::string tm_path_web_conf_plugin_json(const std::string& name, const std::string& suffix) {
    std::string path = tm_path_web_conf_plugins() + name + "/";
    tm_path_append_loc_json(path, name, suffix);
    return path;
}

// ---- Program folder ----

std::string tm_path_plugins_dir() {
    return prog() + "plugins/";
}
std::string tm_path_luascript_dir() {
    return prog() + "luascript/";
}
std::string tm_path_luascript_file(const std::string& name) {
    return tm_path_luascript_dir() + name + ".lua";
}
std::string tm_path_audio_dir() {
    return prog() + "audio/";
}
std::string tm_path_audio_file(const std::string& name) {
    return tm_path_audio_dir() + name;
}
std::string tm_path_pats_base_xml() {
    return prog() + "pats_base.xml";
}
std::string tm_path_lim_cfg() {
    return prog() + "lim.cfg";
}

std::string tm_path_olds_backup_dir(const std::string& name) {
    std::string stamp;
    qv_DateToText(stamp, "%y%m%d_%H%M%S_", qv_NowMs());
    return qv_ParentDir(prog()) + "tm_olds/" + stamp + name + "/";
}

// ---- Version ----

int tm_version_builtin() {
    return layout().version;
}

int tm_version_current() {
    return layout().version_current;
}

const char* tm_version_text() {
    t_layout& l = layout();
    std::call_once(l.version_once, [&l] {
        apply_ver_file(l);
        l.version_text = qv_IntToString(l.version);
    });
    return l.version_text.c_str();
}

int tm_conf_xml_format() {
    return 5;
}

// ---- Disturbance records ----

void tm_dis_limits_load(qv_cfg* settings, int& size, int& count) {
    std::unique_ptr<qv_cfg> own;
    if (!settings) {
        own.reset(new qv_cfg(tm_path_all_cfg().c_str()));
        settings = own.get();
    }
    count = settings->get_int("DIS_FILE_COUNT", 100, true);
    int megabytes = settings->get_int("DIS_DIR_SIZE", 100, true);
    if (count < 8) {
        count = 8;
        settings->set_int("DIS_FILE_COUNT", count);
    }
    // Records come in pairs of files.
    count = count > INT_MAX / 2 ? INT_MAX : count * 2;
    if (megabytes <= 0) {
        megabytes = 1;
        settings->set_int("DIS_DIR_SIZE", megabytes);
    }
    const int mb = 1048576;
    size = megabytes > INT_MAX / mb ? INT_MAX : megabytes * mb;
    settings->save();
    // A byte, not a megabyte: RAM is too scarce to keep any record.
    if (tm_db_in_temp()) size = 1;
}

// ---- Text ----

void tm_text_one_line(std::string& text) {
    static const char ends[] = "- \t\v\r\n";
    qv_TrimRightSet(qv_TrimLeftSet(text, ends), ends);
    const size_t line_end = text.find_first_of("\r\n");
    if (line_end != std::string::npos) text.erase(line_end);
    qv_TrimRightSet(qv_TrimLeftSet(text, ends), ends);
    if (!qv_IsUtf8(text)) text.clear();
}

void tm_json_error_position(const qv_json_read& reader, std::string& text) {
    char buf[80];
    text += qv_FormatBuf(buf, sizeof buf, "pos %d, row %d, col %d. ", reader.mark(), reader.error_row(),
                         reader.error_col());
}

bool tm_json_value_is_object(qv_json_read& reader) {
    return reader.has_next() && reader.next_kind() == qv_json_read::kind_object;
}

bool tm_json_value_is_nested(qv_json_read& reader) {
    return reader.has_next() && (reader.next_kind() == qv_json_read::kind_object ||
                                 reader.next_kind() == qv_json_read::kind_array);
}
