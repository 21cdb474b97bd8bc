#include "web/tm_ws_http.h"

int tm_ws_http_handler(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len) {
    if (reason == LWS_CALLBACK_HTTP) return -1;
    return lws_callback_http_dummy(wsi, reason, user, in, len);
}
