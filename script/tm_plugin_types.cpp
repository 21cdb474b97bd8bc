#include "script/tm_plugin_types.h"

#include <cstdlib>
#include <memory>
#include <set>

#include "app/tm_paths.h"
#include "app/tm_registry.h"
#include "app/tm_server_parts.h"
#include "qv/qv_file.h"
#include "qv/qv_json.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"

namespace {

constexpr int pars_max_bytes = 5120;

// The server object fills the registry at its start and empties it at its
// stop.
const tm_registration registration([] {
    tm_set_plugin_registry(tm_plugin_types_load, tm_plugin_types_clear);
});

// Reads one folder's description into folder; false, logged, on a JSON error.
bool read_pars(const std::string& path, const std::string& text, tm_plugin_folder& folder,
               std::list<std::string>& types) {
    qvCODE::qv_json_read reader(text.c_str(), 100, 200);
    try {
        reader.obj_begin();
        while (reader.has_next()) {
            reader.next_param();
            if (reader.is_param("run")) {
                folder.run = std::atoi(reader.next_value());
            } else if (reader.is_param("types")) {
                reader.array_begin();
                while (reader.has_next()) types.push_back(reader.read_value());
                reader.array_end();
            } else {
                reader.skip();
            }
        }
        reader.obj_end();
    } catch (const qvCODE::qv_exception_json& e) {
        std::string error = path + "\njson: ";
        tm_json_error_position(reader, error);
        qvCODE::qv_LogDefault().err(error + e.message);
        return false;
    }
    return true;
}

}  // namespace

std::map<std::string, tm_plugin_folder*>& tm_plugin_types() {
    static std::map<std::string, tm_plugin_folder*> types;
    return types;
}

qvCODE::qv_ptr_set<std::list<tm_plugin_folder*>>& tm_plugin_folders() {
    static qvCODE::qv_ptr_set<std::list<tm_plugin_folder*>> folders;
    return folders;
}

void tm_plugin_types_load() {
    const std::string root = tm_path_plugins_dir();
    std::set<std::string> files;
    qvCODE::qv_ScanFiles(files, qvCODE::qv_ScanSpec{2, 1000, root, "pars.json"});
    for (const std::string& path : files) {
        std::string dir = qvCODE::qv_PathPart(path.c_str(), 3);
        if (dir == root) continue;
        qvCODE::qv_StripSlash(dir);
        std::unique_ptr<tm_plugin_folder> folder(new tm_plugin_folder);
        folder->name = qvCODE::qv_PathPart(dir.c_str(), 12);
        std::string text;
        if (qvCODE::qv_FileRead(path.c_str(), text, pars_max_bytes) <= 0) {
            qvCODE::qv_LogDefault().err(qvCODE::qv_LocMsg().file_read_err(path));
            continue;
        }
        std::list<std::string> types;
        if (!read_pars(path, text, *folder, types)) continue;
        tm_plugin_folder* kept = folder.get();
        tm_plugin_folders().push_back(folder.release());
        for (const std::string& tag : types) {
            if (!tm_plugin_types().emplace(tag, kept).second)
                qvCODE::qv_LogDefault().err(tag + " type already exists");
        }
    }
}

void tm_plugin_types_clear() {
    tm_plugin_types().clear();
    tm_plugin_folders().clear_owned();
}

namespace {
struct tm_plugin_types_init {
    tm_plugin_types_init() {
        tm_plugin_types();
        tm_plugin_folders();
    }
} const tm_plugin_types_statics;
}  // namespace
