// The built gateway for the page tests: a fresh data folder beside a link
// to the binary and its assets, free loopback ports, simulated instruments.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const { spawn, execFileSync } = require('node:child_process');

// The first port the kernel hands outgoing connections (which another
// test's connection may take at any moment); ports are chosen below it.
function ephemeralLow() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]) || 32768;
  } catch (e) {
    return 32768;
  }
}

function listensOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

const handedPorts = new Set();

// A free port below the ephemeral range, never the same one twice in this
// process; the kernel's choice only when that range is too small.
async function freePort() {
  const first = 10000;
  const low = ephemeralLow();
  for (let attempt = 0; low - first >= 1000 && attempt < 200; attempt++) {
    const port = first + Math.floor(Math.random() * (low - first));
    if (handedPorts.has(port) || !(await listensOn(port))) continue;
    handedPorts.add(port);
    return port;
  }
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function findChromium() {
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', 'command -v ' + name]).toString().trim();
    } catch (e) { /* next */ }
  }
  throw new Error('chromium is not on PATH');
}

// `app` holds settings beside the ones every page test uses.
async function startGateway({ defaultPassword, callerAddress, ui, environment, app: extraApp }) {
  const binary = process.env.QUILLON_BINARY;
  if (!binary) throw new Error('QUILLON_BINARY is not set');
  const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-pages-'));
  // A link where the file system allows it: the test build is large.
  try { fs.linkSync(binary, path.join(folder, 'quillon')); } catch (e) { fs.copyFileSync(binary, path.join(folder, 'quillon')); }
  fs.cpSync(path.join(path.dirname(binary), 'assets'), path.join(folder, 'assets'), { recursive: true });
  const ports = { api: await freePort(), ws: await freePort(), instruments: await freePort(), web: await freePort() };
  const installFile = path.join(folder, 'assets', 'installation.json');
  const install = JSON.parse(fs.readFileSync(installFile, 'utf8'));
  install.defaultPassword = defaultPassword;
  install.webFrontPort = ports.web;
  install.webFrontCallerAddress = callerAddress || null;
  fs.writeFileSync(installFile, JSON.stringify(install, null, 4));
  const app = {
    tcpPort: ports.api, wsPort: ports.ws, wsEnabled: true, deviceTcpServer: true, deviceTcpPort: ports.instruments,
    activeUI: true, nerida: false, echo: true, disabledExternalLogin: false,
    mqtt: { enabled: false, username: '', port: 1883, host: '', ssl: false },
    ...(extraApp || {}),
  };
  const config = ui ? { app, ui } : { app };
  fs.writeFileSync(path.join(folder, 'config.json'), JSON.stringify(config, null, 4));
  const out = fs.openSync(path.join(folder, 'out.log'), 'a');
  // The presence beacon goes to a loopback port nobody reads, never to the network.
  const env = Object.assign({}, process.env, environment || {}, {
    QUILLON_BEACON_TARGET: '127.0.0.1:' + (await freePort()),
    XDG_DATA_HOME: folder,
  });
  const child = spawn(path.join(folder, 'quillon'), [], { cwd: folder, env, stdio: ['ignore', out, out], detached: true });
  const readLog = () => fs.readFileSync(path.join(folder, 'out.log'), 'utf8');
  const end = Date.now() + 60000;
  while (!readLog().includes('Quillon is ready!')) {
    if (child.exitCode !== null) throw new Error('the gateway ended:\n' + readLog());
    if (Date.now() > end) throw new Error('the gateway never got ready:\n' + readLog());
    await new Promise((r) => setTimeout(r, 50));
  }
  const url = 'http://127.0.0.1:' + ports.web;
  const browserProfile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-chromium-'));
  return {
    folder, ports, url, browserProfile, pid: child.pid,
    // A request straight to the API server, as a local client.
    async api(request, params) {
      const body = { Request: request };
      if (params) body.Params = params;
      const r = await fetch('http://127.0.0.1:' + ports.api + '/', { method: 'POST', body: JSON.stringify(body), headers: { 'Content-Type': 'application/json' } });
      return r.json();
    },
    async stop() {
      if (child.exitCode === null) {
        const ended = new Promise((r) => child.once('exit', r));
        child.kill('SIGINT');
        const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch (e) { /* gone */ } }, 20000);
        await ended;
        clearTimeout(timer);
      }
      fs.rmSync(browserProfile, { recursive: true, force: true });
      if (!process.env.QUILLON_E2E_KEEP) fs.rmSync(folder, { recursive: true, force: true });
    },
  };
}

function startSimulator(type, serial, port, extraArgs) {
  const sim = process.env.QUILLON_SIM;
  if (!sim) throw new Error('QUILLON_SIM is not set');
  const child = spawn(sim, ['--type', type, '--serial', serial, '--port', String(port), ...(extraArgs || [])], { stdio: 'ignore' });
  const ended = new Promise((resolve) => child.once('exit', resolve));
  return {
    stop() { if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); },
    // SIGSTOP freezes it as a hung instrument, SIGCONT wakes it.
    signal(name) { child.kill(name); },
    ended,
  };
}

// Polls `check` until it holds; a bound on failure, not a measured time.
async function until(check, limitMs, what) {
  const end = Date.now() + limitMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

module.exports = { startGateway, startSimulator, findChromium, freePort, until };
