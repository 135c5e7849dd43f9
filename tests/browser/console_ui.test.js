// The console's pages in headless Chromium against the real console, two
// real agents and the stand-in tool on loopback. The tests run in order and
// build on each other (hosts, then a configuration, then its standby
// database, synchronization and switchover), as a person would.
// Usage: node --test console_ui.test.js (BUILD_DIR in the environment).
'use strict';
const assert = require('assert');
const fs = require('fs');
const path = require('path');
const { test, before, after } = require('node:test');
const { chromium } = require('playwright-core');
const { Installation, adminPassword } = require('./fixture');

const axeSource = fs.readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const build = path.resolve(process.env.BUILD_DIR || path.join(__dirname, '../../build'));
const shots = path.join(build, 'browser-screenshots');
// Every page state at a desktop and a phone width, kept when a test failed.
const pageShots = path.join(shots, 'pages');
let failed = false;
const inst = new Installation(build);
let browser;
let page;            // the admin's page, shared by the tests in order
const violations = [];

async function newPage(options = {}) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true,
    viewport: options.viewport || { width: 1280, height: 900 } });
  const p = await context.newPage();
  p.setDefaultTimeout(30000);
  p.on('console', m => {
    if (/Content Security Policy|Refused to/.test(m.text())) violations.push(m.text());
  });
  p.on('pageerror', e => violations.push('page error: ' + e.message));
  return p;
}

function signIn(p, login, password) {
  return inst.signIn(p, login, password);
}

// Runs a test body; on failure the admin's page (and the test's own) is
// saved as screenshots in the build folder, as it was and at a desktop and
// a phone width.
function uiTest(name, body) {
  test(name, async () => {
    const pages = [];
    try {
      await body(pages);
    } catch (e) {
      failed = true;
      fs.mkdirSync(shots, { recursive: true });
      const base = name.replace(/[^a-z0-9]+/gi, '-');
      for (const [i, p] of [page, ...pages].entries()) {
        if (!p || p.isClosed()) continue;
        const size = p.viewportSize();
        for (const width of [size.width, ...[1280, 390].filter(w => w !== size.width)]) {
          await p.setViewportSize({ width, height: width > 600 ? 900 : 844 }).catch(() => {});
          await p.screenshot({ path: path.join(shots, `${base}-${i}-${width}.png`), fullPage: true }).catch(() => {});
        }
        await p.setViewportSize(size).catch(() => {});
      }
      throw e;
    }
  });
}

async function home() {
  if (await page.isVisible('#page button.back')) await page.click('#page button.back');
  await page.waitForSelector('#home:not(.hidden)');
}

async function openTile(name) {
  await home();
  await page.click(`#tile-${name}:not([disabled])`);
  await page.waitForSelector('#page:not(.hidden) h1');
}

// The task list's line of the newest task of a title.
function taskLine(title) {
  return page.locator('#task-list li', { hasText: title }).last();
}

// Waits until the page has no call to the console open and has drawn what
// the last answers brought. A request the page made before this began is
// reported to the test before this resolves.
async function settled(p) {
  await p.waitForFunction(() => !window.jQuery || window.jQuery.active === 0);
  await p.evaluate(() => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Waits (bounded) until check() resolves to a true value; that value.
async function until(check, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`waited ${ms} ms for ${what}`);
    await new Promise(r => setTimeout(r, 200));
  }
}

// Waits until a locator matches count + 1 elements (one more than count).
async function oneMore(locator, count, what) {
  await locator.nth(count).waitFor({ state: 'attached' });
  assert.strictEqual(await locator.count(), count + 1, what);
}

before(async () => {
  fs.rmSync(shots, { recursive: true, force: true });
  await inst.start();
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  page = await newPage();
});

after(async () => {
  if (browser) await browser.close();
  await inst.stop();
  if (!failed) fs.rmSync(pageShots, { recursive: true, force: true });
});

// Requests whose path matches pattern, from now on; stop() ends the watch.
function watchRequests(p, pattern) {
  const sent = [];
  const watch = r => { if (pattern.test(new URL(r.url()).pathname)) sent.push(r.url()); };
  p.on('request', watch);
  sent.stop = () => p.off('request', watch);
  return sent;
}

// Opens the in-page question with open(), checks that it names what
// names holds, leaves it with Esc or Cancel (how) and checks that nothing
// matching pattern was sent.
async function cancelled(open, pattern, names, how, p = page) {
  const sent = watchRequests(p, pattern);
  try {
    await open();
    await p.waitForSelector('#confirm[open]');
    const asked = await p.textContent('#confirm');
    for (const n of names) assert.ok(asked.includes(n), `the question names ${n}: ${asked}`);
    assert.strictEqual(await p.evaluate(() => document.activeElement.id), 'confirm-cancel', 'Cancel has the focus');
    if (how === 'Escape') await p.keyboard.press('Escape');
    else await p.click('#confirm-cancel');
    await p.waitForSelector('#confirm:not([open])', { state: 'attached' });
    await settled(p);
    assert.deepStrictEqual([...sent], [], `nothing was sent: ${sent.join(' ')}`);
  } finally {
    sent.stop();
  }
}

uiTest('sign in: refused, accepted, stale cookie and pages without a session', async (pages) => {
  const p = await newPage();
  pages.push(p);
  // A page of /app without a session ends on the sign-in page.
  await p.goto(new URL('app/splash.html', inst.url).href);
  await p.waitForURL('**/index.html');

  // Empty fields are named in the page and nothing is sent.
  const sent = watchRequests(p, /^\/api\/login$/);
  for (const [login, said, marked] of [['', 'Enter your login and password.', 'login'],
                                       ['admin', 'Enter your password.', 'password']]) {
    await p.fill('#login', login);
    await p.fill('#password', '');
    await p.click('button[type=submit]');
    assert.strictEqual(await p.textContent('#message'), said);
    assert.strictEqual(await p.evaluate(() => document.activeElement.id), marked);
    assert.strictEqual(await p.getAttribute('#password', 'aria-invalid'), 'true');
  }
  await settled(p);
  sent.stop();
  assert.deepStrictEqual([...sent], []);

  await p.fill('#login', 'admin');
  await p.fill('#password', adminPassword + 'x');
  await p.click('button[type=submit]');
  // (A late answer is explained meanwhile; the refusal replaces that.)
  await p.waitForFunction(() => /does not match/.test(document.getElementById('message').textContent));
  assert.strictEqual(await p.textContent('#message'), 'Username/password does not match,please try again.');
  assert.strictEqual(await p.getAttribute('#login', 'class'), 'bad');
  assert.ok(!p.url().includes('/app/'));

  const login = p.waitForRequest(r => r.url().endsWith('/api/login'));
  await p.fill('#password', adminPassword);
  await p.press('#password', 'Enter');
  assert.strictEqual((await login).postData(), `login=admin&password=${encodeURIComponent(adminPassword)}`);
  assert.match(adminPassword, / /, 'the blank is sent as %20');
  await p.waitForURL('**/app/splash.html');
  await p.waitForSelector('#who:not(:empty)');
  assert.strictEqual(await p.textContent('#who'), 'admin (admin)');
  const cookies = await p.context().cookies();
  const session = cookies.find(c => c.name === 'session_id');
  assert.ok(session && session.httpOnly && session.secure && session.sameSite === 'Strict',
            'the session cookie is HttpOnly, Secure and SameSite=Strict');
  assert.strictEqual(await p.evaluate(() => document.cookie), '');

  // An open session skips the sign-in page.
  await p.goto(inst.url);
  await p.waitForURL('**/app/splash.html');

  // A session that ends while the dashboard is open (the same login signs
  // in elsewhere): the next call (the task poll) is redirected and the page
  // goes back to the sign-in page.
  await inst.session('admin', adminPassword);
  await p.waitForURL('**/index.html');
  await p.waitForSelector('#reason:not(.hidden)');
  assert.strictEqual(await p.getAttribute('#reason', 'data-reason'), 'elsewhere');
  assert.match(await p.textContent('#reason'), /this login signed in elsewhere/);

  // A stale cookie: the redirect empties it, and the sign-in page stays.
  for (const start of [inst.url, new URL('app/splash.html', inst.url).href]) {
    await p.context().addCookies([{ ...session, value: '12345678901234567890' }]);
    // The sign-in page asks the console whether the cookie is a session.
    const asked = p.waitForResponse(r => r.url().endsWith('/api/active-user'));
    await p.goto(start);
    await p.waitForSelector('#login-form');
    assert.strictEqual((await asked).status(), 307);
    await settled(p);
    assert.ok(!p.url().includes('/app/'), 'the sign-in page stays');
    // Asked for by the browser itself, the page gives no reason.
    assert.ok(await p.isHidden('#reason'));
    const after = (await p.context().cookies()).find(c => c.name === 'session_id');
    assert.ok(!after || after.value === '', 'the cookie was emptied');
  }
});

uiTest('sign in: an answer that keeps the page waiting is explained', async (pages) => {
  const p = await newPage();
  pages.push(p);
  await p.clock.install();
  await p.goto(inst.url);
  await p.waitForSelector('#login-form');
  // The console's answer is held, as after wrong tries it comes late.
  let release;
  const held = new Promise(r => { release = r; });
  await p.route('**/api/login', async route => { await held; await route.continue(); });
  try {
    await p.fill('#login', 'watcher');
    await p.fill('#password', adminPassword);
    await p.click('button[type=submit]');
    await p.clock.fastForward(1000);
    assert.strictEqual(await p.textContent('#message'), '');
    await p.clock.fastForward(600);
    await p.waitForFunction(() => /answers sign-ins more slowly/.test(document.getElementById('message').textContent));
    assert.ok(await p.isDisabled('button[type=submit]'), 'one sign-in at a time');
  } finally {
    release();
  }
  await p.waitForURL('**/app/splash.html');
});

uiTest('static files carry the content policy', async () => {
  const reply = await page.request.get(inst.url + 'js/main.js');
  const csp = reply.headers()['content-security-policy'];
  assert.match(csp, /script-src 'self'/);
  assert.match(csp, /frame-ancestors 'none'/);
  assert.doesNotMatch(csp, /unsafe/);
  assert.strictEqual(reply.headers()['x-content-type-options'], 'nosniff');
  // Pieces that several pages share are put into them by the build and are
  // no file of their own.
  assert.strictEqual((await page.request.get(inst.url + '_parts/host-form.html')).status(), 404);
});

uiTest('hosts: list with online marks, add with Get Host OS and a wrong passphrase', async () => {
  await signIn(page, 'admin', adminPassword);
  await openTile('hosts');
  await page.waitForSelector('#hosts-table .state.online');
  assert.strictEqual(await page.locator('#hosts-table tbody tr').count(), 2);
  // Hosts of one name differ by their port in the buttons' names too.
  for (const a of inst.agents) {
    const row = page.locator(`#hosts-table tr[data-agent-id="${a.id}"]`);
    assert.deepStrictEqual(await row.locator('button').evaluateAll(bs => bs.map(b => b.getAttribute('aria-label'))),
                           [`Edit host ${a.host}:${a.port}`, `Delete host ${a.host}:${a.port}`]);
  }

  // Editing keeps the stored passphrase when its field is left empty: the
  // host still answers afterwards.
  const first = page.locator(`#hosts-table tr[data-agent-id="${inst.agents[0].id}"]`);
  await first.locator('button:text("Edit")').click();
  await page.waitForSelector('#page h1:text-is("Edit host")');
  await page.waitForFunction(() => document.getElementById('host-host').value !== '');
  assert.deepStrictEqual([await page.inputValue('#host-host'), await page.inputValue('#host-port'),
                          await page.inputValue('#host-passphrase')], ['127.0.0.1', String(inst.agents[0].port), '']);
  await page.click('#save-host');
  await page.waitForSelector(`#hosts-table tr[data-agent-id="${inst.agents[0].id}"] .state.online`);

  const third = await inst.addAgent('127.0.0.2', { hostName: 'third' });
  await page.click('#add-host');
  await page.waitForSelector('#host-form');
  assert.strictEqual(await page.inputValue('#host-port'), '7891');
  await page.fill('#host-host', '127.0.0.1');
  await page.fill('#host-port', String(third.port));
  await page.fill('#host-passphrase', 'not the passphrase');
  await page.click('#get-os');
  await page.waitForSelector('#os-message .message');
  assert.strictEqual(await page.textContent('#os-message'), 'The passphrase seems to be incorrect');

  await page.fill('#host-port', '1');
  await page.click('#get-os');
  await page.waitForFunction(() => /Could not contact this host/.test(document.getElementById('os-message').textContent));

  await page.fill('#host-port', String(third.port));
  await page.fill('#host-passphrase', third.passphrase);
  await page.selectOption('#host-os', 'windows');
  await page.click('#get-os');
  await page.waitForFunction(() => /operating system is linux/.test(document.getElementById('os-message').textContent));
  assert.strictEqual(await page.inputValue('#host-os'), 'linux');
  // Saving with a passphrase that the check refuses asks first; Cancel
  // stores nothing.
  await cancelled(async () => {
    await page.fill('#host-passphrase', 'still not it');
    await page.click('#save-host');
  }, /^\/api\/agent$/, ['passphrase seems to be incorrect', `127.0.0.1:${third.port}`], 'Cancel');
  assert.strictEqual(await page.textContent('#os-message'), 'The passphrase seems to be incorrect');
  await page.waitForFunction(() => document.activeElement.id === 'save-host');

  // A message is shown, the passphrase is changed and Save is pressed: the
  // check runs again while the button is held down, and nothing moves under
  // the pointer, so the press saves.
  await page.fill('#host-host', '<img src=x onerror="window.__xss=1">');
  await page.fill('#host-passphrase', third.passphrase);
  // The check's answer is held until the button is let go.
  let release;
  const held = new Promise(r => { release = r; });
  await page.route('**/api/run/get-host-info', async route => { await held; await route.continue(); });
  try {
    const before = await page.locator('#save-host').boundingBox();
    await page.mouse.move(before.x + before.width / 2, before.y + before.height / 2);
    await page.mouse.down();
    await page.waitForSelector('#get-os.busy');
    const after = await page.locator('#save-host').boundingBox();
    assert.deepStrictEqual([after.x, after.y], [before.x, before.y], 'the Save button stayed where it was');
    await page.mouse.up();
  } finally {
    release();
  }
  await page.waitForSelector('#hosts-table');
  await page.unroute('**/api/run/get-host-info');
  await page.waitForFunction(() => document.querySelectorAll('#hosts-table tbody tr').length === 3);
  const cell = page.locator('#hosts-table tbody tr').nth(2).locator('td').nth(1);
  assert.strictEqual(await cell.textContent(), '<img src=x onerror="window.__xss=1">');
  assert.strictEqual(await page.locator('#hosts-table img').count(), 0);
  assert.strictEqual(await page.evaluate(() => window.__xss), undefined);

  // Delete it again, confirming the question.
  await page.locator('#hosts-table tbody tr').nth(2).locator('button.danger').click();
  await page.waitForSelector('#confirm[open]');
  assert.strictEqual(await page.textContent('#confirm-text'),
                     `Delete the host <img src=x onerror="window.__xss=1">:${third.port}?`);
  await page.click('#confirm-ok');
  await page.waitForFunction(() => document.querySelectorAll('#hosts-table tbody tr').length === 2);
});

uiTest('users and roles: a user sees its hosts only and no admin actions', async (pages) => {
  await openTile('users');
  await page.click('#add-user');
  await page.waitForSelector('#user-agent-1');
  const login = 'op<b>erator</b>';
  await page.fill('#user-login', login);
  await page.click('#save-user');
  await page.waitForSelector('#user-password.bad');
  assert.strictEqual(await page.textContent('.field-error'), 'A password is needed');
  // A new password has 8 characters at least; a filled e-mail field holds
  // an address. The console holds to the same rules.
  await page.fill('#user-password', 'op pass');
  await page.fill('#user-email', 'night operator');
  await page.click('#save-user');
  assert.deepStrictEqual(await page.locator('.field-error').allTextContents(),
    ['The password must have at least 8 characters', 'The e-mail address must look like name@example.com']);
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'user-password');
  const direct = await inst.admin.api('user', { operation: 'new', login: 'shorty', password: 'op pass', role: 'user' });
  assert.strictEqual(direct.response, 'The password must have at least 8 characters');
  await page.fill('#user-email', 'night@example.com');
  await page.fill('#user-password', 'op pass 1');
  await page.selectOption('#user-role', 'user');
  await page.fill('#user-name', 'Night Operator');
  await page.check('#user-agent-1');
  await page.click('#save-user');
  await page.waitForSelector(`#users-table td:text-is("${login}")`);
  assert.strictEqual(await page.locator('#users-table b').count(), 0, 'the login is shown as text');

  // Edit: the form shows the account; a new name is stored, the password
  // left empty stays as it was (the user signs in with it below).
  await page.locator('#users-table tr', { hasText: login }).locator('button:text("Edit")').click();
  await page.waitForSelector('#page h1:text-is("Edit user")');
  await page.waitForFunction(() => document.getElementById('user-login').value !== '');
  assert.deepStrictEqual([await page.inputValue('#user-login'), await page.inputValue('#user-role'),
                          await page.inputValue('#user-name'), await page.isChecked('#user-agent-1'),
                          await page.isChecked('#user-agent-2')], [login, 'user', 'Night Operator', true, false]);
  await page.fill('#user-name', 'Night Operator 2');
  await page.click('#save-user');
  await page.waitForSelector('#users-table td:text-is("Night Operator 2")');

  // A login that exists already: the console says what to do.
  const taken = await inst.admin.api('user', { operation: 'new', login, password: 'op pass 1', role: 'user' });
  assert.strictEqual(taken.response, 'A user with this login exists already: choose another login');
  await cancelled(() => page.locator('#users-table tr', { hasText: login }).locator('button.danger').click(),
                  /^\/api\/user$/, [`Delete the user ${login}?`], 'Escape');

  const user = await newPage({ viewport: { width: 390, height: 844 } });
  pages.push(user);
  await signIn(user, login, 'op pass 1');
  assert.strictEqual(await user.textContent('#who'), `${login} (user)`);
  await user.click('#tile-hosts');
  await user.waitForSelector('#hosts-table tbody tr');
  assert.strictEqual(await user.locator('#add-host').count(), 0);
  assert.strictEqual(await user.locator('#hosts-table button').count(), 0);
  // Only the host linked to the account.
  assert.deepStrictEqual(await user.locator('#hosts-table tbody tr').evaluateAll(rs => rs.map(r => r.dataset.agentId)),
                         [inst.agents[0].id]);
  // The wizard has no other host of the account to offer as the standby,
  // and says so.
  await user.click('button.back');
  await user.click('#tile-configs');
  await user.click('#create-qcf');
  await user.selectOption('#cfg-agent', inst.agents[0].id);
  await user.click('#cfg-next');
  await user.waitForSelector('#wizard-details:not(.hidden)');
  assert.strictEqual(await user.locator('#cfg-standby_host option').count(), 0);
  assert.strictEqual(await user.textContent('#cfg-no-standby'),
                     'No other host linked to your account can be the standby: an administrator can link one to it.');
  assert.ok(await user.isDisabled('#cfg-create'));
  await user.click('button.back');
  await user.click('#tile-users');
  await user.waitForSelector('#users-table tbody tr');
  assert.strictEqual(await user.locator('#add-user, #users-table button').count(), 0);

  // The API refuses the user the same (with the page's own session).
  const call = (route, form) => user.evaluate(async ([route, form]) => {
    const reply = await fetch('/api/' + route, { method: 'POST', body: new URLSearchParams(form) });
    return reply.json();
  }, [route, form]);
  const refused = await call('agent', { operation: 'delete', agentid: inst.agents[0].id });
  assert.strictEqual(refused.response, 'allowed only admin role');
  const other = await call('run/standby-version', { agentid: inst.agents[1].id });
  assert.strictEqual(other.response, 'Access is denied for this agent, contact with admin user');
  const own = await call('run/standby-version', { agentid: inst.agents[0].id });
  assert.strictEqual(own.success, true);
  inst.userPage = user;
});

uiTest('create wizard: the page and the tool check the answers, then the configuration is stored', async () => {
  await openTile('configs');
  await page.click('#create-qcf');
  await page.selectOption('#cfg-agent', inst.agents[0].id);
  await page.click('#cfg-next');
  await page.waitForSelector('#wizard-details:not(.hidden)');
  assert.deepStrictEqual(await page.locator('#cfg-db_name option').allTextContents(),
                         ['PROD (19.18.0)', 'SALES (19.18.0)']);
  await page.selectOption('#cfg-db_name', 'PROD');
  assert.deepStrictEqual(await page.locator('#cfg-standby_host option').allTextContents(),
                         [`localhost:${inst.agents[1].port}`]);
  await page.fill('#cfg-standby_instance', 'PROD-SB');
  await page.fill('#cfg-standby_unique_name', 'PRODSB');
  await page.fill('#cfg-env_file', 'prod1');
  await page.fill('#cfg-archive_dest', 'relative/path');
  await page.click('#cfg-create');
  await page.waitForSelector('#cfg-standby_instance.bad');
  assert.strictEqual(await page.textContent('#cfg-standby_instance-error'),
                     'Value must be alpha-numeric only (i.e. only contain letters and numbers)');
  assert.strictEqual(await page.locator('.field-error').count(), 1);

  // The tool's own check of the archive destination.
  await page.fill('#cfg-standby_instance', 'PRODSB');
  await page.click('#cfg-check');
  await page.waitForSelector('#cfg-archive_dest.bad');
  assert.ok((await page.textContent('#cfg-archive_dest-error')).length > 0);

  await page.fill('#cfg-archive_dest', '');
  await page.click('#cfg-create');
  await page.waitForSelector('#configs-table tr[data-qcf="prod1"] .state.current');
  const cells = await page.locator('#configs-table tr[data-qcf="prod1"] td').allTextContents();
  assert.deepStrictEqual(cells.slice(0, 4), ['prod1', '127.0.0.1', 'localhost', '8.0.30.1942']);
});

uiTest('support package: each host of a configuration sends the bytes its tool wrote', async () => {
  let file = null;
  for (const agent of inst.agents.slice(0, 2)) {
    await page.click('#open-support');
    await page.waitForSelector('#support-agent option', { state: 'attached' });
    await page.locator('#support-qcf').selectOption({ label: `prod1 (127.0.0.1 \u2192 localhost)` });
    await page.selectOption('#support-agent', agent.id);
    await page.fill('#support-pid', '12ab34');
    assert.strictEqual(await page.inputValue('#support-pid'), '1234', 'the process id takes digits only');
    const made = page.waitForResponse(r => r.url().endsWith('/api/run/create-support-package'));
    await page.click('#dialog-body button[type=submit]');
    file = (await (await made).json()).data[0].JSON.support_package;
    assert.ok(file.startsWith(agent.state + path.sep), `${file} lies in the host's own folder`);
    const download = page.waitForEvent('download');
    await page.click('#dialog-body a.download');
    const saved = await download;
    assert.strictEqual(saved.suggestedFilename(), path.basename(file));
    assert.ok(fs.readFileSync(await saved.path()).equals(fs.readFileSync(file)), 'the bytes the tool wrote');
    assert.match(fs.readFileSync(file, 'utf8'), new RegExp(`host: ${agent.hostName}\n[^]*process: 1234\n`));
    await page.click('#dialog-close');
  }

  // A name the host refuses, and a file that is no longer there: the link
  // says so and nothing is saved.
  const downloads = [];
  page.on('download', d => downloads.push(d));
  await page.evaluate(([id, refused, gone]) => {
    $('#content').prepend(Zov.downloadLink(id, refused, 'refused').attr('id', 'probe-refused'),
                          Zov.downloadLink(id, gone, 'gone').attr('id', 'probe-gone'));
  }, [inst.agents[1].id, '/etc/hostname', file]);
  fs.rmSync(file);
  await page.click('#probe-refused');
  await page.waitForSelector('#probe-refused + .download-note');
  assert.strictEqual(await page.textContent('#probe-refused + .download-note'),
    `The host localhost:${inst.agents[1].port} does not send this file: only regular files in its download folder are sent.`);
  await page.click('#probe-gone');
  await page.waitForSelector('#probe-gone + .download-note');
  assert.match(await page.textContent('#probe-gone + .download-note'), /sent an empty file/);
  // A note is shown instead of saving, never besides.
  assert.strictEqual(downloads.length, 0);
  await page.evaluate(() => $('#probe-refused, #probe-gone, .download-note').remove());
});

uiTest('import: a configuration the tool knows joins the stored hosts it names', async () => {
  const made = await inst.admin.api('run/setup-new', { agentid: inst.agents[0].id, detachable: 'no',
    json: JSON.stringify({ db_name: 'SALES', standby_host: 'localhost', standby_instance: 'SALESSB',
                           standby_unique_name: 'SALESSB', env_file: 'sales1' }) });
  assert.strictEqual(made.data[0].JSON.created, 'Y');
  await inst.admin.api('run/setup-new', { agentid: inst.agents[0].id, detachable: 'no',
    json: JSON.stringify({ db_name: 'SALES', standby_host: 'nowhere', standby_instance: 'X1',
                           standby_unique_name: 'X1', env_file: 'lost1' }) });
  await openTile('configs');
  await page.click('#import-qcf');
  await page.waitForSelector('#import-agent option', { state: 'attached' });
  await page.selectOption('#import-agent', inst.agents[0].id);
  await page.click('#list-host-qcfs');
  await page.waitForSelector('#import-table tr[data-qcf="sales1"]');
  assert.ok(await page.isDisabled('#import-table tr[data-qcf="prod1"] button'));
  assert.match(await page.textContent('#import-table tr[data-qcf="prod1"]'), /Already in the console/);
  assert.ok(await page.isDisabled('#import-table tr[data-qcf="lost1"] button'));
  assert.match(await page.textContent('#import-table tr[data-qcf="lost1"]'), /Host nowhere is not stored in the console/);
  await page.click('#import-table tr[data-qcf="sales1"] button');
  await page.waitForSelector('#configs-table tr[data-qcf="sales1"]');
  const stored = (await inst.admin.api('list-qcfs')).data.find(q => q.qcf_name === 'sales1');
  assert.deepStrictEqual([String(stored.agent_id_1), String(stored.agent_id_2)], [inst.agents[0].id, inst.agents[1].id]);
});

uiTest('configurations: an obsolete one is upgraded by the tool and stored with the new version', async () => {
  // A configuration that an older release of the product made on the first
  // host, stored in the console with that release's version.
  const form = path.join(inst.root, 'old1.json');
  fs.writeFileSync(form, JSON.stringify({ db_name: 'SALES', standby_host: 'localhost', standby_instance: 'OLDSB',
                                          standby_unique_name: 'OLDSB', env_file: 'old1' }));
  inst.tool(1, ['-o', 'setup', '--action', 'new', '-j', form], { ZOVCTL_VERSION: '7.9.1.100' });
  const stored = await inst.admin.api('qcf', { operation: 'new', qcf_name: 'old1', version: '7.9.1.100',
    agent_id_1: inst.agents[0].id, agent_id_2: inst.agents[1].id });
  assert.ok(stored.success, JSON.stringify(stored));

  await openTile('configs');
  const row = '#configs-table tr[data-qcf="old1"]';
  await page.waitForSelector(`${row} .state.obsolete`);
  assert.deepStrictEqual(await page.locator(`${row} button`).allTextContents(), ['Upgrade']);
  assert.strictEqual(await page.textContent(`${row} .state-reason`),
    `It was written by product version 7.9.1.100, and its source host 127.0.0.1:${inst.agents[0].port} runs ` +
    'version 8.0.30.1942. Upgrade it to the source host\'s version.');
  // An obsolete configuration is offered to no action page, which says why.
  await openTile('databases');
  assert.ok(!(await page.locator('#databases-qcf option').allTextContents()).some(t => /^old1 /.test(t)));
  assert.match(await page.textContent('#page .qcf-notes [data-qcf="old1"]'),
               /^The configuration old1 is obsolete: it was written by product version 7\.9\.1\.100/);

  await openTile('configs');
  // The question names the configuration and its hosts; Esc leaves
  // everything as it was.
  const sent = [];
  const watch = r => { if (/\/api\/(run\/upgrade|qcf)$/.test(r.url())) sent.push(r.url()); };
  page.on('request', watch);
  await page.click(`${row} button:text("Upgrade")`);
  await page.waitForSelector('#confirm[open]');
  const asked = await page.textContent('#confirm');
  assert.match(asked, /old1/);
  assert.match(asked, new RegExp(`127\\.0\\.0\\.1:${inst.agents[0].port}`));
  assert.match(asked, new RegExp(`localhost:${inst.agents[1].port}`));
  await page.keyboard.press('Escape');
  await page.waitForSelector('#confirm:not([open])', { state: 'attached' });
  await settled(page);
  assert.deepStrictEqual(sent, []);
  page.off('request', watch);
  const posted = [];
  const keep = r => { if (/\/api\/(run\/upgrade|run\/delete-qcf|qcf)$/.test(r.url()))
    posted.push([new URL(r.url()).pathname, [...new URLSearchParams(r.postData() || '').keys()].sort().join(',')]); };
  page.on('request', keep);
  await page.click(`${row} button:text("Upgrade")`);
  await confirmIt();
  await page.waitForSelector('#configs-message .message.ok');
  assert.strictEqual(await page.textContent('#configs-message'), 'old1 was upgraded.');
  await page.waitForSelector(`${row} .state.current`);
  assert.strictEqual(await page.locator(`${row} td`).nth(3).textContent(), '8.0.30.1942');
  assert.deepStrictEqual(await page.locator(`${row} button`).allTextContents(), ['Edit', 'Update', 'Delete']);
  // Each request carries exactly the fields of its route.
  assert.deepStrictEqual(posted.slice(0, 3), [['/api/run/upgrade', 'agentid,qcf_name'],
    ['/api/run/upgrade', 'agentid,json,qcf_name'],
    ['/api/qcf', 'agent_id_1,agent_id_2,operation,qcf_name,qcfid,version']]);
  const console_ = (await inst.admin.api('list-qcfs')).data.find(q => q.qcf_name === 'old1');
  assert.strictEqual(console_.version, '8.0.30.1942');
  const tool = await inst.admin.api('run/show-qcfs', { agentid: inst.agents[0].id, detachable: 'no' });
  assert.strictEqual(tool.data[0].JSON.qcf_list.find(q => q.qcf === 'old1').version, '8.0.30.1942',
                     'the tool upgraded its own record too');

  // Deleting asks with the old question; Cancel sends nothing, OK deletes
  // it on both hosts and in the console.
  await openTile('configs');
  await page.waitForSelector(`${row} .state.current`);
  posted.length = 0;
  await cancelled(() => page.click(`${row} button:text("Delete")`), /^\/api\/(run\/delete-qcf|qcf)$/,
                  ['Delete the configuration old1 from both hosts and the console?'], 'Cancel');
  // The focus is back on the button.
  await page.waitForFunction(() => {
    const row = document.activeElement.closest('tr');
    return row && row.dataset.qcf === 'old1' && document.activeElement.textContent === 'Delete';
  });
  await page.click(`${row} button:text("Delete")`);
  await confirmIt();
  await page.waitForSelector('#configs-message .message.ok');
  assert.strictEqual(await page.textContent('#configs-message'), 'old1 was deleted.');
  assert.deepStrictEqual(posted.map(p => p.join(' ')).sort(), ['/api/qcf operation,qcfid',
    '/api/run/delete-qcf agentid,optional', '/api/run/delete-qcf agentid,optional']);
  page.off('request', keep);
});

// The databases page of a configuration, from the dashboard.
async function openDatabases(qcf) {
  await openTile('databases');
  await page.locator('#databases-qcf').selectOption({ label: `${qcf} (127.0.0.1 \u2192 localhost)` });
  await page.waitForSelector('#databases-actions:not(.hidden)');
}

// Presses a button of the databases page that starts a task; resolves with
// the new task's line once the task has ended (the page returns to the
// dashboard).
async function databaseTask(qcf, title, press) {
  await openDatabases(qcf);
  const lines = page.locator('#task-list li', { hasText: title }).filter({ hasText: `Configuration: ${qcf}` });
  const before = await lines.count();
  await press();
  await page.waitForSelector('#home:not(.hidden)');
  assert.strictEqual(await page.textContent('#home-note'), 'The task has started; its progress shows in the task list.');
  await oneMore(lines, before, `one new task "${title}"`);
  const line = lines.last();
  await line.locator('.task-status:text-matches("This task has (completed successfully|generated an error)")')
    .waitFor();
  return line;
}

async function taskOutput(line) {
  await line.locator('button').click();
  await page.waitForSelector('#dialog-body .output .end');
  const text = await page.textContent('#dialog-body .output');
  await page.click('#dialog-close');
  return text;
}

// Answers the in-page question with its OK button.
async function confirmIt(p = page) {
  await p.waitForSelector('#confirm[open]');
  await p.click('#confirm-ok');
  await p.waitForSelector('#confirm:not([open])', { state: 'attached' });
}

// The fact of a result list (dt/dd) under a heading of the page.
async function fact(where, name) {
  return page.locator(`${where} dt:text-is("${name}") + dd`).textContent();
}

uiTest('databases: log gap report, the standby database\'s state and the product daemon', async () => {
  await openDatabases('sales1');
  await page.click('#db-gap');
  await page.waitForSelector('#databases-result .log-gap-report');
  assert.strictEqual(await fact('#databases-result', 'Archive log gap'), '3');
  assert.strictEqual(await fact('#databases-result', 'Database'), 'SALES');
  const thread = await page.locator('#databases-result .gap-threads tbody tr td').allTextContents();
  assert.strictEqual(thread[0], '1');
  assert.strictEqual(Number(thread[1]) - Number(thread[3]), 3, 'source and applied sequence 3 apart');

  // Each button answers with the database's state under its own heading.
  for (const [action, state] of [['status', 'shutdown'], ['start', 'mounted'], ['stop', 'shutdown'],
                                 ['restart', 'mounted'], ['status', 'mounted']]) {
    const answered = page.waitForResponse(r => r.url().endsWith(`/api/run/${action}-database`));
    await page.click(`[data-db-action="${action}"]`);
    if (action === 'stop' || action === 'restart') await confirmIt();
    await answered;
    await page.waitForSelector(`#databases-result h3:text-is("Standby database: ${action}")`);
    assert.strictEqual(await fact('#databases-result', 'Database state'), state, `after ${action}`);
    assert.strictEqual(await fact('#databases-result', 'Database unique name'), 'SALESSB');
  }

  // A Linux host's tool runs its daemon itself; a stopped daemon's status is
  // an answer, not a failure.
  assert.ok(await page.isHidden('#daemon-windows'));
  try {
    for (const [button, state] of [['status', 'stopped'], ['start', 'running'], ['status', 'running'],
                                   ['stop', 'stopped']]) {
      const answered = page.waitForResponse(r => r.url().endsWith('/api/run/daemon-action'));
      await page.click(`[data-daemon="${button}"]`);
      if (button === 'stop') await confirmIt();
      await answered;
      await page.waitForSelector('#databases-result h3:text-is("Daemon")');
      assert.strictEqual(await fact('#databases-result', 'State'), state, `after daemon ${button}`);
      assert.strictEqual(await page.locator('#databases-result .message.error').count(), 0);
    }
  } finally {
    inst.tool(1, ['-D', 'stop', '-d', 'sales1', '--mode', 'GUI']);
  }
});

// The values a field offers (its datalist), once it offers any.
async function offered(field, p = page) {
  await p.waitForSelector(`${field}[list]`, { state: 'attached' });
  return p.evaluate(f => Array.from(document.querySelector(f).list.options, o => o.value), field);
}

uiTest('databases: the log and datafile fields offer what the tool reports', async () => {
  await openDatabases('sales1');
  await page.click('#db-gap');
  await page.waitForSelector('#databases-result .log-gap-report');
  const cells = await page.locator('#databases-result .gap-threads tbody tr td').allTextContents();
  const [source, received] = [Number(cells[1]), Number(cells[2])];
  assert.ok(source > received, `the standby lacks logs: ${cells.join(' ')}`);
  const missing = [];
  for (let n = received + 1; n <= source; ++n) missing.push(String(n));
  assert.deepStrictEqual(await offered('#db-thread'), ['1']);
  assert.deepStrictEqual(await offered('#db-sequence'), missing);
  // Free entry stays: any number is taken.
  await page.fill('#db-sequence', '7');
  assert.strictEqual(await page.inputValue('#db-sequence'), '7');
  // The datafiles of the configuration's database, as its source host's
  // tool lists them (SALES has 8).
  await page.focus('#db-file-id');
  assert.deepStrictEqual(await offered('#db-file-id'), ['1', '2', '3', '4', '5', '6', '7', '8']);

  // Another configuration chosen: its own report is asked for when a log
  // field is entered.
  await openDatabases('prod1');
  assert.deepStrictEqual(await page.evaluate(() => document.getElementById('db-sequence').getAttribute('list')), null);
  const asked = page.waitForRequest(r => r.url().endsWith('/api/run/log-gap-report'));
  await page.focus('#db-sequence');
  assert.match((await asked).postData(), /qcf_name=prod1/);
  assert.ok((await offered('#db-sequence')).length > 0);
});

uiTest('databases: stopping and restarting ask first, naming the configuration and hosts; Esc and Cancel send nothing', async () => {
  await openDatabases('sales1');
  const names = ['sales1', `127.0.0.1:${inst.agents[0].port}`, `localhost:${inst.agents[1].port}`];
  for (const [selector, command, how] of [['[data-db-action="stop"]', 'stop-database', 'Escape'],
                                          ['[data-db-action="restart"]', 'restart-database', 'Cancel'],
                                          ['[data-daemon="stop"]', 'daemon-action', 'Escape']]) {
    await cancelled(() => page.click(selector), new RegExp(`^/api/run/${command}$`), names, how);
  }
  // Looking and starting ask nothing.
  await page.click('[data-db-action="status"]');
  await page.waitForSelector('#databases-result h3:text-is("Standby database: status")');
  assert.strictEqual(await page.locator('#confirm[open]').count(), 0);
});

uiTest('a tool that fails without an error block: the box shows its last line first and names the host', async () => {
  const first = inst.agents[0];
  await inst.restartAgent(first, { ZOVCTL_FAIL_PLAIN: 'status-database' });
  try {
    await openDatabases('sales1');
    const answered = page.waitForResponse(r => r.url().endsWith('/api/run/status-database'));
    await page.click('[data-db-action="status"]');
    assert.strictEqual((await (await answered).json()).data[0].last_line,
                       'zovctl: simulated crash of status-database (ZOVCTL_FAIL_PLAIN)');
    const box = page.locator('#databases-result .message.error');
    await box.waitFor();
    assert.strictEqual(await box.locator('strong').textContent(),
                       `The operation did not succeed on 127.0.0.1:${first.port}:`);
    assert.deepStrictEqual(await box.locator('pre').allTextContents(),
      ['zovctl: simulated crash of status-database (ZOVCTL_FAIL_PLAIN)', 'The tool ended with exit code 3.']);
  } finally {
    await inst.restartAgent(first);
  }
});

uiTest('databases: sending and applying logs, control file and datafile run as tasks', async () => {
  // The standby is running (previous test): apply what arrived, then send
  // one log, then all, and apply them.
  await openDatabases('sales1');
  await page.click('#db-gap');
  await page.waitForSelector('#databases-result .log-gap-report');
  const source = Number(await page.locator('#databases-result .gap-threads tbody td').nth(1).textContent());

  // The number fields are checked before anything starts.
  await page.fill('#db-sequence', 'x');
  await page.click('#db-send-one');
  assert.strictEqual(await page.textContent('#db-sequence + .field-error'), 'The sequence must be a number');
  await page.fill('#db-file-id', '');
  await page.click('#db-datafile');
  assert.strictEqual(await page.textContent('#db-file-id + .field-error'), 'The datafile number must be a number');
  assert.ok(await page.isHidden('#home'), 'nothing started');

  let line = await databaseTask('sales1', 'Sending Logs', async () => {
    await page.fill('#db-sequence', String(source));
    await page.click('#db-send-one');
  });
  assert.match(await line.textContent(), /This task has completed successfully/);
  assert.match(await taskOutput(line), new RegExp(`Sending thread 1 sequence ${source} to localhost \u2714`));

  line = await databaseTask('sales1', 'Sending Logs', () => page.click('#db-send'));
  assert.match(await line.textContent(), /This task has completed successfully/);
  line = await databaseTask('sales1', 'Applying Logs', () => page.click('#db-apply'));
  assert.match(await line.textContent(), /This task has completed successfully/);
  assert.match(await taskOutput(line), /THIS TASK HAS FINISHED/);
  await openDatabases('sales1');
  await page.click('#db-gap');
  await page.waitForSelector('#databases-result .log-gap-report');
  assert.strictEqual(await fact('#databases-result', 'Archive log gap'), '0');

  line = await databaseTask('sales1', 'Recreating Standby Control File', () => page.click('#db-control'));
  assert.match(await line.textContent(), /This task has completed successfully/);

  // A datafile the database does not have: the task ends with the tool's error.
  line = await databaseTask('sales1', 'Refreshing Datafile', async () => {
    await page.fill('#db-file-id', '99');
    await page.click('#db-datafile');
  });
  assert.match(await line.textContent(), /This task has generated an error/);
  const failed = await taskOutput(line);
  assert.match(failed, /======== ERROR START ========\nDatafile 99 does not exist in SALES/);
  assert.match(failed, /THIS TASK TERMINATED WITH AN ERROR/);
  line = await databaseTask('sales1', 'Refreshing Datafile', async () => {
    await page.fill('#db-file-id', '3');
    await page.click('#db-datafile');
  });
  assert.match(await line.textContent(), /This task has completed successfully/);
});

uiTest('a tool that dies during a task: its exit code and last line in the list and the window, the running step not ticked', async () => {
  const first = inst.agents[0];
  const said = 'zovctl: simulated crash of refresh-control (ZOVCTL_FAIL_PLAIN)';
  await inst.restartAgent(first, { ZOVCTL_FAIL_PLAIN: 'refresh-control' });
  try {
    const line = await databaseTask('sales1', 'Recreating Standby Control File', () => page.click('#db-control'));
    assert.strictEqual(await line.locator('.task-status').textContent(), 'This task has generated an error');
    assert.strictEqual(await line.locator('.task-state').textContent(), 'Failed, exit code 3');
    assert.strictEqual(await line.locator('.task-detail').textContent(), said);

    await line.locator('button').click();
    await page.waitForSelector('#dialog-body .output .end');
    const steps = (await page.textContent('#dialog-body .output')).split('\n');
    // The first step ended; the second was running when the tool died.
    assert.match(steps[0], /^Checking standby database \S+ \u2714$/);
    assert.match(steps[1], /^Creating a standby control file from SALES on 127\.0\.0\.1 \u2718 failed here$/);
    assert.deepStrictEqual(steps.slice(2), ['======== ERROR START ========', said, '========= ERROR END =========',
                                            'THIS TASK TERMINATED WITH AN ERROR', 'Exit code 3']);
    await page.click('#dialog-close');

    // The record says it (as the page got it), and the agent's log keeps it.
    const task = await page.evaluate(() => Zov.tasks.list.filter(t => /create_standby_ctl/.test(t.cmd))
      .sort((a, b) => Number(a.id) - Number(b.id)).pop());
    assert.deepStrictEqual([Number(task.errorcode), task.errors], [3, [said + '\n']]);
    const logs = path.join(first.folder, 'log');
    const logged = fs.readdirSync(logs).map(f => fs.readFileSync(path.join(logs, f), 'utf8')).join('');
    assert.match(logged, new RegExp(`ended with exit code 3; its last line: ${said.replace(/[()]/g, '\\$&')}`));

    // The history names the exit code and the line too.
    await page.click('#open-history');
    await page.waitForSelector('#history-table tbody tr');
    assert.ok((await page.locator('#history-table tbody td').allTextContents())
      .includes(`This task finished with an error (exit code 3): ${said}`));
    await page.click('#dialog-close');
  } finally {
    await inst.restartAgent(first);
  }
});

uiTest('forms offer what the tool knows: hosts its configurations name, archive destinations, process ids', async () => {
  // Add host: a host that a configuration names but the console does not
  // store (lost1's standby "nowhere").
  await openTile('hosts');
  await page.click('#add-host');
  assert.deepStrictEqual(await offered('#host-host'), ['nowhere']);

  // Create wizard: the archive destination the tool takes for the chosen
  // database.
  await openTile('configs');
  await page.click('#create-qcf');
  await page.selectOption('#cfg-agent', inst.agents[0].id);
  await page.click('#cfg-next');
  await page.waitForSelector('#wizard-details:not(.hidden)');
  await page.selectOption('#cfg-db_name', 'SALES');
  await page.waitForFunction(() => Array.from(document.querySelectorAll('#cfg-archive_dest-choices option'))
    .some(o => /SALES$/.test(o.value)));
  assert.deepStrictEqual(await offered('#cfg-archive_dest'), ['/var/opt/standby/archive/SALES']);

  // Edit: the current destination and the tool's default.
  await openTile('configs');
  await page.waitForSelector('#configs-table tr[data-qcf="sales1"] .state.current');
  await page.locator('#configs-table tr[data-qcf="sales1"] button:text("Edit")').click();
  await page.waitForSelector('#edit-save:not([disabled])');
  await page.waitForSelector('#edit-archive_dest[list]');
  assert.ok((await offered('#edit-archive_dest')).includes(await page.inputValue('#edit-archive_dest')));

  // Support package: the process ids of the configuration's tasks on the
  // chosen host.
  const pids = (await inst.admin.api('get-task-updates', {})).data
    .filter(t => t.qcf === 'sales1' && String(t.agent_id) === inst.agents[0].id && t.JSON && t.JSON.pid)
    .map(t => String(t.JSON.pid));
  assert.ok(pids.length > 0, 'tasks of sales1 reported process ids');
  await home();
  await page.click('#open-support');
  await page.waitForSelector('#support-agent option', { state: 'attached' });
  await page.locator('#support-qcf').selectOption({ label: `sales1 (127.0.0.1 \u2192 localhost)` });
  await page.selectOption('#support-agent', inst.agents[0].id);
  const shown = await offered('#support-pid');
  assert.ok(shown.length > 0 && shown.every(pid => pids.includes(pid)), `${shown} among ${pids}`);
  await page.selectOption('#support-agent', inst.agents[1].id);
  assert.strictEqual(await page.getAttribute('#support-pid', 'list'), null, 'none of the other host');
  await page.click('#dialog-close');
});

uiTest('databases: a Windows host offers the service commands with the service account', async () => {
  const first = inst.agents[0];
  const shown = (await inst.admin.api('agent', { operation: 'show', agentid: first.id })).data[0];
  const userids = (shown.users || []).map(id => id + ',').join('');
  const setOs = os => inst.admin.api('agent', { operation: 'update', agentid: first.id, host: first.host,
    port: String(first.port), passphrase: first.passphrase, userids, os });
  assert.ok((await setOs('windows')).success);
  try {
    await page.reload();
    await openDatabases('sales1');
    assert.ok(await page.isHidden('#daemon-linux'));
    await page.fill('#daemon-user', 'svc account');
    await page.fill('#daemon-password', 'pw&1');
    const sent = page.waitForRequest(r => r.url().endsWith('/api/run/daemon-check'));
    await page.click('[data-service="daemon-check"]');
    const fields = new URLSearchParams((await sent).postData());
    assert.deepStrictEqual([fields.get('agentid'), fields.get('qcf_name'), fields.get('detachable'),
                            fields.get('u'), fields.get('p')], [first.id, 'sales1', 'no', 'svc account', 'pw&1']);
    assert.match((await sent).postData(), /&u=svc%20account&/, 'blanks are sent as %20');
    await page.waitForSelector('#databases-result > *');
    for (const [service, how] of [['daemon-install-service', 'Escape'], ['daemon-uninstall-service', 'Cancel'],
                                  ['daemon-stop-service', 'Escape']]) {
      await cancelled(() => page.click(`[data-service="${service}"]`), new RegExp(`^/api/run/${service}$`),
                      ['sales1', `127.0.0.1:${first.port}`], how);
    }
  } finally {
    await setOs('linux');
    await page.reload();
  }
});

uiTest('switchover is refused while an archive log gap exists', async () => {
  await openTile('switchover');
  await page.locator('#switchover-qcf').selectOption({ label: `prod1 (127.0.0.1 \u2192 localhost)` });
  await page.waitForSelector('#switchover-report .message.warning');
  assert.match(await page.textContent('#switchover-report .message.warning'), /archive log gap of 3/);
  assert.ok(await page.isDisabled('#switchover-start'));
});

uiTest('create standby database: stop point, then resume', async () => {
  await openTile('csd');
  await page.locator('#csd-qcf').selectOption({ label: `prod1 (127.0.0.1 \u2192 localhost)` });
  await page.waitForSelector('#csd-start:not([disabled])');
  assert.ok((await page.locator('.prechecks li').count()) >= 1);
  await page.check('#csd-stop_point_yn');
  await page.click('#csd-start');
  await page.waitForSelector('#home:not(.hidden)');
  const line = taskLine('Creating Standby Database');
  await line.locator('text=This task requires a user action').waitFor();
  assert.strictEqual(await line.locator('.task-state').textContent(), 'Waiting for you');
  await line.locator('button').click();
  await page.waitForSelector('#dialog-body .output');
  assert.match(await page.textContent('#dialog-body .output'), /Backing up database PROD[^\n]*\u2714/);
  assert.match(await page.textContent('#dialog-body'), /Process PID: \d+/);
  await page.click('#dialog-body button:text("Resume Create Standby Database")');
  await page.waitForFunction(() => !document.getElementById('dialog').open);
  await page.locator('#task-list li', { hasText: 'This task has completed successfully' })
    .filter({ hasText: 'Creating Standby Database' }).first().waitFor();
  // Once resumed, the stopped run reads as finished, not as running, also
  // after the next poll has been answered and drawn.
  await page.waitForResponse(r => r.url().endsWith('/api/get-task-updates') && r.request().postData() === 'limit=7');
  await settled(page);
  const runs = await page.locator('#task-list li', { hasText: 'Creating Standby Database' }).all();
  assert.strictEqual(runs.length, 2);
  for (const run of runs) {
    assert.strictEqual(await run.locator('.task-state').textContent(), 'Finished');
    assert.match(await run.getAttribute('class'), /\bstate-finished\b/);
  }
  // Neither shows a step as if it were still under way.
  assert.deepStrictEqual(await Promise.all(runs.map(r => r.locator('.task-status').textContent())),
                         ['Stopped at its stop point; resumed by a later task', 'This task has completed successfully']);
  // The resumed run restored the database.
  const tasks = (await inst.admin.api('get-task-updates', {})).data;
  assert.ok(tasks.some(t => /"restart"/.test(t.cmd) || (t.JSON && t.JSON.start_option === 'restart') ||
                            (t.progress || []).some(l => /Restoring database PROD/.test(l))));
});

// The poll requests that page p sends from now on (their count is the
// array's length).
function pollTimes(p) {
  const times = [];
  const isPoll = r => r.url().endsWith('/api/get-task-updates') && r.postData() === 'limit=7';
  p.on('request', r => { if (isPoll(r)) times.push(Date.now()); });
  return times;
}

// From now on, records in the page the delay with which it schedules each
// next task poll: the page's own choice, whatever the machine's load.
async function recordPollDelays(p) {
  await p.evaluate(() => {
    window.__pollDelays = [];
    if (window.__pollSpy) return;
    window.__pollSpy = true;
    const original = window.setTimeout;
    window.setTimeout = function (fn, ms, ...rest) {
      if (fn === window.Zov.tasks.poll) window.__pollDelays.push(ms);
      return original.call(window, fn, ms, ...rest);
    };
  });
}

const pollDelays = p => p.evaluate(() => window.__pollDelays.slice());

uiTest('synchronize: live progress, 500 ms polls while running and 4000 ms after', async () => {
  const times = pollTimes(page);
  await openTile('sync');
  await page.locator('#sync-qcf').selectOption({ label: `prod1 (127.0.0.1 \u2192 localhost)` });
  await page.waitForSelector('#sync-start:not([disabled])');
  await page.selectOption('#sync-sync_method', 'full');
  await recordPollDelays(page);
  // The run waits after its first step until the gate opens.
  inst.gate(1, true);
  try {
    await page.click('#sync-start');
    const line = taskLine('Synchronizing Standby');
    await line.locator('text=Checking standby database').waitFor();
    await line.locator('button').click();
    await page.waitForSelector('#dialog-body .output');
    // While the task runs, each answer schedules the next poll 500 ms on,
    // and the polls go out.
    const scheduled = (await pollDelays(page)).length;
    const sent = times.length;
    await page.waitForFunction(n => window.__pollDelays.length >= n, scheduled + 3);
    await until(() => times.length >= sent + 2, 'two polls while the task runs');
    assert.deepStrictEqual((await pollDelays(page)).slice(scheduled).filter(ms => ms !== 500), [],
                           'every poll while running comes 500 ms after the answer before');
  } finally {
    inst.gate(1, false);
  }
  await page.waitForFunction(() => /THIS TASK HAS FINISHED/.test(document.querySelector('#dialog-body .output').textContent));
  const output = await page.textContent('#dialog-body .output');
  assert.match(output, /Creating full backup on 127\.0\.0\.1/);
  assert.match(await taskLine('Synchronizing Standby').textContent(), /This task has completed successfully/);
  await page.click('#dialog-close');
  // The answer that brought the end scheduled the next poll 4000 ms on; so
  // does every answer after it.
  await page.waitForFunction(() => window.__pollDelays[window.__pollDelays.length - 1] === 4000);
  const ended = (await pollDelays(page)).length;
  const before = times.length;
  await until(() => times.length > before, 'a poll after the end');
  await page.waitForFunction(n => window.__pollDelays.length >= n, ended + 1);
  const after = (await pollDelays(page)).slice(ended - 1);
  assert.ok(after.length >= 2 && after.every(ms => ms === 4000), `delays after the end: ${after.join(' ')}`);
});

uiTest('switchover: done, and the configuration\'s hosts are swapped', async () => {
  await openTile('switchover');
  await page.locator('#switchover-qcf').selectOption({ label: `prod1 (127.0.0.1 \u2192 localhost)` });
  await page.waitForSelector('#switchover-report .message.ok');
  const asked = [];
  const count = r => { if (r.url().endsWith('/api/run/show-qcfs')) asked.push(r.url()); };
  page.on('request', count);
  try {
    await page.click('#switchover-start');
    await confirmIt();
    await page.waitForSelector('#home:not(.hidden)');
    await taskLine('Graceful Switchover').locator('text=This task has completed successfully').waitFor();
    await storedSource(inst.agents[1].id);
    const stored = (await inst.admin.api('list-qcfs')).data.find(q => q.qcf_name === 'prod1');
    assert.deepStrictEqual([String(stored.agent_id_1), String(stored.agent_id_2)], [inst.agents[1].id, inst.agents[0].id]);
    // The finished switchover stays the newest task: further polls do not
    // run the tool on its host again.
    for (let i = 0; i < 2; ++i) {
      await settled(page);
      const answered = page.waitForResponse(r => r.url().endsWith('/api/get-task-updates'));
      await page.evaluate(() => window.Zov.tasks.poll());
      await answered;
    }
    await settled(page);
    assert.strictEqual(asked.length, 1, 'the tool is asked once per finished switchover');
  } finally {
    page.off('request', count);
  }
});

// Waits for a new task line of a title (count lines before) to end well.
async function newTaskDone(title, before) {
  const lines = page.locator('#task-list li', { hasText: title });
  await oneMore(lines, before, `one new task "${title}"`);
  await lines.last().locator('text=This task has completed successfully').waitFor();
}

// Waits until the console stores the configuration (prod1 unless named)
// with agentId as its first host (the dashboard follows the tool after a
// switchover); that id.
async function storedSource(agentId, name = 'prod1') {
  const first = async () => String((await inst.admin.api('list-qcfs')).data
    .find(q => q.qcf_name === name).agent_id_1);
  await until(async () => await first() === agentId, `${name} stored with host ${agentId} first`).catch(() => {});
  return first();
}

uiTest('the road goes on across the switchover: synchronize from the new source, switch back, activate', async () => {
  const [a1, a2] = inst.agents;
  const swapped = `prod1 (localhost \u2192 127.0.0.1)`;
  await openTile('sync');
  await page.locator('#sync-qcf').selectOption({ label: swapped });
  await page.waitForSelector('#sync-start:not([disabled])');
  assert.strictEqual(await page.locator('#sync-errors .message').count(), 0);
  let before = await page.locator('#task-list li', { hasText: 'Synchronizing Standby' }).count();
  const sync = page.waitForRequest(r => r.url().endsWith('/api/run/sync') && /detachable=yes/.test(r.postData()));
  await page.click('#sync-start');
  assert.strictEqual(new URLSearchParams((await sync).postData()).get('agentid'), a2.id, 'run on the new source');
  await newTaskDone('Synchronizing Standby', before);

  await openTile('switchover');
  await page.locator('#switchover-qcf').selectOption({ label: swapped });
  await page.waitForSelector('#switchover-report .message.ok');
  await cancelled(() => page.click('#switchover-start'), /^\/api\/run\/switchover$/,
                  ['prod1', `standby database on 127.0.0.1:${a1.port} becomes the primary`,
                   `primary database on localhost:${a2.port} becomes its standby`], 'Escape');
  before = await page.locator('#task-list li', { hasText: 'Graceful Switchover' }).count();
  const shown = page.waitForRequest(r => r.url().endsWith('/api/run/show-qcfs'));
  await page.click('#switchover-start');
  await confirmIt();
  await newTaskDone('Graceful Switchover', before);
  // The dashboard asks the tool with exactly the route's fields, and the
  // console follows the tool back.
  assert.strictEqual((await shown).postData(), `agentid=${a2.id}`);
  assert.strictEqual(await storedSource(a1.id), a1.id);

  await openTile('failover');
  await page.locator('#failover-qcf').selectOption({ label: `prod1 (127.0.0.1 \u2192 localhost)` });
  await cancelled(() => page.click('#failover-start'), /^\/api\/run\/activate-/,
                  ['Activate the standby database of prod1?', `localhost:${a2.port}`], 'Cancel');
  before = await page.locator('#task-list li', { hasText: 'Activating Standby' }).count();
  await page.click('#failover-start');
  await confirmIt();
  await newTaskDone('Activating Standby', before);
  const tool = await inst.admin.api('run/status-database', { agentid: a1.id, qcf_name: 'prod1', detachable: 'no' });
  assert.strictEqual(tool.data[0].JSON.db_role, 'primary');
});

uiTest('task history and the user\'s view of tasks', async () => {
  await page.click('#open-history');
  await page.waitForSelector('#history-table tbody tr');
  const rows = await page.locator('#history-table tbody tr').allTextContents();
  assert.match(rows[0], /Activating Standby/);
  assert.match(rows[0], /This task has finished successfully/);
  // Newest first by the time the table shows.
  const ended = (await page.locator('#history-table tbody tr td:first-child').allTextContents())
    .map(t => t === 'Running...' ? '\uffff' : t);
  assert.deepStrictEqual(ended, [...ended].sort().reverse());
  // Its scrolling body takes the keyboard focus.
  assert.strictEqual(await page.getAttribute('#dialog-body', 'tabindex'), '0');
  assert.ok(rows.some(r => /Creating Standby Database/.test(r)));
  await page.click('#dialog-close');

  // The user is granted the first host only: the switchover (run on it)
  // shows, tasks of hosts it has not been granted do not.
  const user = inst.userPage;
  await user.reload();
  await user.waitForSelector('#task-list li');
  const admin = await page.locator('#task-list li').count();
  const own = await user.locator('#task-list li').count();
  assert.ok(own > 0 && own <= admin);
});

uiTest('after an activation the action pages say there is no standby and point to creating one, until it is there again', async () => {
  const a2 = inst.agents[1];
  const prod = `prod1 (127.0.0.1 \u2192 localhost)`;
  for (const [tile, where] of [['switchover', '#switchover-report'], ['sync', '#sync-errors'], ['failover', '#failover-errors']]) {
    await openTile(tile);
    await page.locator(`#${tile}-qcf`).selectOption({ label: prod });
    await page.waitForSelector(`${where} .no-standby`);
    assert.match(await page.textContent(`${where} .no-standby`), new RegExp(
      `^The configuration prod1 has no standby database any more: its standby database on localhost:${a2.port} ` +
      'was activated and is now a primary database\\. Create a standby database for it again'));
    await settled(page);
    assert.ok(await page.isDisabled(`#${tile}-start`), `${tile}: nothing to start`);
    assert.strictEqual(await page.locator(`${where} .message.ok`).count(), 0, `${tile}: no "may start"`);
  }
  // The note leads to Create Standby Database; a new standby database
  // opens the other pages again.
  await page.click('#failover-errors .no-standby button');
  await page.waitForSelector('#page h1:text-is("Create Standby Database")');
  await page.locator('#csd-qcf').selectOption({ label: prod });
  await page.waitForSelector('#csd-start:not([disabled])');
  const before = await page.locator('#task-list li', { hasText: 'Creating Standby Database' }).count();
  await page.click('#csd-start');
  await newTaskDone('Creating Standby Database', before);
  await openTile('switchover');
  await page.locator('#switchover-qcf').selectOption({ label: prod });
  await page.waitForSelector('#switchover-report .message.ok');
  assert.strictEqual(await page.locator('#page .no-standby').count(), 0);
});

uiTest('hosts on different product versions: the configuration says why it is obsolete, offers no downgrade, and switches over and back', async () => {
  const [a1, a2] = inst.agents;
  const older = '8.0.20.1000';
  const row = '#configs-table tr[data-qcf="prod1"]';
  const switchOver = async (label) => {
    await openTile('switchover');
    await page.locator('#switchover-qcf').selectOption({ label });
    await page.waitForSelector('#switchover-report .message.ok');
    const before = await page.locator('#task-list li', { hasText: 'Graceful Switchover' }).count();
    await page.click('#switchover-start');
    await confirmIt();
    await newTaskDone('Graceful Switchover', before);
  };
  await inst.restartAgent(a2, { ZOVCTL_VERSION: older });
  try {
    await switchOver(`prod1 (127.0.0.1 \u2192 localhost)`);
    assert.strictEqual(await storedSource(a2.id), a2.id);
    await openTile('configs');
    await page.waitForSelector(`${row} .state.obsolete`);
    assert.strictEqual(await page.textContent(`${row} .state-reason`),
      `It was written by product version 8.0.30.1942, and its source host localhost:${a2.port} runs version ${older}, ` +
      `an older one. Install product version 8.0.30.1942 or later on localhost:${a2.port}, or switch over back to ` +
      `127.0.0.1:${a1.port} (Switchover stays open to it).`);
    assert.strictEqual(await page.locator(`${row} button`).count(), 0, 'no upgrade to an older version');
    // The other pages leave it out and say why; Switchover keeps it.
    await openTile('sync');
    assert.ok(!(await page.locator('#sync-qcf option').allTextContents()).some(t => /^prod1 /.test(t)));
    assert.match(await page.textContent('#page .qcf-notes [data-qcf="prod1"]'),
                 new RegExp(`^The configuration prod1 is obsolete: .* runs version ${older.replace(/\./g, '\\.')}`));
    await switchOver(`prod1 (localhost \u2192 127.0.0.1)`);
    assert.strictEqual(await storedSource(a1.id), a1.id);
    await openTile('configs');
    await page.waitForSelector(`${row} .state.current`);
    assert.strictEqual(await page.locator(`${row} .state-reason`).count(), 0);
  } finally {
    await inst.restartAgent(a2);
  }
});

uiTest('a host that does not answer: the dashboard, Configurations and each action page name it', async () => {
  const first = inst.agents[0];
  const named = `source host 127.0.0.1:${first.port} does not answer`;
  await inst.stopAgent(first);
  try {
    await page.reload();
    await page.waitForSelector('#host-status:not(.hidden)');
    assert.match(await page.textContent('#host-status'),
                 new RegExp(`^The host 127\\.0\\.0\\.1 \\(127\\.0\\.0\\.1:${first.port}\\) is offline`));
    for (const tile of ['csd', 'databases', 'sync', 'switchover', 'failover']) {
      await openTile(tile);
      const note = page.locator('#page .qcf-notes [data-qcf="prod1"]');
      await note.waitFor();
      assert.ok((await note.textContent()).includes(`The configuration prod1 cannot be used now: its ${named}`),
                `${tile}: ${await note.textContent()}`);
    }
    await openTile('configs');
    const row = '#configs-table tr[data-qcf="prod1"]';
    await page.waitForSelector(`${row} .state.unavailable`);
    assert.ok((await page.textContent(`${row} .state-reason`)).startsWith(`Its ${named} (`));
  } finally {
    await inst.restartAgent(first);
  }
  await home();
  await page.click('#tile-hosts');
  await page.click('#page button.back');
  await page.waitForSelector('#host-status.hidden', { state: 'attached' });
});

uiTest('a task whose progress never reaches the console gives the network warning', async () => {
  const lost = await inst.addAgent('localhost', { hostName: 'lonely', ca: inst.certs.otherCa });
  const reply = await inst.admin.api('agent', { operation: 'new', host: '127.0.0.1', port: String(lost.port),
                                                os: 'linux', passphrase: lost.passphrase, userids: '' });
  assert.ok(reply.success);
  const id = String(reply.data[0].id);
  await inst.admin.api('run/setup-new', { agentid: id, detachable: 'no',
    json: JSON.stringify({ db_name: 'PROD', standby_host: 'localhost', standby_instance: 'LONE',
                           standby_unique_name: 'LONE', env_file: 'lone1' }) });
  await inst.admin.api('qcf', { operation: 'new', qcf_name: 'lone1', version: '8.0.30.1942',
                                agent_id_1: id, agent_id_2: inst.agents[1].id });
  await page.reload();
  await openTile('databases');
  await page.locator('#databases-qcf').selectOption({ label: `lone1 (127.0.0.1 \u2192 localhost)` });
  await page.click('#db-send');
  await page.waitForSelector('#network-warning:not(.hidden)');
  const text = await page.textContent('#network-warning');
  assert.match(text, /127\.0\.0\.1/);
  // The ports named are the console's and the agent's own.
  assert.ok(text.includes(`port ${inst.port} must be open`), text);
  assert.ok(text.includes(`agent's port ${lost.port} on 127.0.0.1`), text);
  if (inst.port !== 4433) assert.ok(!text.includes('4433'), text);
  // The host leaves again, so that its failing pushes do not weigh on the
  // tests that follow.
  await inst.stopAgent(lost);
  const qcfId = (await inst.admin.api('list-qcfs')).data.find(q => q.qcf_name === 'lone1').id;
  assert.ok((await inst.admin.api('qcf', { operation: 'delete', qcfid: String(qcfId) })).success);
  assert.ok((await inst.admin.api('agent', { operation: 'delete', agentid: id })).success);
});

uiTest('XSS probe in task progress is shown as text', async () => {
  const probe = '<img src=x onerror="window.__xss=2">';
  const started = await inst.admin.api('run/create-support-package', { agentid: inst.agents[0].id,
    qcf_name: probe, detachable: 'yes' });
  assert.ok(started.success, JSON.stringify(started));
  await page.reload();
  const line = page.locator('#task-list li', { hasText: probe }).last();
  await line.waitFor();
  await line.locator('button').click();
  await page.waitForSelector('#dialog-body .output');
  await page.waitForFunction(probe => document.getElementById('dialog-body').textContent.includes(probe), probe);
  assert.strictEqual(await page.locator('#dialog-body img, #task-list img').count(), 0);
  assert.strictEqual(await page.evaluate(() => window.__xss), undefined);
  assert.match(await page.textContent('#dialog-body'), /<img src=x/);
  await page.click('#dialog-close');
  assert.deepStrictEqual(violations, []);
});

uiTest('keyboard: a focused task keeps the focus while the list updates; focus follows pages and starts', async () => {
  await home();
  // A task that waits at its gate, then runs on: the list redraws it.
  inst.gate(1, true);
  let line;
  try {
    const started = await inst.admin.api('run/send-logs', { agentid: inst.agents[0].id, qcf_name: 'sales1',
                                                             detachable: 'yes' });
    assert.ok(started.success);
    line = page.locator('#task-list li', { hasText: 'Sending Logs' }).last();
    await line.locator('.task-state:text-is("Running")').waitFor();
    await line.locator('button').focus();
    await page.evaluate(() => {
      window.__lostFocus = false;
      document.activeElement.addEventListener('blur', () => { window.__lostFocus = true; });
    });
  } finally {
    inst.gate(1, false);
  }
  await line.locator('text=This task has completed successfully').waitFor();
  assert.strictEqual(await page.evaluate(() => window.__lostFocus), false, 'the focus stayed through the updates');
  assert.strictEqual(await page.evaluate(() => document.activeElement.closest('li').textContent),
                     await line.textContent());
  assert.strictEqual(await line.locator('.task-state').textContent(), 'Finished');

  // A page's heading takes the focus when it opens; the skip link leads to
  // the main content.
  await openTile('hosts');
  assert.strictEqual(await page.evaluate(() => document.activeElement.tagName + ' ' + document.activeElement.textContent),
                     'H1 Hosts');
  assert.strictEqual(await page.locator('h1:visible').count(), 1);
  await page.keyboard.press('Shift+Tab');
  await page.evaluate(() => document.querySelector('.skip-link').focus());
  await page.keyboard.press('Enter');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'content');
  // After a start, the focus is on the message that says the task started.
  await openDatabases('sales1');
  await page.click('#db-apply');
  await page.waitForSelector('#home:not(.hidden)');
  assert.strictEqual(await page.evaluate(() => document.activeElement.id), 'home-note');
});

uiTest('inactivity stops the updates and offers a reload', async (pages) => {
  const p = await newPage();
  pages.push(p);
  await p.clock.install();
  await signIn(p, 'watcher', adminPassword);
  await p.waitForSelector('#task-list li');
  assert.ok(await p.isHidden('#inactivity'));
  await p.clock.fastForward(200000);
  await p.click('#tasks-heading');
  await p.clock.fastForward(200000);
  assert.ok(await p.isHidden('#inactivity'), 'a click restarts the wait');
  assert.ok(await p.isHidden('#inactivity-warning'));
  // A minute before, the page warns.
  await p.clock.fastForward(40001);
  await p.waitForSelector('#inactivity-warning:not(.hidden)');
  assert.match(await p.textContent('#inactivity-warning'), /in 60 seconds tasks are no longer updated and your session ends/);
  await p.clock.fastForward(60000);
  await p.waitForSelector('#inactivity:not(.hidden)');
  assert.ok(await p.isHidden('#inactivity-warning'));
  assert.match(await p.textContent('#inactivity'), /Due to user inactivity, tasks are no longer being updated\./);
  const times = pollTimes(p);
  await p.clock.fastForward(20000);
  // The poll has stopped for good: no timer is left and nothing was sent.
  assert.deepStrictEqual(await p.evaluate(() => [Zov.tasks.stopped, Zov.tasks.timer]), [true, null]);
  assert.strictEqual(times.length, 0, 'no poll after the notice');
  await p.click('#inactivity-reload');
  await p.waitForSelector('#who:not(:empty)');

  // When the session has ended meanwhile, the next call, and the notice's
  // own link too, lead to the sign-in page, which says it was the
  // inactivity.
  for (const leave of ['#open-about', '#inactivity-reload']) {
    if (leave !== '#open-about') await signIn(p, 'watcher', adminPassword);
    await p.waitForSelector('#task-list li');
    await p.clock.fastForward(300001);
    await p.waitForSelector('#inactivity:not(.hidden)');
    await inst.session('watcher', adminPassword);
    await p.click(leave);
    await p.waitForURL('**/index.html');
    await p.waitForSelector('#reason:not(.hidden)');
    assert.strictEqual(await p.getAttribute('#reason', 'data-reason'), 'inactivity', leave);
    assert.match(await p.textContent('#reason'), /after a time without activity/);
  }
});

uiTest('a console restart: the dashboard says it does not answer, then the sign-in page says why', async (pages) => {
  const p = await newPage();
  pages.push(p);
  await signIn(p, 'watcher', adminPassword);
  await p.waitForSelector('#task-list li');
  await inst.restartConsole(() => p.waitForSelector('#console-away:not(.hidden)'));
  await p.waitForURL('**/index.html');
  await p.waitForSelector('#reason:not(.hidden)');
  assert.strictEqual(await p.getAttribute('#reason', 'data-reason'), 'restart');
  assert.match(await p.textContent('#reason'), /The console was restarted/);
  // The admin's page went the same way; it signs in again for the tests
  // that follow.
  await page.waitForURL('**/index.html');
  await page.waitForSelector('#reason:not(.hidden)');
  await signIn(page, 'admin', adminPassword);
});

uiTest('a console restart between two polls, with no call left unanswered, still reads as a restart', async (pages) => {
  const p = await newPage();
  pages.push(p);
  await signIn(p, 'watcher', adminPassword);
  await p.waitForSelector('#task-list li');
  await settled(p);
  // Should the page ever say that the console does not answer, the tab's
  // storage keeps it across the way to the sign-in page.
  await p.evaluate(() => {
    const away = document.getElementById('console-away');
    new MutationObserver(() => {
      if (!away.classList.contains('hidden')) sessionStorage.setItem('test.console-away', 'shown');
    }).observe(away, { attributes: true });
  });
  // Every call the page makes while the console is down waits until it is
  // back, and is then answered by the new console.
  let back;
  const restarted = new Promise(r => { back = r; });
  await p.route('**/api/**', async route => { await restarted; await route.continue(); });
  try {
    await inst.restartConsole();
  } finally {
    back();
  }
  await p.waitForURL('**/index.html');
  await p.waitForSelector('#reason:not(.hidden)');
  assert.strictEqual(await p.getAttribute('#reason', 'data-reason'), 'restart');
  assert.strictEqual(await p.evaluate(() => sessionStorage.getItem('test.console-away')), null,
                     'the page never found the console away');
  await p.unroute('**/api/**');
  await page.waitForURL('**/index.html');
  await page.waitForSelector('#reason:not(.hidden)');
  assert.strictEqual(await page.getAttribute('#reason', 'data-reason'), 'restart');
  await signIn(page, 'admin', adminPassword);
});

// Shoots the page as it is now (kept when a test fails) and runs axe over
// it; findings of serious or critical impact join findings.
async function audit(p, name, findings) {
  await settled(p);
  const width = p.viewportSize().width;
  fs.mkdirSync(pageShots, { recursive: true });
  await p.screenshot({ path: path.join(pageShots, `${name}-${width}.png`), fullPage: true });
  if (!(await p.evaluate(() => typeof window.axe !== 'undefined'))) await p.addScriptTag({ content: axeSource });
  const found = await p.evaluate(async () => {
    const result = await window.axe.run(document, { runOnly: { type: 'tag',
      values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] } });
    return result.violations.filter(v => v.impact === 'serious' || v.impact === 'critical')
      .map(v => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map(n => n.target.join(' ')).join('; ')}`);
  });
  for (const f of found) findings.push(`${name} at ${width} px: ${f}`);
}

// Every page state of an administrator's day, at a desktop and a phone width.
async function auditAll(width, findings) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, bypassCSP: true,
                                             viewport: { width, height: width > 600 ? 900 : 844 } });
  const p = await context.newPage();
  p.setDefaultTimeout(30000);
  try {
    await p.goto(inst.url);
    await p.waitForSelector('#login-form');
    await audit(p, 'signin', findings);
    await p.evaluate(() => window.sessionStorage.setItem('zov.signin-reason', 'elsewhere'));
    await p.reload();
    await p.waitForSelector('#reason:not(.hidden)');
    await audit(p, 'signin-reason', findings);
    await inst.signIn(p, 'watcher');
    await p.waitForSelector('#task-list li');
    await audit(p, 'dashboard', findings);
    const tile = async (name, state = name, then = async () => {}) => {
      if (await p.isVisible('#page button.back')) await p.click('#page button.back');
      await p.click(`#tile-${name}`);
      await p.waitForSelector('#page:not(.hidden) h1');
      await settled(p);
      await then();
      await audit(p, state, findings);
    };
    const choose = async (select, label) => {
      await p.locator(select).selectOption({ label });
      await settled(p);
    };
    const sales = `sales1 (127.0.0.1 \u2192 localhost)`;
    await tile('hosts');
    await p.waitForSelector('#hosts-table .state');
    await inst.checkUnreachableHost(p);
    await p.fill('#host-host', '');
    await p.click('#save-host');
    await p.waitForSelector('#host-form .field-error');
    await audit(p, 'add-host', findings);
    await tile('hosts', 'hosts-delete', async () => {
      await p.locator('#hosts-table tbody tr button.danger').first().click();
      await p.waitForSelector('#confirm[open]');
    });
    await p.click('#confirm-cancel');
    await p.locator('#hosts-table tbody tr button:text("Edit")').first().click();
    await p.waitForSelector('#page h1:text-is("Edit host")');
    await p.waitForFunction(() => document.getElementById('host-host').value !== '');
    await audit(p, 'edit-host', findings);
    await tile('users');
    await p.click('#add-user');
    await p.waitForSelector('#user-agents input', { state: 'attached' });
    await p.fill('#user-email', 'no address');
    await p.click('#save-user');
    await audit(p, 'add-user', findings);
    await tile('users', 'edit-user', async () => {
      await p.locator('#users-table tbody tr button:text("Edit")').first().click();
      await p.waitForSelector('#page h1:text-is("Edit user")');
      await p.waitForFunction(() => document.getElementById('user-login').value !== '');
    });
    await tile('configs', 'configs', () => p.waitForSelector('#configs-table .state.current'));
    await p.click('#create-qcf');
    await p.selectOption('#cfg-agent', inst.agents[0].id);
    await p.click('#cfg-next');
    await p.waitForSelector('#wizard-details:not(.hidden)');
    await p.fill('#cfg-standby_instance', 'bad name!');
    await p.click('#cfg-create');
    await p.waitForSelector('.field-error');
    await audit(p, 'create-configuration', findings);
    await tile('configs', 'import', async () => {
      await p.click('#import-qcf');
      await p.waitForSelector('#import-agent option', { state: 'attached' });
      await p.click('#list-host-qcfs');
      await p.waitForSelector('#import-table tbody tr');
    });
    await tile('configs', 'edit-configuration', async () => {
      await p.waitForSelector('#configs-table .state.current');
      await p.locator('#configs-table tr[data-qcf="sales1"] button:text("Edit")').click();
      await p.waitForSelector('#edit-save:not([disabled])');
    });
    await tile('csd', 'csd', async () => {
      await choose('#csd-qcf', sales);
      await p.waitForSelector('#csd-start:not([disabled])');
    });
    await tile('databases', 'databases', async () => {
      await choose('#databases-qcf', sales);
      await p.click('#db-gap');
      await p.waitForSelector('#databases-result .log-gap-report');
    });
    await p.click('[data-db-action="status"]');
    await p.waitForSelector('#databases-result h3');
    await audit(p, 'databases-status', findings);
    await p.click('[data-db-action="stop"]');
    await p.waitForSelector('#confirm[open]');
    await audit(p, 'databases-confirm', findings);
    await p.click('#confirm-cancel');
    await tile('sync', 'sync', async () => {
      await choose('#sync-qcf', sales);
      await p.waitForSelector('#sync-start:not([disabled])');
    });
    await tile('switchover', 'switchover', async () => {
      await choose('#switchover-qcf', sales);
      await p.waitForSelector('#switchover-report .message');
    });
    await tile('failover');
    await p.click('#page button.back');
    for (const [opener, state] of [['#open-history', 'history'], ['#open-support', 'support'], ['#open-about', 'about']]) {
      await p.click(opener);
      await p.waitForSelector('#dialog[open]');
      await audit(p, state, findings);
      await p.click('#dialog-close');
    }
    await p.locator('#task-list li button').last().click();
    await p.waitForSelector('#dialog-body .output');
    await audit(p, 'task-output', findings);
    await p.click('#dialog-close');
    // The audit does find what it looks for: an image without a text.
    await p.evaluate(() => document.getElementById('content').append(
      Object.assign(document.createElement('img'), { src: '/favicon.ico' })));
    const seeded = [];
    await audit(p, 'seeded', seeded);
    assert.ok(seeded.some(f => /^seeded .*image-alt \(critical\)/.test(f)), seeded.join('\n'));
  } finally {
    await context.close();
  }
}

uiTest('accessibility: axe finds nothing serious or critical in any page state, at 1280 and 390 px', async () => {
  const findings = [];
  for (const width of [1280, 390]) await auditAll(width, findings);
  assert.deepStrictEqual(findings, []);
});

uiTest('sign out leads back to the sign-in page', async () => {
  await home();
  await page.click('#logout');
  await page.waitForURL('**/index.html');
  await page.goto(new URL('app/splash.html', inst.url).href);
  await page.waitForURL('**/index.html');
});
