#include "app/tm_registry.h"

#include <set>

#include "app/tm_paths.h"
#include "qv/qv_exception.h"
#include "qv/qv_file.h"
#include "qv/qv_json.h"
#include "qv/qv_locstr.h"
#include "qv/qv_log.h"

std::map<std::string, tm_type_creator>& tm_type_registry() {
    static std::map<std::string, tm_type_creator> registry;
    return registry;
}

void tm_type_registry_add(const std::string& tag, tm_type_creator creator) {
    tm_type_registry().emplace(tag, creator);
}

tm_ref* tm_type_registry_create(tm_ref* parent, const std::string& tag) {
    const auto& registry = tm_type_registry();
    const auto it = registry.find(tag);
    return it == registry.end() ? nullptr : it->second(parent);
}

void tm_type_registry_add_alias(const std::string& type, const std::string& alias) {
    if (type.empty() || alias.empty()) return;
    auto& registry = tm_type_registry();
    if (registry.count(alias)) return;
    const auto it = registry.find(type);
    if (it == registry.end()) return;
    registry.emplace(alias, it->second);
}

std::vector<const char*>& tm_protocol_names() {
    static std::vector<const char*> names;
    return names;
}

void tm_protocol_name_add(const char* name) {
    tm_protocol_names().push_back(name);
}

tm_type_registrar::tm_type_registrar(std::initializer_list<tm_type_entry> types,
                                     std::initializer_list<const char*> protocols) {
    for (const tm_type_entry& t : types) tm_type_registry_add(t.tag, t.creator);
    for (const char* p : protocols) tm_protocol_name_add(p);
}

std::map<std::string, std::string>& tm_component_names() {
    static std::map<std::string, std::string> names;
    return names;
}

std::map<std::string, std::string>& tm_param_names() {
    static std::map<std::string, std::string> names;
    return names;
}

namespace {

// Walks {"COMPONENT": {tag: {"nm": name}}, "PARAM": {param: {"ln": name}}};
// other members are passed over.
void read_names(qvCODE::qv_json_read& json) {
    json.obj_begin();
    while (json.has_next()) {
        json.next_param();
        const bool components = json.is_param("COMPONENT");
        const bool params = json.is_param("PARAM");
        if ((!components && !params) || !tm_json_value_is_object(json)) {
            json.skip();
            continue;
        }
        auto& table = components ? tm_component_names() : tm_param_names();
        const char* field = components ? "nm" : "ln";
        json.obj_begin();
        while (json.has_next()) {
            json.next_param();
            if (!tm_json_value_is_object(json)) {
                json.skip();
                continue;
            }
            const std::string key = json.name();
            json.obj_begin();
            while (json.has_next()) {
                json.next_param();
                if (json.is_param(field) && !tm_json_value_is_nested(json)) {
                    table[key] = json.next_value();
                } else {
                    json.skip();
                }
            }
            json.obj_end();
        }
        json.obj_end();
    }
    json.obj_end();
}

}  // namespace

bool tm_type_names_load_files(const std::vector<std::string>& files) {
    for (const std::string& path : files) {
        std::string text;
        if (qvCODE::qv_FileRead(path.c_str(), text, 0) <= 0) return false;
        qvCODE::qv_json_read json(text.c_str(), 100, 255);
        try {
            read_names(json);
        } catch (const qvCODE::qv_exception_json& e) {
            std::string line = path + " : ";
            tm_json_error_position(json, line);
            line += e.message;
            qvCODE::qv_LogDefault().err(line);
            return false;
        } catch (...) {
            qvCODE::qv_LogDefault().err(path + " : unknown error");
            return false;
        }
    }
    return true;
}

std::vector<std::string> tm_type_names_files(const std::string& locale) {
    std::vector<std::string> files{tm_path_loc_name_json("components", locale),
                                   tm_path_loc_name_json("params", locale)};
    std::set<std::string> found;
    qvCODE::qv_ScanSpec spec;
    // Each plug-in keeps its files in a folder of its own under the
    // configurator's plug-in folder (plugins/conf/<plug-in>/).
    spec.max_depth = 2;
    spec.max_count = 1000;
    spec.root = tm_path_web_conf_plugins();
    spec.pattern = "*_" + locale + ".json";
    qvCODE::qv_ScanFiles(found, spec);
    files.insert(files.end(), found.begin(), found.end());
    return files;
}

bool tm_type_names_load() {
    try {
        return tm_type_names_load_files(tm_type_names_files(qvCODE::qv_LocMsg().lang()));
    } catch (...) {
        return false;
    }
}

void tm_load_aliases() {
    tm_load_aliases_file(tm_path_loc_json("aliases"));
}

void tm_load_aliases_file(const std::string& path) {
    std::string text;
    if (qvCODE::qv_FileRead(path.c_str(), text, 0) <= 0) throw qvCODE::qv_exception(path);
    qvCODE::qv_json_read json(text.c_str(), 100, 255);
    try {
        json.obj_begin();
        while (json.has_next()) {
            json.next_param();
            const std::string alias = json.name();
            if (tm_json_value_is_nested(json)) {
                json.skip();
                continue;
            }
            tm_type_registry_add_alias(json.next_value(), alias);
        }
        json.obj_end();
    } catch (const qvCODE::qv_exception_json& e) {
        std::string message = path + "\njson: ";
        tm_json_error_position(json, message);
        message += e.message;
        throw qvCODE::qv_exception(message);
    } catch (...) {
        throw qvCODE::qv_exception(path + "\nunknown error");
    }
}

std::string tm_component_name(const std::string& tag) {
    const auto& names = tm_component_names();
    const auto it = names.find(tag);
    return it == names.end() ? tag : it->second;
}

std::string tm_component_name_quoted(const std::string& tag) {
    return "'" + tm_component_name(tag) + "'";
}

const std::string& tm_name_map_get(std::map<std::string, std::string>& map, const std::string& key) {
    return map.emplace(key, key).first->second;
}

std::string tm_param_display_name(std::string& name) {
    const auto& names = tm_param_names();
    const auto it = names.find(name);
    if (it != names.end() && it->second != name) name = " '" + it->second + "'(" + name + ")";
    return name;
}
