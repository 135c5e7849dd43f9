// Signs in to a running console in headless Chromium, as a person would:
// a wrong password is refused on the page, the right one lands on the hosts
// page, the session cookie is out of the page's reach, an open session skips
// the sign-in, and signing out leads back to it.
// Usage: node sign_in.js URL PASSWORD
const assert = require('assert');
const { chromium } = require('playwright-core');

const [url, password] = process.argv.slice(2);

async function main() {
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  try {
    const page = await browser.newPage({ ignoreHTTPSErrors: true });
    page.setDefaultTimeout(15000);
    await page.goto(url);

    await page.fill('#login', 'admin');
    await page.fill('#password', password + 'x');
    await page.click('button[type=submit]');
    await page.waitForFunction(() => document.getElementById('message').textContent !== '');
    assert.match(await page.textContent('#message'), /does not match/);
    assert.ok(!page.url().includes('/app/'), 'a refused sign-in stays on the page');

    await page.fill('#password', password);
    await page.click('button[type=submit]');
    await page.waitForURL('**/app/splash.html');
    await page.waitForSelector('#hosts td:not([colspan])');
    assert.strictEqual(await page.textContent('#who'), 'Signed in as admin.');
    assert.match(await page.textContent('#hosts'), /127\.0\.0\.1/);

    const cookies = await page.context().cookies();
    const session = cookies.find(c => c.name === 'session_id');
    assert.ok(session && session.value.length >= 38, 'a session cookie is set');
    assert.ok(session.httpOnly && session.secure && session.sameSite === 'Strict',
              'the cookie is HttpOnly, Secure and SameSite=Strict');
    assert.strictEqual(await page.evaluate(() => document.cookie), '',
                       'the page cannot read the session cookie');

    await page.goto(url);
    await page.waitForURL('**/app/splash.html');

    await page.click('#logout');
    await page.waitForURL('**/index.html');
    await page.goto(new URL('app/splash.html', url).href);
    await page.waitForURL('**/index.html');
  } finally {
    await browser.close();
  }
}

main().then(() => console.log('sign-in in the browser: ok'),
            e => { console.error(e); process.exit(1); });
