// One WebSocket connection of a sub-protocol, on npm's ws:
//   node ws_talk.js <url> <protocol> [<delay ms> <message>]...
// Each message goes delay ms after the open. Prints "msg <ms> <text>" for
// every message received and "close <ms> <code>" at the close, ms counted
// from the open; exits 2 when the connection has not closed within 10 s.
'use strict';
const WebSocket = require('ws');

const [url, protocol, ...rest] = process.argv.slice(2);
const ws = new WebSocket(url, protocol);
let opened = Date.now();

const limit = setTimeout(() => {
    console.log('timeout');
    process.exit(2);
}, 10000);

ws.on('open', () => {
    opened = Date.now();
    for (let i = 0; i + 1 < rest.length; i += 2) {
        const text = rest[i + 1];
        setTimeout(() => {
            if (ws.readyState === WebSocket.OPEN) ws.send(text);
        }, Number(rest[i]));
    }
});
ws.on('message', (data) => console.log(`msg ${Date.now() - opened} ${data.toString()}`));
ws.on('error', (e) => console.log('error ' + e.message));
ws.on('close', (code) => {
    console.log(`close ${Date.now() - opened} ${code}`);
    clearTimeout(limit);
    process.exit(0);
});
