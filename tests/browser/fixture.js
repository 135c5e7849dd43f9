// The real programs on loopback for the browser tests: the built console and
// two agents installed into a temporary folder, throw-away certificates,
// each agent with a stand-in tool of its own (own state folder, own host
// name: the first agent is registered as 127.0.0.1, the second as
// localhost), both registered in the console through its API.
//
//   node fixture.js BUILD_DIR    starts everything, prints the URL and the
//                                admin password, and runs until Ctrl-C.
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const https = require('https');

const adminPassword = 'browser Adm1n';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function sh(command, cwd) {
  return execFileSync('/bin/sh', ['-c', command], { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
}

function makeCerts(dir, name) {
  sh(`openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=${name}-ca -keyout ${name}-ca.key -out ${name}-ca.pem`, dir);
}

// One CA and one certificate for localhost and 127.0.0.1 (key encrypted).
function certificates(dir) {
  makeCerts(dir, 'test');
  makeCerts(dir, 'other');
  sh('openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr', dir);
  fs.writeFileSync(path.join(dir, 'server.ext'), 'subjectAltName=DNS:localhost,IP:127.0.0.1\n');
  sh('openssl x509 -req -days 2 -in server.csr -CA test-ca.pem -CAkey test-ca.key -CAcreateserial ' +
     '-extfile server.ext -out server.pem', dir);
  sh('openssl pkey -in server.key -aes256 -passout pass:browserkey -out server.enc.key', dir);
  return {
    cert: path.join(dir, 'server.pem'), ca: path.join(dir, 'test-ca.pem'),
    otherCa: path.join(dir, 'other-ca.pem'), key: path.join(dir, 'server.enc.key'),
  };
}

function confLines(certs, port, ca) {
  return `[general]\nlistener_address=127.0.0.1\nlistener_port=${port}\ncert=${certs.cert}\n` +
         `ca=${ca || certs.ca}\nprikey=${certs.key}\ncertkey=browserkey\n`;
}

function waitListening(port, child, log) {
  return new Promise((resolve, reject) => {
    let tries = 0;
    const attempt = () => {
      if (child.exitCode !== null) {
        reject(new Error(`program on ${port} ended:\n${fs.readFileSync(log, 'utf8')}`));
        return;
      }
      const s = net.connect(port, '127.0.0.1');
      s.on('connect', () => { s.destroy(); resolve(); });
      s.on('error', () => {
        if (++tries > 300) reject(new Error(`nothing listens on ${port}`));
        else setTimeout(attempt, 100);
      });
    };
    attempt();
  });
}

class Installation {
  constructor(build) {
    this.build = build;
    this.root = fs.mkdtempSync(path.join(os.tmpdir(), 'zov-browser-'));
    this.children = [];
    this.agents = [];
    this.stepMs = 120;
  }

  async start() {
    const root = this.root;
    sh(`cmake --install '${this.build}' --prefix '${root}'`);
    this.certs = certificates(root);
    this.port = await freePort();
    this.url = `https://localhost:${this.port}/`;
    const console_ = path.join(root, 'zovserver');
    fs.writeFileSync(path.join(console_, 'conf/zovserver.conf'),
                     confLines(this.certs, this.port) + 'session_timeout=900\ndebug=5\n');
    execFileSync(path.join(console_, 'zovserver'), ['-x', adminPassword], { cwd: console_ });
    this.consoleDir = console_;
    this.console = await this.spawn(path.join(console_, 'zovserver'), console_, {}, this.port, 'console');
    await this.addAgent('127.0.0.1');
    await this.addAgent('localhost');
    // The console keeps one session per login: the browser signs in as
    // admin, the test's own API calls use a second administrator.
    const first = await this.session('admin', adminPassword);
    await this.addUser(first, 'setup', 'admin');
    await this.addUser(first, 'watcher', 'admin');
    this.admin = await this.session('setup', adminPassword);
    for (const a of this.agents) {
      const reply = await this.admin.api('agent', {
        operation: 'new', host: a.host, port: String(a.port), os: 'linux',
        passphrase: a.passphrase, userids: '' });
      if (!reply.success) throw new Error('cannot register agent: ' + JSON.stringify(reply));
    }
    const list = await this.admin.api('list-agents');
    for (const a of this.agents) a.id = String(list.data.find(r => r.host === a.host).id);
    return this;
  }

  async addUser(client, login, role) {
    const reply = await client.api('user', { operation: 'new', login, password: adminPassword, role,
                                             name: '', email: '', agentids: '' });
    if (!reply.success) throw new Error('cannot add user: ' + JSON.stringify(reply));
  }

  // A further agent folder beside the first, so its "../standby" is the same
  // tool; ca replaces the CA it checks the console with.
  async addAgent(host, { ca, hostName } = {}) {
    const n = this.agents.length + 1;
    const folder = path.join(this.root, `zovagent${n}`);
    sh(`cp -R '${path.join(this.root, 'zovagent')}' '${folder}' && mkdir -p '${folder}/tmp' '${this.root}/state${n}'`);
    const agent = { n, host, hostName: hostName || host, port: await freePort(),
                    passphrase: `pass-${n}-${Date.now()}` };
    agent.state = path.join(this.root, `state${n}`);
    // As the demo lays it out: the tool's state folder is the agent's
    // download root, and the hosts share their configurations.
    fs.writeFileSync(path.join(folder, 'conf/zovagent.conf'),
                     confLines(this.certs, agent.port, ca) + `passphrase=${agent.passphrase}\n` +
                     `workdir=../standby\ndownload_root=${agent.state}\ndebug=1\n`);
    agent.folder = folder;
    agent.env = {
      ZOVCTL_STEP_MS: String(this.stepMs),
      ZOVCTL_STATE_DIR: agent.state,
      ZOVCTL_SHARED_DIR: this.shared(),
      ZOVCTL_HOSTNAME: agent.hostName,
      ZOVCTL_GATE: path.join(this.root, `gate${n}`),
    };
    agent.child = await this.spawn(path.join(folder, 'zovagent'), folder, agent.env, agent.port, `agent${n}`);
    this.agents.push(agent);
    return agent;
  }

  // Ends an agent and starts it again on its port, its tool's environment
  // with env added (ZOVCTL_FAIL_PLAIN, say); without env as it was.
  async restartAgent(agent, env = {}) {
    await this.stopAgent(agent);
    agent.child = await this.spawn(path.join(agent.folder, 'zovagent'), agent.folder,
                                   Object.assign({}, agent.env, env), agent.port, `agent${agent.n}`);
  }

  shared() { return path.join(this.root, 'shared'); }

  async spawn(program, cwd, env, port, name) {
    const log = path.join(this.root, `${name}.out`);
    const out = fs.openSync(log, 'a');
    const child = spawn(program, ['-d', 'start', '-i'], {
      cwd, env: Object.assign({}, process.env, env), stdio: ['ignore', out, out] });
    fs.closeSync(out);
    this.children.push(child);
    await waitListening(port, child, log);
    return child;
  }

  // Stops the console and starts it again on the same port, which ends
  // every browser session; between, calls reach nothing. between() runs
  // while the console is down.
  async restartConsole(between = async () => {}) {
    const old = this.console;
    await new Promise(r => { old.on('exit', r); old.kill('SIGTERM'); });
    await between();
    this.console = await this.spawn(path.join(this.consoleDir, 'zovserver'), this.consoleDir, {}, this.port, 'console');
    this.admin = await this.session('setup', adminPassword);
  }

  // A signed-in API client (cookie kept), for setting things up and for
  // checking what the API itself allows.
  async session(login, password) {
    const client = new ApiClient(this.port, this.certs.ca);
    const reply = await client.api('login', { login, password });
    if (!reply.success) throw new Error(`login ${login} refused`);
    return client;
  }

  // Runs the stand-in tool on agent n's host (its state and host name), with
  // env added to its environment; its standard output.
  tool(n, args, env = {}) {
    const a = this.agents[n - 1];
    return execFileSync(path.join(this.root, 'standby/zovctl'), args, {
      env: Object.assign({}, process.env, { ZOVCTL_STATE_DIR: a.state, ZOVCTL_SHARED_DIR: this.shared(),
                                            ZOVCTL_HOSTNAME: a.hostName }, env),
      stdio: ['ignore', 'pipe', 'pipe'] }).toString();
  }

  // Signs a browser page in through the sign-in form; resolves once the
  // dashboard shows who is signed in.
  async signIn(p, login, password = adminPassword) {
    await p.goto(this.url);
    await p.fill('#login', login);
    await p.fill('#password', password);
    await p.press('#password', 'Enter');
    await p.waitForURL('**/app/splash.html');
    await p.waitForSelector('#who:not(:empty)');
  }

  // On the hosts page of a signed-in page p: opens the add-host form and
  // checks a host where nothing answers; resolves once the check's message
  // shows.
  async checkUnreachableHost(p) {
    await p.click('#add-host');
    await p.waitForSelector('#host-form');
    await p.fill('#host-host', '127.0.0.1');
    await p.fill('#host-port', '1');
    await p.fill('#host-passphrase', 'x');
    await p.click('#get-os');
    await p.waitForSelector('#os-message .message');
  }

  // Ends an agent that addAgent started (SIGTERM; SIGKILL when it is still
  // there after 15 s, which is told on standard error).
  async stopAgent(agent) {
    const child = agent.child;
    if (child.exitCode !== null || child.signalCode !== null) return;
    await new Promise(r => {
      const late = setTimeout(() => {
        process.stderr.write(`agent ${agent.n} did not end on SIGTERM within 15 s: killed\n`);
        child.kill('SIGKILL');
      }, 15000);
      child.on('exit', () => { clearTimeout(late); r(); });
      child.kill('SIGTERM');
    });
  }

  gate(n, closed) {
    const file = path.join(this.root, `gate${n}`);
    if (closed) fs.writeFileSync(file, '');
    else fs.rmSync(file, { force: true });
  }

  async stop() {
    for (const c of this.children) if (c.exitCode === null) c.kill('SIGTERM');
    await Promise.all(this.children.map(c => c.exitCode !== null ? null :
      new Promise(r => { const t = setTimeout(() => { c.kill('SIGKILL'); r(); }, 10000);
                         c.on('exit', () => { clearTimeout(t); r(); }); })));
    if (!process.env.ZOV_KEEP_INSTALL) fs.rmSync(this.root, { recursive: true, force: true });
  }
}

class ApiClient {
  constructor(port, ca) {
    this.port = port;
    this.ca = fs.readFileSync(ca);
    this.cookie = '';
  }

  // POST /api/ROUTE with form fields (blanks as %20); the parsed JSON answer.
  api(route, fields = {}) {
    const body = Object.entries(fields)
      .map(([k, v]) => `${k}=${encodeURIComponent(v)}`).join('&');
    return new Promise((resolve, reject) => {
      const req = https.request({
        host: '127.0.0.1', servername: 'localhost', port: this.port, path: '/api/' + route,
        method: 'POST', ca: this.ca, agent: false,
        headers: { 'Content-Type': 'application/x-www-form-urlencoded',
                   'Content-Length': Buffer.byteLength(body), Cookie: this.cookie },
      }, res => {
        const set = res.headers['set-cookie'];
        if (set) {
          const m = /session_id=([^;]*)/.exec(set.join(';'));
          if (m) this.cookie = 'session_id=' + m[1];
        }
        let text = '';
        res.setEncoding('utf8');
        res.on('data', d => { text += d; });
        res.on('end', () => {
          if (res.statusCode !== 200) { resolve({ status: res.statusCode }); return; }
          try { resolve(JSON.parse(text)); } catch (e) { reject(new Error(`${route}: ${text}`)); }
        });
      });
      req.on('error', reject);
      req.end(body);
    });
  }
}

module.exports = { Installation, adminPassword };

if (require.main === module) {
  const inst = new Installation(path.resolve(process.argv[2] || 'build'));
  inst.stepMs = 1000;
  inst.start().then(() => {
    console.log(`${inst.url} admin / ${adminPassword} (folder ${inst.root})`);
    const end = () => inst.stop().then(() => process.exit(0));
    process.on('SIGINT', end);
    process.on('SIGTERM', end);
  }, e => { console.error(e); inst.stop().then(() => process.exit(1)); });
}
