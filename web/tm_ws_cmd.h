// The configurator's small requests: "send" with the field "cmd", on the
// "tm_send" worker that steps the connection.
#pragma once

class tm_ws_protocol_SEND;

// The "cmd" request of the connection's message: pos lies at the request
// word. Answers as each word of the table says, "ERR - not found par"
// without a '#' after the word, "ERR - UNKNOWN cmd " + word otherwise.
void tm_ws_cmd_dispatch(tm_ws_protocol_SEND& connection);
