#include "web/tm_ws_cmd.h"

#include <string>

#include "web/tm_ws_handlers.h"

void tm_ws_cmd_dispatch(tm_ws_protocol_SEND& c) {
    size_t end = c.find('#');
    if (end == std::string::npos) {
        c.answer("ERR - not found par");
        return;
    }
    std::string word;
    c.next_field(end, word);
    c.answer("ERR - UNKNOWN cmd " + word);
}
