// Any bytes as a request path, as the library hands it over decoded: a
// route never names a file through a ".." component, caches only a path
// that held a ',', opens a URL login only for the two pages with the right
// each needs, and guards the configurator's folders with right 21.
#include <cstdint>
#include <string>

#include "tests/support/tm_fuzz.h"
#include "web/tm_ws_http.h"
#include "web/tm_ws_protocol.h"

using tm_fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const std::string path(reinterpret_cast<const char*>(data), size);
    const tm_ws_route r = tm_ws_route_path(path);
    require(!tm_ws_has_dotdot(r.name));
    require(!r.cache || path.find(',') != std::string::npos);
    if (tm_ws_has_dotdot(path)) require(r.kind == tm_ws_route::refused);
    switch (r.kind) {
        case tm_ws_route::url_login:
            require((r.name == "conf.html" && r.right == 21) || (r.name == "client.html" && r.right == 22));
            require(path.size() > 1 && path[1] == '$' && path.find('&') != std::string::npos);
            break;
        case tm_ws_route::page:
            require(r.where == tm_ws_route::none && path.compare(0, r.name.size(), r.name) == 0);
            require(r.right == 0 || r.right == 21 || r.right == 22);
            break;
        case tm_ws_route::folder:
            require(r.where != tm_ws_route::none && path.size() > 1 && path[1] == '$');
            if (r.where == tm_ws_route::conf_xml || r.where == tm_ws_route::pats_xml ||
                r.where == tm_ws_route::confs || r.where == tm_ws_route::logarh ||
                r.where == tm_ws_route::luascript)
                require(r.right == 21);
            break;
        case tm_ws_route::log_copy:
            require(r.right == 21);
            break;
        default:
            require(r.where == tm_ws_route::none);
            break;
    }
    return 0;
}
