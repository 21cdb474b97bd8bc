#include "web/tm_mime_types.h"

tm_mime_types::tm_mime_types()
    : types{{".ico", "image/x-icon"},
            {".svg", "image/svg+xml"},
            {".gif", "image/gif"},
            {".xml", "text/xml"},
            {".js", "application/javascript"},
            {".html", "text/html"},
            {".css", "text/css"},
            {".cfg", "text/plain"},
            {".dat", "text/plain"},
            {".log", "text/plain"},
            {".gz", "application/gzip"},
            {".zip", "application/zip"},
            {".wav", "audio/wav"},
            {".mp3", "audio/mpeg"},
            {".midi", "audio/midi"}} {}

const std::string& tm_mime_types::type_of(const std::string& extension) const {
    const auto it = types.find(extension);
    return it == types.end() ? default_type : it->second;
}

const tm_mime_types& tm_mime_table() {
    static const tm_mime_types table;
    return table;
}

static std::set<std::string>& public_paths() {
    static std::set<std::string> paths;
    return paths;
}

const std::set<std::string>& tm_ws_public_paths() {
    return public_paths();
}

void tm_ws_public_paths_init() {
    public_paths().insert({"/favicon.ico", "/icon.svg", "/logo.svg", "/loc/brand_RU.json", "/login.html",
                           "/qv/qv_hash.js", "/sock.js", "/qv/qv_utils.js"});
}

namespace {
struct tm_web_tables_init {
    tm_web_tables_init() {
        tm_mime_table();
        tm_ws_public_paths_init();
    }
} const tm_web_tables;
}  // namespace
