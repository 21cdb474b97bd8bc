// A browser on the test pages of a running gateway: Debian's chromium,
// headless, driven by npm's puppeteer-core.
//   node browser.js [--conf-only] [--conf-user <user>] <base url> <chromium> <configurator password>
//                   <client user> <client password> [<signal>]
// Prints one line "<step> <what it found>" per step; exits 2 when a step
// threw (its message on the last line). With a signal, the client page's
// step "client_values" gives the first two values of it that it showed.
// The configurator's login is admin's unless --conf-user names another
// user; --conf-only stops after it (the client user's arguments may be
// "-"), leaving its session alive.
'use strict';
const puppeteer = require('puppeteer-core');

const args = process.argv.slice(2);
let confOnly = false;
let confUser = 'admin';
for (;;) {
    if (args[0] === '--conf-only') {
        confOnly = true;
        args.shift();
    } else if (args[0] === '--conf-user') {
        confUser = args[1];
        args.splice(0, 2);
    } else {
        break;
    }
}
const [base, chromium, confPassword, clientUser, clientPassword, watched] = args;

function report(step, value) {
    console.log(step + ' ' + value);
}

// The page's title once it is title, or what it was after 5 s.
async function titleBecomes(page, title) {
    let now = '';
    for (let i = 0; i < 50; ++i) {
        try {
            now = await page.title();
            if (now === title) return now;
        } catch (e) {
            // A navigation was under way.
        }
        await new Promise((r) => setTimeout(r, 100));
    }
    return now;
}

// The state line once the data connection has closed.
async function dataState(page) {
    await page.waitForFunction(() => document.getElementById('state').textContent.startsWith('data '),
                               {timeout: 5000});
    return page.$eval('#state', (e) => e.textContent);
}

// The first two values of the signal that the page's list shows, or what
// it showed after 10 s.
async function twoValues(page, name) {
    const seen = [];
    for (let i = 0; i < 100 && seen.length < 2; ++i) {
        const list = await page.$eval('#values', (e) => e.textContent);
        const line = list.split('\n').find((l) => l.startsWith(name + '='));
        const value = line ? line.slice(name.length + 1) : undefined;
        if (value !== undefined && value !== seen[seen.length - 1]) seen.push(value);
        await new Promise((r) => setTimeout(r, 100));
    }
    return seen.join(' ');
}

async function cookie(page) {
    const c = (await page.cookies()).find((k) => k.name === 'conf_sess');
    return c ? `${c.value} ${c.sameSite} ${c.secure}` : 'none';
}

(async () => {
    const flags = ['--ignore-certificate-errors'];
    if (process.getuid && process.getuid() === 0) flags.push('--no-sandbox');
    const browser = await puppeteer.launch({executablePath: chromium, headless: true, args: flags});
    try {
        // The configurator's login from "/", the login page.
        let context = await browser.createBrowserContext();
        let page = await context.newPage();
        await page.goto(base + '/');
        report('root', await page.title());
        await page.evaluate((u, p) => login(u, p, 0), confUser, confPassword);
        report('configurator', await titleBecomes(page, 'conf'));
        report('configurator_data', await dataState(page));
        report('configurator_cookie', await cookie(page));
        await context.close();
        if (confOnly) {
            await browser.close();
            return;
        }

        // A client user gets the client page, and the login page for the
        // configurator's.
        context = await browser.createBrowserContext();
        page = await context.newPage();
        await page.goto(base + '/');
        await page.evaluate((u, p) => login(u, p, 1), clientUser, clientPassword);
        report('client', await titleBecomes(page, 'client'));
        report('client_data', await dataState(page));
        if (watched) report('client_values', await twoValues(page, watched));
        await page.goto(base + '/conf.html');
        report('client_conf', await page.title());
        await context.close();

        // The URL login: its page sets the cookie and moves on.
        context = await browser.createBrowserContext();
        page = await context.newPage();
        await page.goto(base + '/$conf.html&' + confUser + '=' + encodeURIComponent(confPassword));
        report('url_login', await titleBecomes(page, 'conf'));
        report('url_login_data', await dataState(page));
        report('url_login_cookie', await cookie(page));
        await context.close();
    } catch (e) {
        report('error', String(e).replace(/\n/g, ' '));
        await browser.close();
        process.exit(2);
    }
    await browser.close();
})();
