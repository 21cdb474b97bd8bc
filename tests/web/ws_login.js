// A browser's login over the WebSocket sub-protocol "tm_login", on npm's ws.
//   node ws_login.js <url> <ca file or "-"> <delay ms> <message> [<delay ms> <message>]...
// Each message goes over a connection of its own, opened delay ms after the
// start. Once every connection has closed, one line per login in the order
// given: "<index> <ms from send to answer> <close code> <answer>" (ms -1
// when no answer came). Exit 2 when not all closed within 10 s.
'use strict';
const WebSocket = require('ws');
const fs = require('fs');

const [url, ca, ...rest] = process.argv.slice(2);
const logins = [];
for (let i = 0; i + 1 < rest.length; i += 2) logins.push({delay: Number(rest[i]), message: rest[i + 1]});
const results = logins.map(() => null);
let open = logins.length;

const limit = setTimeout(() => {
    console.log('timeout ' + JSON.stringify(results));
    process.exit(2);
}, 10000);

function done() {
    if (--open > 0) return;
    clearTimeout(limit);
    results.forEach((r, i) => console.log(`${i} ${r.ms} ${r.code} ${r.answer}`));
    process.exit(0);
}

logins.forEach((login, i) => {
    setTimeout(() => {
        const options = ca === '-' ? {} : {ca: fs.readFileSync(ca)};
        const ws = new WebSocket(url, 'tm_login', options);
        const r = {ms: -1, code: 0, answer: ''};
        let sent = 0;
        ws.on('open', () => {
            sent = Date.now();
            ws.send(login.message);
        });
        ws.on('message', (data) => {
            r.ms = Date.now() - sent;
            r.answer = data.toString();
        });
        ws.on('error', (e) => {
            r.answer = 'error: ' + e.message;
        });
        ws.on('close', (code) => {
            r.code = code;
            results[i] = r;
            done();
        });
    }, login.delay);
});
