// An idle dashboard after a switchover: how often the page asks a host's
// tool for its configurations ("/api/run/show-qcfs", a run of the tool) per
// minute while the newest task is a finished switchover and nothing else
// happens. The staged pages of a build run in headless Chromium against a
// stand-in for the console's API on loopback that answers the dashboard's
// reads (two hosts, one configuration already stored as the tool reports
// it, one finished switchover, then polls with nothing new); every call is
// counted by route.
// Usage: node bench/idle_dashboard_bench.js BUILD_DIR [seconds, default 60]
'use strict';
const fs = require('fs');
const http = require('http');
const path = require('path');
const { chromium } = require(path.join(__dirname, '../tests/browser/node_modules/playwright-core'));

const build = path.resolve(process.argv[2] || path.join(__dirname, '../build'));
const seconds = Number(process.argv[3] || 60);
const stage = path.join(build, 'console/zovserver_web_stage');
const done = 'operation has been executed successfully';
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml',
                '.png': 'image/png', '.ico': 'image/x-icon', '.woff': 'font/woff', '.woff2': 'font/woff2' };

const switchover = {
  id: 5, agent_id: 1, agent_task_id: 3, cmd: 'zovctl switchover --mode GUI -q prod1', host: '127.0.0.1',
  username: 'admin', qcf: 'prod1', started: '2026-01-01 10:00:00', finished: '2026-01-01 10:05:00',
  modified: '2026-01-01 10:05:00', errorcode: 0, errors: null, progress: ['done'], JSON: { done: 1 },
};
const agents = [{ id: 1, host: 'hosta', port: 7891, os: 'linux' }, { id: 2, host: 'hostb', port: 7892, os: 'linux' }];
// Stored as the tool reports it after the switchover: nothing to swap.
const qcf = { id: 1, qcf_name: 'prod1', version: '8.0', agent_id_1: 2, agent_id_2: 1,
              agent1: agents[1], agent2: agents[0] };
let taskSent = false;
const answers = {
  '/api/active-user': () => [{ id: 1, login: 'admin', role: 'admin', agents: [1, 2] }],
  '/api/list-agents': () => agents,
  '/api/list-agents-by-role': () => [agents[1]],
  '/api/list-qcfs': () => [qcf],
  '/api/launch-updates': () => [{ 1: { success: true }, 2: { success: true } }],
  '/api/get-task-updates': () => (taskSent ? [] : (taskSent = true, [switchover])),
  '/api/run/show-qcfs': () => [{ JSON: { qcf_list: [{ qcf: 'prod1', source: 'hostb', destination: 'hosta',
                                                       version: '8.0' }] } }],
  '/api/run/standby-version': () => [{ JSON: { varnock_fullversion: '8.0' } }],
};

async function main() {
  const calls = {};
  const server = http.createServer((req, res) => {
    const url = req.url.split('?')[0];
    req.resume();
    req.on('end', () => {
      if (url.startsWith('/api/')) {
        calls[url] = (calls[url] || 0) + 1;
        const data = answers[url] ? answers[url]() : [];
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ success: true, response: done, data }));
        return;
      }
      const file = path.join(stage, path.normalize(url));
      if (!file.startsWith(stage) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': types[path.extname(file)] || 'application/octet-stream' });
      res.end(fs.readFileSync(file));
    });
  });
  await new Promise(r => server.listen(0, '127.0.0.1', r));
  const browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
                                          args: ['--no-sandbox', '--disable-gpu'] });
  try {
    const page = await browser.newPage();
    await page.goto(`http://127.0.0.1:${server.address().port}/app/splash.html`);
    await new Promise(r => setTimeout(r, seconds * 1000));
    const polls = calls['/api/get-task-updates'] || 0;
    const runs = calls['/api/run/show-qcfs'] || 0;
    console.log(`${build}: ${seconds} s idle after a finished switchover: ${polls} polls, ` +
                `${runs} show-qcfs (tool runs), ${(runs * 60 / seconds).toFixed(1)} per minute, ` +
                `${calls['/api/list-qcfs'] || 0} list-qcfs`);
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch(e => { console.error(e); process.exit(1); });
