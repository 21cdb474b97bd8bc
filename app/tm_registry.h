// The type registry that turns the "tp" of a conf.xml element into a
// configuration object, filled before main by one static initialiser per
// source file (tm_type_registrar), with the aliases of the alias file; the
// list of protocol names that the web configurator receives; and the tables
// of human-readable component and parameter names that every configuration
// message and the web configurator use.
//
// Registrations run before main in one thread. Creation, aliases and name
// lookups run in the thread that loads or checks the configuration, under
// tm_config_mutex; the web server reads the lists and tables without a lock,
// since nothing changes them after start-up.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <vector>

class tm_ref;

// Makes a new object of its class for the parent (may be null); the caller
// owns it.
typedef tm_ref* (*tm_type_creator)(tm_ref* parent);

// The creator of a class whose constructor takes the parent.
template <class T>
tm_ref* tm_creator(tm_ref* parent) {
    return new T(parent);
}

// Tag (compared bytewise, case-sensitive) -> creator. Created on first use,
// so registrations from static initialisers work in any order.
std::map<std::string, tm_type_creator>& tm_type_registry();
// Inserts the pair unless the tag is registered: the first registration wins.
void tm_type_registry_add(const std::string& tag, tm_type_creator creator);
// A new object of the tag's class for the parent, owned by the caller; null
// when the tag is not registered.
tm_ref* tm_type_registry_create(tm_ref* parent, const std::string& tag);
// Registers alias with the creator of type; nothing when either is empty,
// when alias is already registered or when type is not.
void tm_type_registry_add_alias(const std::string& type, const std::string& alias);

// Reads the alias file (the localisation folder's "aliases.json") with
// tm_load_aliases_file.
void tm_load_aliases();
// Registers every member (alias -> type) of the JSON object in the file with
// tm_type_registry_add_alias. Throws qvCODE::qv_exception with the path when
// the file is missing, unreadable or empty; with the path, "\njson: ", the
// reader's position and its message for malformed JSON; with the path and
// "\nunknown error" for any other failure. Aliases taken before an error stay.
void tm_load_aliases_file(const std::string& path);

// Protocol names in order of registration (string literals).
std::vector<const char*>& tm_protocol_names();
// Appends a protocol name; called by static initialisers.
void tm_protocol_name_add(const char* name);

// One line per source file that defines configuration classes:
//   static const tm_type_registrar registrar({{"port", tm_creator<tm_port>}}, {"iec101"});
// registers its tags and appends its protocol names, before main.
struct tm_type_entry {
    const char* tag;
    tm_type_creator creator;
};
class tm_type_registrar {
public:
    tm_type_registrar(std::initializer_list<tm_type_entry> types,
                      std::initializer_list<const char*> protocols = {});
};

// Runs one registration before main, from a static initialiser of the unit
// that plugs into a seam of the core or the server (a factory, a hook):
//   static const tm_registration registration([] { tm_add_load_hooks(begin, end); });
class tm_registration {
public:
    explicit tm_registration(void (*registration)()) { registration(); }
};

// Component tag -> human-readable name; created empty on first use.
std::map<std::string, std::string>& tm_component_names();
// Parameter (attribute) name -> human-readable name; created empty on first use.
std::map<std::string, std::string>& tm_param_names();

// Fills both tables from the name description files of the current locale:
// "components" and "params" of the localisation folder, then every
// "*_<locale>.json" in the configurator's plug-in folder or in a plug-in's
// folder directly below it, in sorted order. Never throws.
bool tm_type_names_load();
// The same over the given files in order. false at the first file that is
// missing, unreadable or empty, and at one that does not parse (after an ERR
// line in the default log: the path, " : ", the reader's position and
// message); the tables keep what was read before. A later file overwrites an
// earlier entry.
bool tm_type_names_load_files(const std::vector<std::string>& files);
// The file list of tm_type_names_load for a locale.
std::vector<std::string> tm_type_names_files(const std::string& locale);

// The component name of tag; the tag itself when the table has none (the
// table is not changed).
std::string tm_component_name(const std::string& tag);
// "'" + tm_component_name(tag) + "'"
std::string tm_component_name_quoted(const std::string& tag);
// The mapped name; a missing key is inserted mapping to itself.
const std::string& tm_name_map_get(std::map<std::string, std::string>& map, const std::string& key);
// When tm_param_names maps name to a different text, name becomes
// " '" + text + "'(" + name + ")"; otherwise it stays. Returns a copy.
std::string tm_param_display_name(std::string& name);
