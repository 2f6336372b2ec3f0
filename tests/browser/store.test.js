// The files page follows what happens to the gateway's store copies and its
// instruments without a reload, in headless Chromium against the built
// gateway with automatic download on: the instrument list fills when an
// instrument dials in after the page opened and drops one that leaves; a copy
// cut by its instrument dying (kill -9) or hanging (SIGSTOP) leaves
// "downloading" with its reason (which a page opened afterwards shows too),
// and its resume after the instrument's return is followed until "downloaded".
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startGateway, startSimulator, findChromium, until } = require('./gateway.js');
const { chromium } = require('playwright-core');

const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-sandbox'];
const artefacts = process.env.QUILLON_ARTEFACTS || path.join(__dirname, 'artefacts');
fs.mkdirSync(artefacts, { recursive: true });

// Large enough that its copy (in parts, each followed by a pause) takes
// seconds and is cut mid-way.
const FILE_BYTES = 6 * 1024 * 1024;
// The part read's time-out (the link's), and the silence after which the
// gateway gives a networked instrument up (set short here).
const PART_TIMEOUT_S = 15;
const DEAD_PEER_S = 5;

let gateway;
let browser;
const sims = [];

function simulator(serial, extraArgs) {
  const sim = startSimulator('870', serial, gateway.ports.instruments, extraArgs);
  sims.push(sim);
  return sim;
}

function bigFileSimulator(serial) {
  return simulator(serial, ['--file', 'BIG.WAV:' + FILE_BYTES]);
}

async function connected(serial) {
  const reply = await gateway.api('getStatus');
  return (reply.Response || []).some((d) => String(d.serial) === serial);
}

before(async () => {
  // A local caller: no sign-in in the way. Only wave files are stored, so
  // each instrument's copies are its small B2.WAV and the big file.
  gateway = await startGateway({
    defaultPassword: 'Install2024',
    app: {
      autoDownload: { enabled: true, filters: { fileTypes: ['wav'], devices: [], startDate: '' } },
      deviceTcpDeadPeerSeconds: DEAD_PEER_S,
    },
  });
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  if (browser) await browser.close();
  for (const sim of sims) {
    sim.signal('SIGCONT');
    sim.stop();
  }
  if (gateway) await gateway.stop();
});

async function openFiles() {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error:', e.message));
  await page.goto(gateway.url + '/files');
  return page;
}

function options(page) {
  return page.$$eval('#files-serial option', (all) => all.map((o) => o.value));
}

test('the instrument list fills when an instrument dials in after the page opened, and drops it when it leaves', async () => {
  const page = await openFiles();
  try {
    await page.waitForFunction(() => /No instrument connected/.test(document.getElementById('files-list').textContent));
    assert.deepEqual(await options(page), []);
    const serial = '870401';
    const sim = simulator(serial);
    await page.waitForSelector(`#files-serial option[value="${serial}"]`, { state: 'attached', timeout: 30000 });
    // Its folders come with it, unasked.
    await page.waitForFunction(() => /A1\.RZL/.test(document.getElementById('files-list').textContent), null,
      { timeout: 30000 });
    await page.screenshot({ path: path.join(artefacts, 'files-instrument-dialled-in.png'), fullPage: true });
    sim.stop();
    await page.waitForFunction((s) => !document.querySelector(`#files-serial option[value="${s}"]`), serial,
      { timeout: 30000 });
    await page.waitForFunction(() => /No instrument connected/.test(document.getElementById('files-list').textContent));
  } finally {
    await page.context().close();
  }
});

// Every state the store row of `file` shows, in order, with the moment each
// came (ms since the page's origin).
async function watchStoreRow(page, file) {
  await page.evaluate((watched) => {
    window.storeStates = [];
    new MutationObserver(() => {
      const row = [...document.querySelectorAll('#downloads tr')].find((r) => r.dataset.path === watched);
      if (!row) return;
      const text = row.lastChild.textContent;
      const seen = window.storeStates;
      if (!seen.length || seen[seen.length - 1].text !== text) seen.push({ text, at: performance.now() });
    }).observe(document.getElementById('downloads'), { subtree: true, childList: true, characterData: true });
  }, file);
}

function storeStates(page) {
  return page.evaluate(() => window.storeStates.map((s) => s.text));
}

// Waits for a state after the `from`-th one that `check` accepts; its text and
// the ms from `since` (a page clock reading) to its coming.
async function stateAfter(page, from, check, limitMs, what, since) {
  const found = await until(async () => {
    const seen = await page.evaluate(() => window.storeStates);
    const hit = seen.slice(from).find((s) => check(s.text));
    return hit || null;
  }, limitMs, what);
  return { text: found.text, after: since === undefined ? null : found.at - since };
}

function pageNow(page) { return page.evaluate(() => performance.now()); }

// The stored copy of the big file, once complete.
async function storedCopySize(serial) {
  const reply = await gateway.api('getFileListFromQuillon', { devices: [serial] });
  const entry = (reply.Response || []).find((e) => String(e.serial) === serial);
  const file = entry && (entry.files || []).find((f) => f.path === '/BIG.WAV' && f.status === 'downloaded');
  return file ? fs.statSync(file.davPath).size : null;
}

// Opens the page on `serial`'s files with the store row of BIG.WAV watched,
// and waits until its copy is under way.
async function copyUnderWay(serial) {
  const page = await openFiles();
  await page.waitForSelector(`#files-serial option[value="${serial}"]`, { state: 'attached', timeout: 30000 });
  await page.selectOption('#files-serial', serial);
  await watchStoreRow(page, '/BIG.WAV');
  await until(async () => {
    const bar = await page.evaluate(() => {
      const row = [...document.querySelectorAll('#downloads tr')].find((r) => r.dataset.path === '/BIG.WAV');
      return row && row.lastChild.textContent === 'downloading' ? row.querySelector('progress').value : null;
    });
    // Past its first part (whose push comes before its bytes are stored).
    return bar !== null && bar > 0 && bar < 90;
  }, 60000, 'the copy of BIG.WAV to be under way');
  return page;
}

// The instrument comes back (a new connection, as a real one dials again):
// the page follows the copy's resume to "downloaded", and the copy is whole.
async function resumed(page, serial, cutAt) {
  bigFileSimulator(serial);
  await stateAfter(page, cutAt + 1, (t) => t === 'downloading', 60000, 'the copy to resume');
  await stateAfter(page, cutAt + 1, (t) => t === 'downloaded', 120000, 'the resumed copy to be stored');
  assert.equal(await until(() => storedCopySize(serial), 10000, 'the stored copy'), FILE_BYTES);
}

test('a copy cut by its instrument dying shows "disconnected" with the reason at once, then follows the resume', async () => {
  const serial = '870402';
  const sim = bigFileSimulator(serial);
  const page = await copyUnderWay(serial);
  try {
    const cutAt = (await storeStates(page)).length - 1;
    const killed = await pageNow(page);
    sim.stop();  // kill -9
    await sim.ended;
    const left = await stateAfter(page, cutAt + 1, (t) => t !== 'downloading', PART_TIMEOUT_S * 1000,
      'the row to leave "downloading"', killed);
    assert.equal(left.text, 'disconnected: instrument disconnected');
    assert.ok(left.after < PART_TIMEOUT_S * 1000, left.after + ' ms');
    await page.screenshot({ path: path.join(artefacts, 'files-store-copy-cut.png'), fullPage: true });
    // A page opened after the cut shows it too, with the reason, from the store's list.
    const fresh = await openFiles();
    try {
      const shown = await until(() => fresh.evaluate((s) => {
        const row = [...document.querySelectorAll('#downloads tr')]
          .find((r) => r.dataset.path === '/BIG.WAV' && r.dataset.serial === s);
        return row ? row.lastChild.textContent : null;
      }, serial), 10000, 'the cut copy on a freshly opened page');
      assert.equal(shown, left.text);
      await fresh.screenshot({ path: path.join(artefacts, 'files-store-copy-cut-reopened.png'), fullPage: true });
    } finally {
      await fresh.context().close();
    }
    await until(async () => !(await connected(serial)), 30000, 'the gateway to let the instrument go');
    await resumed(page, serial, cutAt);
    const states = await storeStates(page);
    assert.deepEqual(states.slice(cutAt), ['downloading', left.text, 'downloading', 'downloaded'], states.join(' > '));
  } finally {
    await page.context().close();
  }
});

test('a copy cut by its instrument hanging leaves "downloading" with the reason, then follows the resume', async () => {
  const serial = '870403';
  const sim = bigFileSimulator(serial);
  const page = await copyUnderWay(serial);
  try {
    const cutAt = (await storeStates(page)).length - 1;
    const stopped = await pageNow(page);
    sim.signal('SIGSTOP');
    // The part under way ends at the link's time-out; the part read after
    // it fails at once, or as soon as the gateway gives the silent
    // instrument up.
    const bound = (PART_TIMEOUT_S + DEAD_PEER_S + 5) * 1000;
    const left = await stateAfter(page, cutAt + 1, (t) => t !== 'downloading', bound, 'the row to leave "downloading"',
      stopped);
    assert.match(left.text, /^(failed: .*link timed out after \d+ s|disconnected: instrument disconnected.*)$/);
    assert.ok(left.after < bound, left.after + ' ms');
    await page.screenshot({ path: path.join(artefacts, 'files-store-copy-stalled.png'), fullPage: true });
    // Still hung, it is given up; woken, it finds its connection gone and
    // ends, and the instrument dials again.
    await until(async () => !(await connected(serial)), 60000, 'the gateway to give the hung instrument up');
    sim.signal('SIGCONT');
    await sim.ended;
    await resumed(page, serial, cutAt);
  } finally {
    await page.context().close();
  }
});
