#include "script/tm_plugin_types.h"

std::map<std::string, tm_plugin_folder*>& tm_plugin_types() {
    static std::map<std::string, tm_plugin_folder*> types;
    return types;
}

qvCODE::qv_ptr_set<std::list<tm_plugin_folder*>>& tm_plugin_folders() {
    static qvCODE::qv_ptr_set<std::list<tm_plugin_folder*>> folders;
    return folders;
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
