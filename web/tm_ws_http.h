// Plain HTTP of the web server: tm_ws_http_handler, the callback of the
// "http-only" row. Not served yet: every request is closed.
#pragma once

#include <libwebsockets.h>

// The libwebsockets callback of row 0; user is the connection's transfer
// slot (tm_ws_slot). 0 goes on, -1 closes.
int tm_ws_http_handler(lws* wsi, lws_callback_reasons reason, void* user, void* in, size_t len);
