// One WebSocket connection of a sub-protocol, on npm's ws:
//   node ws_talk.js [--ok] [--for <ms>] <url> <protocol> [<delay ms> <message>]...
// Each message goes delay ms after the open; a message "@<path>" is the
// bytes of that file in one binary frame (an upload). Prints
// "msg <ms> <text>" for every message received (a text with line breaks
// goes on over the next lines) and "close <ms> <code>" at the close, ms
// counted from the open; exits 2 when the connection has not closed within
// 10 s.
// --ok: a data connection's client, which answers every message with
// {"OK":1} and joins the frames of a message that came in several before
// it prints it. --for: the client closes the connection itself after that
// many ms (and prints "close <ms> 0").
'use strict';
const WebSocket = require('ws');
const fs = require('fs');

const args = process.argv.slice(2);
let answerOk = false;
let runMs = 0;
for (;;) {
    if (args[0] === '--ok') {
        answerOk = true;
        args.shift();
    } else if (args[0] === '--for') {
        runMs = Number(args[1]);
        args.splice(0, 2);
    } else {
        break;
    }
}
const [url, protocol, ...rest] = args;
const ws = new WebSocket(url, protocol);
let opened = Date.now();

const limit = setTimeout(() => {
    console.log('timeout');
    process.exit(2);
}, runMs > 0 ? runMs + 10000 : 10000);

ws.on('open', () => {
    opened = Date.now();
    for (let i = 0; i + 1 < rest.length; i += 2) {
        const text = rest[i + 1];
        setTimeout(() => {
            if (ws.readyState !== WebSocket.OPEN) return;
            ws.send(text.startsWith('@') ? fs.readFileSync(text.slice(1)) : text);
        }, Number(rest[i]));
    }
    if (runMs > 0) {
        setTimeout(() => {
            console.log(`close ${Date.now() - opened} 0`);
            process.exit(0);
        }, runMs);
    }
});
let joined = '';
ws.on('message', (data) => {
    if (!answerOk) {
        console.log(`msg ${Date.now() - opened} ${data.toString()}`);
        return;
    }
    joined += data.toString();
    try {
        JSON.parse(joined);
    } catch (e) {
        return;  // the rest of the message is still to come
    }
    console.log(`msg ${Date.now() - opened} ${joined}`);
    joined = '';
    ws.send('{"OK":1}');
});
ws.on('error', (e) => console.log('error ' + e.message));
ws.on('close', (code) => {
    console.log(`close ${Date.now() - opened} ${code}`);
    clearTimeout(limit);
    process.exit(0);
});
