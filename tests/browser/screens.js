// Screenshots of every page for a look by eye, at a desktop and a phone
// width, in three states: empty (no hosts, no tasks), busy (hosts,
// configurations, running and finished tasks, long outputs) and error
// (wrong sign-in, a failed command, an agent that is down).
//
//   node screens.js BUILD_DIR OUT_DIR [WIDTH...]
//
// Writes OUT_DIR/STATE-PAGE-WIDTH.png. Not a test: it asserts nothing.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { Installation } = require('./fixture');

const build = path.resolve(process.argv[2] || path.join(__dirname, '../../build'));
const out = path.resolve(process.argv[3] || path.join(build, 'screens'));
const widths = process.argv.length > 4 ? process.argv.slice(4).map(Number) : [1280, 390];

async function shoot(p, name) {
  await p.waitForTimeout(300);
  await p.screenshot({ path: path.join(out, `${name}-${p.viewportSize().width}.png`), fullPage: true });
}

async function signedIn(browser, width, login = 'admin') {
  const context = await browser.newContext({ ignoreHTTPSErrors: true,
                                             viewport: { width, height: width > 600 ? 900 : 844 } });
  const p = await context.newPage();
  p.setDefaultTimeout(15000);
  await inst.signIn(p, login);
  return p;
}

async function home(p) {
  if (await p.isVisible('#page button.back')) await p.click('#page button.back');
  await p.waitForSelector('#home:not(.hidden)');
}

async function tile(p, name) {
  await home(p);
  await p.click(`#tile-${name}`);
  await p.waitForSelector('#page:not(.hidden) h1');
  await p.waitForTimeout(600);
}

async function choose(p, select) {
  const options = await p.locator(`${select} option`).count();
  if (options) await p.locator(select).selectOption({ index: 0 });
  await p.waitForTimeout(1200);
}

// Opens a dialog of the top bar, does what action does in it, shoots it
// and closes it again.
async function dialogShot(p, opener, name, action) {
  await p.click(opener);
  await p.waitForSelector('#dialog[open]');
  await p.waitForTimeout(800);
  if (action) await action();
  await shoot(p, name);
  await p.click('#dialog-close');
}

const inst = new Installation(build);

async function emptyState(browser, width) {
  const p = await signedIn(browser, width);
  await shoot(p, 'empty-dashboard');
  for (const page of ['users', 'hosts']) {
    await tile(p, page);
    await shoot(p, `empty-${page}`);
  }
  await p.click('#add-host');
  await p.waitForSelector('#host-form');
  await p.waitForTimeout(500);
  await shoot(p, 'empty-add-host');
  await dialogShot(p, '#open-history', 'empty-history');
  await dialogShot(p, '#open-support', 'empty-support');
  await p.context().close();
}

async function busyState(browser, width) {
  const p = await signedIn(browser, width);
  await p.waitForTimeout(1500);
  await shoot(p, 'busy-dashboard');
  for (const page of ['hosts', 'configs', 'users']) {
    await tile(p, page);
    await p.waitForTimeout(1000);
    await shoot(p, `busy-${page}`);
  }
  await p.click('#add-user');
  await p.waitForTimeout(600);
  await shoot(p, 'busy-add-user');
  await tile(p, 'configs');
  await p.click('#create-qcf');
  await p.waitForTimeout(600);
  await p.selectOption('#cfg-agent', inst.agents[0].id);
  await p.click('#cfg-next');
  await p.waitForSelector('#wizard-details:not(.hidden)');
  await p.fill('#cfg-standby_instance', 'bad name!');
  await p.fill('#cfg-env_file', 'a-very-long-environment-file-name-that-goes-on-and-on');
  await p.click('#cfg-create');
  await p.waitForTimeout(800);
  await shoot(p, 'busy-create-configuration');
  await tile(p, 'configs');
  await p.click('#import-qcf');
  await p.waitForTimeout(500);
  await p.selectOption('#import-agent', inst.agents[0].id);
  await p.click('#list-host-qcfs');
  await p.waitForTimeout(1200);
  await shoot(p, 'busy-import');
  await tile(p, 'configs');
  await p.waitForTimeout(1000);
  const edit = p.locator('#configs-table button:text("Edit")').first();
  if (await edit.count()) {
    await edit.click();
    await p.waitForTimeout(1200);
    await shoot(p, 'busy-edit-configuration');
  }
  for (const page of ['csd', 'sync', 'switchover', 'failover', 'databases']) {
    await tile(p, page);
    await choose(p, `#${page}-qcf`);
    await shoot(p, `busy-${page}`);
  }
  await p.click('#db-gap');
  await p.waitForTimeout(1200);
  await shoot(p, 'busy-databases-gap');
  await p.click('[data-db-action="status"]');
  await p.waitForTimeout(1200);
  await shoot(p, 'busy-databases-status');
  await home(p);
  const long = p.locator('#task-list li button').first();
  await long.click();
  await p.waitForSelector('#dialog-body .output');
  await shoot(p, 'busy-output-first');
  await p.click('#dialog-close');
  await p.locator('#task-list li button').last().click();
  await p.waitForSelector('#dialog-body .output');
  await shoot(p, 'busy-output-last');
  await p.click('#dialog-close');
  await dialogShot(p, '#open-history', 'busy-history');
  await dialogShot(p, '#open-support', 'busy-support', async () => {
    await p.click('#dialog-body button[type=submit]');
    await p.waitForTimeout(1500);
  });
  await dialogShot(p, '#open-about', 'busy-about');
  await p.context().close();
}

async function errorState(browser, width) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true, viewport: { width, height: 844 } });
  const login = await context.newPage();
  await login.goto(inst.url);
  await login.fill('#login', 'admin');
  await login.fill('#password', 'wrong');
  await login.press('#password', 'Enter');
  await login.waitForFunction(() => /does not match/.test(document.getElementById('message').textContent));
  await shoot(login, 'error-login');
  await context.close();

  const p = await signedIn(browser, width);
  await tile(p, 'hosts');
  await p.waitForTimeout(1500);
  await shoot(p, 'error-hosts');
  await inst.checkUnreachableHost(p);
  await shoot(p, 'error-add-host');
  await tile(p, 'configs');
  await p.waitForTimeout(2000);
  await shoot(p, 'error-configs');
  await tile(p, 'switchover');
  await choose(p, '#switchover-qcf');
  await shoot(p, 'error-switchover');
  await tile(p, 'databases');
  await choose(p, '#databases-qcf');
  await shoot(p, 'error-databases');
  await home(p);
  await p.waitForTimeout(1000);
  await shoot(p, 'error-dashboard');
  const failed = p.locator('#task-list li.error button').last();
  if (await failed.count()) {
    await failed.click();
    await p.waitForSelector('#dialog-body .output');
    await shoot(p, 'error-output');
    await p.click('#dialog-close');
  }
  await p.context().close();
}

async function setUp() {
  const api = inst.admin;
  const [a1, a2] = inst.agents;
  for (const a of inst.agents) await api.api('agent', { operation: 'delete', agentid: a.id });
  return async function fill() {
    for (const a of [a1, a2]) {
      const r = await api.api('agent', { operation: 'new', host: a.host, port: String(a.port), os: 'linux',
                                         passphrase: a.passphrase, userids: '' });
      a.id = String(r.data[0].id);
    }
    await api.api('agent', { operation: 'new', host: 'a-rather-long-host-name.standby.example.internal',
                             port: '7891', os: 'windows', passphrase: 'x', userids: '' });
    for (let i = 0; i < 4; ++i) {
      await api.api('user', { operation: 'new', login: `operator.with.a.long.login.${i}@example.com`,
                              password: 'operator-pass', role: i ? 'user' : 'admin',
                              name: 'Somebody With A Rather Long Full Name ' + i, email: '', agentids: `${a1.id},` });
    }
    for (const [db, name] of [['PROD', 'prod1'], ['SALES', 'sales1']]) {
      await api.api('run/setup-new', { agentid: a1.id, detachable: 'no',
        json: JSON.stringify({ db_name: db, standby_host: 'localhost', standby_instance: name.toUpperCase() + 'SB',
                               standby_unique_name: name.toUpperCase() + 'SB', env_file: name }) });
      await api.api('qcf', { operation: 'new', qcf_name: name, version: name === 'sales1' ? '7.9.1.100' : '8.0.30.1942',
                             agent_id_1: a1.id, agent_id_2: a2.id });
    }
    const start = (cmd, fields, agent = a1) =>
      api.api('run/' + cmd, Object.assign({ agentid: agent.id, detachable: 'yes' }, fields));
    await start('send-logs', { qcf_name: 'prod1' });
    await start('create-support-package', { qcf_name: 'x'.repeat(20) + '-' + 'averyveryverylongunbrokenword'.repeat(4) });
    await start('apply-logs', { qcf_name: 'prod1' });
    // A host whose tool takes its time: its tasks run while the pages are shot.
    inst.stepMs = 20000;
    const slow = await inst.addAgent('127.0.0.1', { hostName: 'slowhost' });
    const r = await api.api('agent', { operation: 'new', host: '127.0.0.1', port: String(slow.port), os: 'linux',
                                       passphrase: slow.passphrase, userids: '' });
    slow.id = String(r.data[0].id);
    await api.api('run/setup-new', { agentid: slow.id, detachable: 'no',
      json: JSON.stringify({ db_name: 'PROD', standby_host: 'localhost', standby_instance: 'SLOWSB',
                             standby_unique_name: 'SLOWSB', env_file: 'slow1' }) });
    await start('send-logs', { qcf_name: 'slow1' }, slow);
    await start('refresh-datafile', { qcf_name: 'slow1', optional: '-a file_id=3' }, slow);
    await new Promise(r => setTimeout(r, 1500));
  };
}

(async () => {
  fs.mkdirSync(out, { recursive: true });
  inst.stepMs = 150;
  await inst.start();
  const browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  try {
    const fill = await setUp();
    for (const w of widths) await emptyState(browser, w);
    await fill();
    for (const w of widths) await busyState(browser, w);
    // Error state: a task that fails, and the source host's agent down.
    await inst.admin.api('run/switchover', { agentid: inst.agents[0].id, qcf_name: 'prod1', detachable: 'yes' });
    await new Promise(r => setTimeout(r, 1500));
    inst.children[1].kill('SIGKILL');
    for (const w of widths) await errorState(browser, w);
  } finally {
    await browser.close();
    await inst.stop();
  }
  console.log(`screenshots in ${out}`);
})().catch(e => { console.error(e); process.exit(1); });
