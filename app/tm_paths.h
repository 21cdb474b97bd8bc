// The installation's layout: one getter per file and folder the program uses,
// so that callers never build these paths themselves. The parameter files
// "pars_default.json" and "pars_replace.json" beside the executable may move
// any of them; without them everything lives in the program folder, its
// temporary twin under "/tmp/", or on the memory card. The same unit holds the
// program version, the conf.xml format, the limits of the disturbance-record
// folder and the choice between memory card and temporary folder for the
// databases.
//
// Paths use "/" and folder results end in "/". Getters never fail: a folder
// that cannot be created is met by whoever opens the path.
#pragma once

#include <map>
#include <string>

namespace qvCODE {
class qv_cfg;
class qv_json_read;
}  // namespace qvCODE

// The process-wide parameter map (key -> folder or value) and the program's
// place. Keys are file names ("conf.xml"), folder names ("logs") or the group
// keys "CONFIG", "SIGS", "DB", "TMP", "TMPLOGS" and the device keys "dbdev"
// and "dbpart". Written by tm_load_parameters at start, before other threads
// exist, and read without a lock afterwards.
class tm_paths {
public:
    // <prog>: the folder of the executable (qv_GetExePath) with a trailing "/".
    static std::string program_dir();
    // The executable's file name without its extension.
    static std::string program_name();
    // A copy of the map.
    static std::map<std::string, std::string> parameters();
    // Starts over from qv_GetExePath as a fresh process would: no parameters,
    // no fixed path, databases on the card, the built-in version, the "ver"
    // file not yet read. For tests, while no other thread uses the paths.
    static void reset();
};

// ---- Lookup rules ----
// key's value when the map holds it, else group's when given and held, else
// def. Either key may be null.
std::string tm_param_lookup(const std::string& def, const char* key, const char* group = nullptr);
// tm_param_lookup, then the result is created as a folder with its parents.
std::string tm_param_folder(const std::string& def, const char* key, const char* group = nullptr);
// tm_param_lookup + key + "/": the parameter named like a sub-folder names the
// folder that holds it.
std::string tm_param_subdir(const std::string& def, const char* key, const char* group = nullptr);

// ---- Start-up ----
// Sets report to "Loading parameters\n", loads "pars_default" and then
// "pars_replace" into the map and touches the paths, which creates their
// folders and fixes the fixed ones while the databases still count as on the
// card. Report lines end in "\n"; warnings begin "| war | ", errors
// "| err | ". False when a file could not be read or parsed (its entries read
// before the error stay); missing files are no error.
bool tm_load_parameters(std::string& report);
// One parameter file, <prog> + name + ".json"; true when it is missing, empty
// or read whole.
bool tm_load_parameter_file(const std::string& name, std::string& report);
// The parameter text of the file at path (for the report): "dirs" (folders, a
// trailing "/" added), "files" (values as they are) and "version"; any other
// member is skipped with a warning. "%subdirK%" stands for the K-th
// component of <prog> from its end. False on a JSON error.
bool tm_load_parameter_text(const std::string& text, const std::string& path, std::string& report);

// ---- Temporary folders ----
// "/tmp/" + the name of the installation folder + "/", or "TMP". Created on
// every call (the last level with mode 0700); the value is fixed at the
// first one.
std::string tm_path_temp_root();
// True when the temporary root is a folder (no link) of the effective user
// that no one else may write to; otherwise false with the reason in error.
// Whoever puts private files there asks first.
bool tm_temp_root_private(std::string& error);
// <temporary root> + "temp/"; created, fixed.
std::string tm_path_temp_dir();
// <temp dir> + "pl/": the plug-ins' exchange folder; not created.
std::string tm_path_temp_pl_dir();
// <temp dir> + "local/"; created.
std::string tm_path_temp_local_dir();
// <temp dir> + "dbtest": the archives' crash marker.
std::string tm_path_dbtest();

// ---- Databases ----
// ("DB" or "/mnt/mmcblk0p1/") + "tm_db/"; not created.
std::string tm_path_card_db_dir();
// <temp dir> + "db/" (created) while the databases are in the temporary
// folder, else tm_path_card_db_dir. Follows tm_db_location_select.
std::string tm_path_db_dir();
// ("sigs.sqlite" or "SIGS" or <prog>) + "sigs.sqlite"; the folder is created
// at the first call, which fixes the value.
std::string tm_path_sigs_db();
// The same with "sigs_back.sqlite".
std::string tm_path_sigs_back_db();
// The folder of tm_path_sigs_db + "sigs_create.sqlite".
std::string tm_path_sigs_create_db();
// ("sigs_mem.sqlite", created) or (<db dir> + "mem/", one level) +
// "sigs_mem.sqlite".
std::string tm_path_sigs_mem_db();
// The folder of tm_path_sigs_mem_db + "sigs_mem_create.sqlite": the running
// store made whole at START before it takes the running store's place.
std::string tm_path_sigs_mem_create_db();
// tm_param_subdir(<db dir>, "ts") + "ts.sqlite"; the folder made one level.
std::string tm_path_ts_db();
// tm_param_subdir(<db dir>, "ti") + "ti.sqlite"; the folder made one level.
std::string tm_path_ti_db();
// tm_param_subdir(<db dir>, "dis"): disturbance records; made one level.
std::string tm_path_dis_dir();
// Sets whether the databases live in the temporary folder. false tests the
// card folder and keeps the databases there only when it exists.
void tm_db_location_select(bool in_temp);
// True while the databases live in the temporary folder.
bool tm_db_in_temp();
// The memory card's device ("dbdev" or "/dev/mmcblk0") and partition
// ("dbpart" or "/dev/mmcblk0p1"). Looks only: nothing is created, since a
// folder made at a device's path would block its node.
void tm_db_card_devices(std::string& device, std::string& partition);

// ---- Configuration files: (file name key or "CONFIG" or <prog>) + name;
// ---- the folder is created on every call ----
std::string tm_path_conf_xml();
// The folder of tm_path_conf_xml; fixed.
std::string tm_path_conf_dir();
std::string tm_path_conf_back_xml();  // the last configuration that loaded
std::string tm_path_pats_xml();
std::string tm_path_all_cfg();  // the server's settings
std::string tm_path_sys_cfg();
std::string tm_path_users_xml();
std::string tm_path_users_cfg();
std::string tm_path_vals_db();
// The web servers' TLS private key: <program name> + ".key", looked up under
// that file name, then "CONFIG".
std::string tm_path_tls_key();
// tm_path_tls_key with ".crt" for its extension.
std::string tm_path_tls_crt();
// ("sess" or <prog>) + "sess": the saved web sessions; no group key.
std::string tm_path_sess_file();
// "CONFIG" or <prog>; not created.
std::string tm_path_config_dir();

// ---- Configuration folders: tm_param_subdir(<prog>, name, "CONFIG"), created ----
std::string tm_path_confs_dir();  // stored configurations
std::string tm_path_scheme_dir();
std::string tm_path_maps_dir();
std::string tm_path_img_dir();
std::string tm_path_brand_dir();
std::string tm_path_luauser_dir();  // user Lua scripts
// <luauser dir> + name + ".lua"
std::string tm_path_luauser_file(const std::string& name);
std::string tm_path_audiouser_dir();
// <audiouser dir> + name
std::string tm_path_audiouser_file(const std::string& name);
// tm_param_subdir(<temporary root>, "mostls", "CONFIG"): MQTT TLS files; created.
std::string tm_path_mostls_dir();
// A TLS file's name as it will be used: as written when it exists, else the
// file of that name in the "mostls" folder when that exists; otherwise as
// written, and found stays false (an empty name counts as found).
std::string tm_path_tls_file(const std::string& file, bool& found);

// ---- Logs ----
// tm_param_subdir(<prog>, "logarh"): the log archive; created.
std::string tm_path_logarh_dir();
// temporary false: tm_param_subdir(<prog>, "logs"); true: ("TMPLOGS" or the
// temporary root) + "logs/". Created.
std::string tm_path_logs_dir(bool temporary);
// folder + name + ".log" with every ":" of the name made "."; the folder is
// the parameter named like the log, else the logs folder of the kind asked
// (a parameter folder is created).
std::string tm_path_log_file(const std::string& name, bool temporary);
// tm_path_log_file of the program name.
std::string tm_path_main_log_file(bool temporary);
// tm_path_log_file("users", false); fixed.
std::string tm_path_users_log();
// tm_path_log_file("logarh", false).
std::string tm_path_logarh_log();

// ---- Web and localisation ----
// tm_param_subdir(<prog>, "html"): the web root; not created, fixed.
std::string tm_path_html_dir();
// <html> + "loc/"; made one level.
std::string tm_path_loc_dir();
// <loc> + name + "_" + locale + ".cfg", as "svr_RU.cfg".
std::string tm_path_loc_cfg(const std::string& name, const std::string& locale);
// <loc> + name + ".json"
std::string tm_path_loc_json(const std::string& name);
// <loc> + name + "_" + suffix + ".json"
std::string tm_path_loc_name_json(const std::string& name, const std::string& suffix);
// The same for the locale of the JSON catalogue (qv_LocMsg).
std::string tm_path_loc_name_json(const std::string& name);
// Appends name + "_" + suffix + ".json" to path.
void tm_path_append_loc_json(std::string& path, const std::string& name, const std::string& suffix);
// <html> + "plugins/client/"; not created.
std::string tm_path_web_client_plugins();
// <html> + "plugins/client/" + name + "/" + name + "_" + suffix + ".json"
std::string tm_path_web_client_plugin_json(const std::string& name, const std::string& suffix);
// <html> + "plugins/conf/"; not created.
std::string tm_path_web_conf_plugins();
// <html> + "plugins/conf/" + name + "/" + name + "_" + suffix + ".json"
std::string tm_path_web_conf_plugin_json(const std::string& name, const std::string& suffix);

// ---- Program folder (never moved, not created) ----
std::string tm_path_plugins_dir();    // <prog> + "plugins/"
std::string tm_path_luascript_dir();  // <prog> + "luascript/": built-in scripts
// <luascript dir> + name + ".lua"
std::string tm_path_luascript_file(const std::string& name);
std::string tm_path_audio_dir();  // <prog> + "audio/"
// <audio dir> + name
std::string tm_path_audio_file(const std::string& name);
std::string tm_path_pats_base_xml();  // <prog> + "pats_base.xml"
std::string tm_path_lim_cfg();        // <prog> + "lim.cfg"
// The folder that holds <prog> + "tm_olds/" + the local time as
// "%y%m%d_%H%M%S_" + name + "/": where an update keeps the replaced copy.
std::string tm_path_olds_backup_dir(const std::string& name);

// ---- Version ----
// The version variable: 15600 as built, "version" of a parameter file, or
// what the "ver" file raised it to.
int tm_version_builtin();
// The version in force: the built-in number, updated by the "ver" file.
int tm_version_current();
// The decimal text of the version variable, fixed at the first call, which
// also applies the "ver" file of <prog>: a number V with
// current + 1 <= V <= current + 99 raises the version (a variable that a
// parameter file changed stays, and the version in force takes it); any
// other content changes nothing.
const char* tm_version_text();
// 5: the "ver" of the root "REFs" that conf.xml is written with.
int tm_conf_xml_format();

// ---- Disturbance records ----
// Limits of the disturbance folder from settings (all.cfg when null, opened
// and saved here): count = 2 * "DIS_FILE_COUNT" (default 100, at least 8),
// size = "DIS_DIR_SIZE" MB (default 100, at least 1) in bytes, at most
// INT_MAX. Defaults and raised values are stored and the file saved. With the
// databases in the temporary folder size is 1 byte, so that no record with
// content is kept. A settings file that exists but cannot be read throws as
// qv_cfg does.
void tm_dis_limits_load(qvCODE::qv_cfg* settings, int& size, int& count);

// ---- Text ----
// Trims "- \t\v\r\n" at both ends, cuts the text at its first CR or LF,
// trims again; a rest that is not valid UTF-8 becomes empty.
void tm_text_one_line(std::string& text);
// Appends "pos %d, row %d, col %d. " with where the reader's failed operation
// stopped.
void tm_json_error_position(const qvCODE::qv_json_read& reader, std::string& text);
// After a member name, without moving the reader: whether the member's value
// is an object, or an object or an array.
bool tm_json_value_is_object(qvCODE::qv_json_read& reader);
bool tm_json_value_is_nested(qvCODE::qv_json_read& reader);
