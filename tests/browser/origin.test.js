// A page of another site that the operator happens to open cannot drive the
// gateway: from a second local origin it posts to the API port (text/plain
// and the "payload" form) and opens the WebSocket server, and config.json
// stays byte for byte. A forged Host (DNS rebinding) gets nothing from the
// web front, while the unit's own names are served; the unit's own pages,
// signed in through the front on a port other than 80, get live pushes.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { startGateway, startSimulator, findChromium, freePort, until } = require('./gateway.js');
const { chromium } = require('playwright-core');

const INSTALL_PASSWORD = 'Install2024';
const SET_CONFIG = JSON.stringify({ Request: 'setConfig', Params: { app: { echo: false } } });

let gateway;
let sim;
let context;
let hostile;
let hostileUrl;

// The other site's page: each attempt reports what it saw into window.seen.
function hostilePage(ports) {
  return `<!doctype html><title>Another site</title>
<iframe name="sink" id="sink"></iframe>
<script>
window.seen = { fetch: null, form: null, socket: [] , socketClosed: false };
const api = 'http://127.0.0.1:${ports.api}/';
const command = ${JSON.stringify(SET_CONFIG)};
async function attempts() {
  try {
    await fetch(api, { method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: command });
    window.seen.fetch = 'sent';
  } catch (e) { window.seen.fetch = 'failed: ' + e.message; }
  await new Promise((resolve) => {
    const sink = document.getElementById('sink');
    sink.addEventListener('load', () => { window.seen.form = 'sent'; resolve(); }, { once: true });
    const form = document.createElement('form');
    form.method = 'POST';
    form.action = api;
    form.target = 'sink';
    const field = document.createElement('input');
    field.name = 'payload';
    field.value = command;
    form.appendChild(field);
    document.body.appendChild(form);
    form.submit();
  });
  const socket = new WebSocket('ws://127.0.0.1:${ports.ws}/');
  socket.addEventListener('open', () => socket.send(command));
  socket.addEventListener('message', (event) => window.seen.socket.push(String(event.data)));
  socket.addEventListener('close', () => { window.seen.socketClosed = true; });
}
attempts();
</script>`;
}

before(async () => {
  // The front takes every browser for an outside one, so its pages ask for
  // the sign-in; the API and WebSocket ports see the browser on loopback,
  // as on a desktop install.
  gateway = await startGateway({ defaultPassword: INSTALL_PASSWORD, callerAddress: '203.0.113.7' });
  sim = startSimulator('870', '870201', gateway.ports.instruments);
  await until(async () => {
    const reply = await gateway.api('getResults');
    return (reply.Response || []).some((e) => String(e.serial) === '870201' && (e.results || []).length);
  }, 60000, 'the instrument to report');
  const port = await freePort();
  hostile = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(hostilePage(gateway.ports));
  });
  await new Promise((resolve) => hostile.listen(port, '127.0.0.1', resolve));
  hostileUrl = 'http://127.0.0.1:' + port + '/';
  context = await chromium.launchPersistentContext(gateway.browserProfile, {
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-sandbox'],
  });
});

after(async () => {
  if (context) await context.close();
  if (hostile) await new Promise((resolve) => hostile.close(resolve));
  if (sim) sim.stop();
  if (gateway) await gateway.stop();
});

test('a page on another local origin cannot change the configuration through the API or the WebSocket', async () => {
  const configFile = path.join(gateway.folder, 'config.json');
  const before = fs.readFileSync(configFile);
  const page = await context.newPage();
  await page.goto(hostileUrl);
  await page.waitForFunction(() => window.seen && window.seen.fetch && window.seen.form && window.seen.socketClosed,
    null, { timeout: 30000 });
  const seen = await page.evaluate(() => window.seen);
  assert.equal(seen.fetch, 'sent', 'the browser sent the text/plain post without a preflight');
  assert.equal(seen.form, 'sent');
  // The sign-in refused, the connection ends without any reply to the command.
  assert.ok(!seen.socket.some((m) => m.includes('setConfig')), 'no WebSocket reply to setConfig: ' + seen.socket);
  // What the form's frame shows is the refusal in words.
  const formReply = await page.frame({ name: 'sink' }).textContent('body');
  assert.match(formReply, /Invalid or missing token/);
  await page.close();
  assert.ok(before.equals(fs.readFileSync(configFile)), 'config.json is byte-identical');
  // The same command without a page behind it still works as before.
  const reply = await gateway.api('setConfig', { app: { echo: false } });
  assert.equal(reply.Status, 'ok');
  assert.ok(!before.equals(fs.readFileSync(configFile)), 'a script on the host changes config.json');
});

function rawRequest(port, headers, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: '/', method: body ? 'POST' : 'GET', headers }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('the web front serves only a Host that names the unit', async () => {
  const p = gateway.ports.web;
  const rebinding = await rawRequest(p, { Host: 'evil.example:' + p, Origin: 'http://evil.example:' + p,
    'Content-Type': 'application/json' }, SET_CONFIG);
  assert.equal(rebinding.status, 421);
  assert.equal(rebinding.body, '');
  for (const host of ['127.0.0.1:' + p, 'localhost:' + p]) {
    const page = await rawRequest(p, { Host: host });
    assert.equal(page.status, 200, host);
  }
});

test('signed in through the front on its own port, the dashboard gets live pushes over the WebSocket', async () => {
  const page = await context.newPage();
  let pushes = 0;
  page.on('websocket', (socket) => {
    socket.on('framereceived', (frame) => {
      if (typeof frame.payload === 'string' && frame.payload.includes('"870201"')) pushes += 1;
    });
  });
  await page.goto(gateway.url + '/');
  await page.waitForSelector('#login-form');
  await page.fill('#password', INSTALL_PASSWORD);
  await page.click('#login-button');
  await page.waitForSelector('#instruments');
  await page.waitForFunction(() => document.getElementById('live-state').textContent === 'Live', null, { timeout: 10000 });
  await until(() => pushes >= 3, 15000, 'three pushes over the WebSocket');
  assert.equal(await page.textContent('#live-state'), 'Live');
  await page.close();
});
