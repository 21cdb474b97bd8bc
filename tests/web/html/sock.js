// The test pages' side of the web client's protocol: the login over
// "tm_login" with the client hash made by WebCrypto, the session id kept
// in the cookie "conf_sess", and data connections that open with the id
// and '*'. Each page shows what happened in its element "state".
'use strict';

function show(text) {
    document.getElementById('state').textContent = text;
}

function socketUrl() {
    return (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + '/';
}

function sessionId() {
    const found = document.cookie.split(';').map((c) => c.trim()).find((c) => c.startsWith('conf_sess='));
    return found ? found.slice('conf_sess='.length) : '';
}

// sha256(password + user) as 64 lowercase hex digits.
async function clientHash(user, password) {
    const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(password + user));
    return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// Logs in for the web client (client 1) or the configurator (0); on
// success keeps the id and moves to the page. Resolves with the answer.
async function login(user, password, client) {
    const hash = await clientHash(user, password);
    return new Promise((resolve) => {
        const ws = new WebSocket(socketUrl(), 'tm_login');
        let answer = '';
        ws.onopen = () => ws.send('user=' + user + '\nhash=' + hash + '\nclient=' + client);
        ws.onmessage = (e) => {
            answer = e.data;
        };
        ws.onclose = () => {
            show(answer);
            const id = /conf_sess=([^;]*);/.exec(answer);
            if (id) {
                document.cookie = 'conf_sess=' + id[1] + '; SameSite=Lax' +
                    (location.protocol === 'https:' ? '; Secure' : '');
                location = client ? 'client.html' : 'conf.html';
            }
            resolve(answer);
        };
    });
}

// Opens a "tm_data" connection with the kept id. The state shows "data
// client" (an opening message with "clientPars") or "data conf" once the
// opening message came, and "data <close code>" at the close. Every message
// is answered with {"OK":1}; a message that came in several frames is
// joined first. The values seen go into the element "values" (when the page
// has one) as "name=value" lines in name order.
function openData(kind) {
    const ws = new WebSocket(socketUrl(), 'tm_data');
    const values = {};
    let joined = '';
    let greeted = false;
    ws.onopen = () => ws.send(sessionId() + '*' + kind + '#');
    ws.onmessage = (e) => {
        joined += e.data;
        let message;
        try {
            message = JSON.parse(joined);
        } catch (err) {
            return;
        }
        joined = '';
        if (!greeted) {
            greeted = true;
            show('data ' + ('clientPars' in message ? 'client' : 'conf'));
        } else {
            for (const item of message) {
                if (!/^[(*#]/.test(item[0])) values[item[0]] = item[1];
            }
            const list = document.getElementById('values');
            if (list) list.textContent = Object.keys(values).sort().map((k) => k + '=' + values[k]).join('\n');
        }
        ws.send('{"OK":1}');
    };
    ws.onclose = (e) => show('data ' + e.code);
}
