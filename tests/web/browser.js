// A browser on the test pages of a running gateway: Debian's chromium,
// headless, driven by npm's puppeteer-core.
//   node browser.js <base url> <chromium> <admin password> <client user> <client password>
// Prints one line "<step> <what it found>" per step; exits 2 when a step
// threw (its message on the last line).
'use strict';
const puppeteer = require('puppeteer-core');

const [base, chromium, adminPassword, clientUser, clientPassword] = process.argv.slice(2);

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

async function cookie(page) {
    const c = (await page.cookies()).find((k) => k.name === 'conf_sess');
    return c ? `${c.value} ${c.sameSite} ${c.secure}` : 'none';
}

(async () => {
    const args = ['--ignore-certificate-errors'];
    if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({executablePath: chromium, headless: true, args});
    try {
        // The configurator's login from "/", the login page.
        let context = await browser.createBrowserContext();
        let page = await context.newPage();
        await page.goto(base + '/');
        report('root', await page.title());
        await page.evaluate((p) => login('admin', p, 0), adminPassword);
        report('configurator', await titleBecomes(page, 'conf'));
        report('configurator_data', await dataState(page));
        report('configurator_cookie', await cookie(page));
        await context.close();

        // A client user gets the client page, and the login page for the
        // configurator's.
        context = await browser.createBrowserContext();
        page = await context.newPage();
        await page.goto(base + '/');
        await page.evaluate((u, p) => login(u, p, 1), clientUser, clientPassword);
        report('client', await titleBecomes(page, 'client'));
        report('client_data', await dataState(page));
        await page.goto(base + '/conf.html');
        report('client_conf', await page.title());
        await context.close();

        // The URL login: its page sets the cookie and moves on.
        context = await browser.createBrowserContext();
        page = await context.newPage();
        await page.goto(base + '/$conf.html&admin=' + encodeURIComponent(adminPassword));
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
