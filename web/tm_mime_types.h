// The two static tables of the web server's plain HTTP handler: the MIME type
// of each served file extension, and the URL paths served without a session.
// Both are built before main by this unit's static initialiser and only read
// afterwards, from any web thread, without a lock.
#pragma once

#include <map>
#include <set>
#include <string>

// File extension (with its leading '.') -> MIME type.
class tm_mime_types {
public:
    // The empty default type and the table of the served extensions.
    tm_mime_types();
    // The type of an extension, compared exactly (case-sensitive); the empty
    // default for any other extension or none.
    const std::string& type_of(const std::string& extension) const;

    std::string default_type;
    std::map<std::string, std::string> types;
};

// The process-wide MIME table.
const tm_mime_types& tm_mime_table();

// The exact URL paths (case-sensitive) served without a session.
const std::set<std::string>& tm_ws_public_paths();
// Fills tm_ws_public_paths; run before main.
void tm_ws_public_paths_init();
