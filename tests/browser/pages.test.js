// The pages in headless Chromium against a running gateway with simulated
// instruments: sign-in, password change and sign-out; live levels and the
// spectrum; the last hour with the gap of a dropped instrument; the files,
// settings and API pages; a vibration instrument's readable values and
// three-axis spectrum, the "ui" settings kept whole, single-file and ZIP
// downloads with real progress, and the update state. A screenshot of every
// page is kept as an artefact.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { execFileSync } = require('node:child_process');
const { startGateway, startSimulator, findChromium, until } = require('./gateway.js');
const { chromium } = require('playwright-core');

const INSTALL_PASSWORD = 'Install2024';
const UI_KEYS = { a: 1, b: 'two', theme: 'dark' };
const VIBRATION_SERIAL = '740201';
const BIG_FILE_BYTES = 50 * 1024 * 1024;
const NEW_PASSWORD = 'Changed2025x';
// Headless, and nothing of Chromium's own that reaches for the network.
const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-sandbox'];
const artefacts = process.env.QUILLON_ARTEFACTS || path.join(__dirname, 'artefacts');
fs.mkdirSync(artefacts, { recursive: true });

let gateway;
let context;
let page;
const sims = {};

async function shot(name, target = page) {
  await target.screenshot({ path: path.join(artefacts, name + '.png'), fullPage: true });
}

// The text a message box gets; on a timeout the page is kept as
// failed-<label>.png beside the other screenshots.
async function messageOf(id, label) {
  try {
    await page.waitForFunction((box) => document.getElementById(box).textContent.length > 0, id, { timeout: 15000 });
  } catch (e) {
    await shot('failed-' + label);
    throw e;
  }
  return page.textContent('#' + id);
}

async function resultsHold(serials) {
  const reply = await gateway.api('getResults');
  const listed = new Set((reply.Response || []).filter((e) => (e.results || []).length).map((e) => String(e.serial)));
  return serials.every((s) => listed.has(s));
}

before(async () => {
  // Every browser is taken to come from outside, so the sign-in page is
  // what a remote user sees.
  // The "ui" section holds keys the settings form must keep.
  gateway = await startGateway({ defaultPassword: INSTALL_PASSWORD, callerAddress: '203.0.113.7', ui: UI_KEYS });
  sims.a = startSimulator('870', '870101', gateway.ports.instruments);
  sims.b = startSimulator('870', '870102', gateway.ports.instruments);
  sims.vibration = startSimulator('740', VIBRATION_SERIAL, gateway.ports.instruments, ['--file', 'BIG.WAV:' + BIG_FILE_BYTES]);
  sims.body = startSimulator('410', '410201', gateway.ports.instruments);
  await until(() => resultsHold(['870101', '870102', VIBRATION_SERIAL, '410201']), 60000, 'every instrument to report');
  // A fresh profile folder each run (Chromium's --user-data-dir).
  context = await chromium.launchPersistentContext(gateway.browserProfile, {
    executablePath: findChromium(),
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: CHROMIUM_ARGS,
  });
  page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error:', e.message));
});

after(async () => {
  if (context) await context.close();
  for (const sim of Object.values(sims)) sim.stop();
  if (gateway) await gateway.stop();
});

// Every file under `folder` that holds `text`.
function filesHolding(folder, text) {
  const found = [];
  for (const entry of fs.readdirSync(folder, { withFileTypes: true, recursive: true })) {
    if (!entry.isFile()) continue;
    const file = path.join(entry.path, entry.name);
    if (fs.statSync(file).size < 64 * 1024 * 1024 && fs.readFileSync(file).includes(text)) found.push(file);
  }
  return found;
}

// A click on "Sign in" before the page's script has run sends the form as
// the browser would by itself: the password must reach no address bar,
// history or log.
test('a sign-in sent before the page script runs carries the password nowhere', async () => {
  const typed = 'Typed-Before-Script-7';
  const browser = await chromium.launch({ executablePath: findChromium(), headless: true,
    args: CHROMIUM_ARGS });
  try {
    const scriptless = await browser.newContext({ javaScriptEnabled: false });
    const early = await scriptless.newPage();
    await early.goto(gateway.url + '/');
    await early.fill('#password', typed);
    await Promise.all([early.waitForNavigation(), early.click('#login-button')]);
    assert.ok(!early.url().includes(typed), early.url());
  } finally {
    await browser.close();
  }
  // Once a request made after it is in the log, so is whatever the early
  // sign-in left there.
  const marker = 'after-the-early-sign-in';
  await gateway.api('getVersion', { marker });
  await until(() => filesHolding(gateway.folder, marker).length > 0, 15000, 'the later request in the log');
  assert.deepEqual(filesHolding(gateway.folder, typed), []);
});

test('a remote browser gets the sign-in page, a wrong password is refused in words, the installation password signs in', async () => {
  await page.goto(gateway.url + '/');
  await page.waitForSelector('#login-form');
  await shot('login');
  await page.fill('#password', 'not-the-password');
  await page.click('#login-button');
  assert.equal(await messageOf('login-message', 'wrong-password'), 'Wrong password');
  await page.fill('#password', INSTALL_PASSWORD);
  await page.click('#login-button');
  await page.waitForSelector('#instruments');
  const cookies = await context.cookies();
  const token = cookies.find((c) => c.name === 'token');
  assert.ok(token, 'the sign-in cookie is set');
  assert.equal(token.httpOnly, true);
  assert.equal(token.sameSite, 'Lax');
  assert.equal(await page.evaluate(() => document.cookie.includes('token=')), false, 'the page script cannot read the token');
});

test('the dashboard shows the live LAeq within 3 s and keeps updating it, with the spectrum as bars', async () => {
  const started = Date.now();
  await page.goto(gateway.url + '/');
  await page.waitForFunction(() => {
    const cell = document.querySelector('.instrument[data-serial="870101"] .level[data-name="LAeq"] .value');
    return cell && cell.textContent === '58.1';
  }, null, { timeout: 3000 });
  assert.ok(Date.now() - started <= 3000 + 500, 'LAeq shown within 3 s of opening the page');
  assert.equal(await page.textContent('#live-state'), 'Live');
  const first = Number(await page.getAttribute('#instruments', 'data-updates'));
  await page.waitForFunction((n) => Number(document.getElementById('instruments').dataset.updates) >= n + 2, first, { timeout: 5000 });
  await page.waitForSelector('.instrument[data-serial="870101"] .spectrum svg rect');
  assert.ok((await page.$$('.instrument[data-serial="870101"] .spectrum svg rect')).length > 0);
  await shot('dashboard');
});

async function recordedSeconds(serial) {
  const reply = await gateway.api('getResultsHistory', { period: 60, devices: [serial], results: ['LAeq'] });
  const entry = (reply.Response || []).find((e) => String(e.serial) === serial);
  const series = entry && (entry.results || []).find((r) => r.name === 'LAeq');
  return series ? series.values.filter((v) => typeof v === 'number').length : 0;
}

test('after an instrument drops and comes back, the last-hour plot shows the missing seconds as a gap', async () => {
  // The history writer starts a while after the gateway: some seconds
  // recorded first, so the gap has numbers on both sides.
  await until(async () => (await recordedSeconds('870102')) >= 2, 60000, 'recorded seconds before the drop');
  sims.b.stop();
  await until(async () => !(await resultsHold(['870102'])), 30000, 'the dropped instrument to leave');
  // Away for a few seconds of history, then back.
  const away = Date.now();
  await until(async () => Date.now() - away > 4000 && (await gateway.api('getResults')).Status === 'ok', 10000, 'time away');
  sims.b = startSimulator('870', '870102', gateway.ports.instruments);
  await until(() => resultsHold(['870102']), 60000, 'the instrument to come back');
  await page.goto(gateway.url + '/');
  await page.waitForSelector('#history-serial option[value="870102"]', { state: 'attached' });
  await page.selectOption('#history-serial', '870102');
  const history = await until(async () => {
    const h = await page.evaluate(() => window.quillonDashboard.history);
    if (!h || h.serial !== '870102') return null;
    const firstNumber = h.values.findIndex((v) => v !== null);
    const gapAfter = h.values.findIndex((v, i) => i > firstNumber && v === null);
    const numberAfterGap = h.values.findIndex((v, i) => gapAfter > 0 && i > gapAfter && v !== null);
    return firstNumber >= 0 && gapAfter > 0 && numberAfterGap > 0 ? h : null;
  }, 60000, 'a plotted gap between recorded seconds');
  assert.ok(history.gaps >= 3, 'several seconds without data');
  assert.match(await page.textContent('#history-note'), /without data \(drawn as gaps\)/);
  await page.locator('.history').screenshot({ path: path.join(artefacts, 'history.png') });
});

test('the files page lists the instruments and the files on their disks', async () => {
  await page.goto(gateway.url + '/files');
  await page.waitForSelector('#files-serial option', { state: 'attached' });
  try {
    await page.waitForFunction(() => /\.(RZL|WAV)/i.test(document.getElementById('files-list').textContent), null,
                               { timeout: 15000 });
  } catch (e) {
    await shot('failed-files');
    throw e;
  }
  assert.equal(await page.textContent('#files-message'), '');
  await shot('files');
});

// The list of an instrument chosen first and answered last must not take
// the place of the one chosen after it.
test('a file list that comes late, for an instrument no longer chosen, leaves the chosen one shown', async () => {
  const slow = '870101';
  let held = 0;
  const holdOther = async (route) => {
    const body = route.request().postData() || '';
    if (body.includes('getFileList') && body.includes(slow)) {
      held += 1;
      // Answered only once the list chosen after it is on the page.
      await until(async () => /BIG\.WAV/.test(await page.textContent('#files-list')), 30000, 'the later list first');
    }
    await route.continue();
  };
  await page.route(gateway.url + '/', holdOther);
  try {
    await page.goto(gateway.url + '/files');
    await page.waitForSelector(`#files-serial option[value="${VIBRATION_SERIAL}"]`, { state: 'attached' });
    await page.selectOption('#files-serial', slow);
    await page.selectOption('#files-serial', VIBRATION_SERIAL);
    await until(async () => page.evaluate(() => window.quillonFiles.listsAnswered === window.quillonFiles.listsAsked),
                30000, 'every list asked for to be answered');
    assert.ok(held >= 1, 'the first list was held back');
    assert.match(await page.textContent('#files-list'), /BIG\.WAV/);
  } finally {
    await page.unroute(gateway.url + '/', holdOther);
  }
});

test('the password changes on the settings page; the page stays signed in and the old password is refused', async () => {
  await page.goto(gateway.url + '/#settings');
  await page.waitForSelector('#password-form');
  await page.fill('#old-password', 'wrong-one');
  await page.fill('#new-password', NEW_PASSWORD);
  await page.fill('#new-password2', NEW_PASSWORD);
  await page.click('#password-button');
  assert.equal(await messageOf('password-message', 'wrong-old-password'), 'Wrong password');
  // The box still shows the last answer until the next one clears it: clear it first.
  await page.evaluate(() => { document.getElementById('password-message').textContent = ''; });
  await page.fill('#old-password', INSTALL_PASSWORD);
  await page.fill('#new-password', NEW_PASSWORD);
  await page.fill('#new-password2', NEW_PASSWORD);
  await page.click('#password-button');
  await page.waitForFunction(() => /^Password changed/.test(document.getElementById('password-message').textContent),
                             null, { timeout: 15000 });
  await shot('settings');
  // Still signed in: the page is the main one, not the sign-in page.
  await page.goto(gateway.url + '/');
  await page.waitForSelector('#instruments');
  const old = await gateway.api('login', { password: INSTALL_PASSWORD });
  assert.equal(old.StatusMessage, 'Wrong password');
});

test('signing out clears the cookie and shows the sign-in page; the new password signs in again', async () => {
  await page.goto(gateway.url + '/');
  await page.click('#logout-button');
  await page.waitForSelector('#login-form');
  assert.equal((await context.cookies()).some((c) => c.name === 'token' && c.value), false);
  await page.fill('#password', NEW_PASSWORD);
  await page.click('#login-button');
  await page.waitForSelector('#instruments');
});

test('the API page and a phone-sized dashboard', async () => {
  await page.goto(gateway.url + '/api');
  await page.click('#api-form button');
  await page.waitForFunction(() => document.getElementById('api-reply').textContent.includes('"Status"'));
  await shot('api');
  const phone = await context.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(gateway.url + '/');
  await phone.waitForSelector('.instrument .level');
  const overflow = await phone.evaluate(() => document.documentElement.scrollWidth > window.innerWidth + 1);
  assert.equal(overflow, false, 'nothing wider than the phone screen');
  await shot('dashboard-phone', phone);
  await phone.close();
});

// The digits of a shown number that carry its value ("0.0315" -> 3).
function significantDigits(text) {
  return text.replace(/e.*$/, '').replace(/^[-0.]+/, '').replace('.', '').length;
}

test('a vibration and a sound instrument show non-zero values with significant digits; the 740 spectrum has three series', async () => {
  await page.goto(gateway.url + '/');
  for (const serial of ['870101', VIBRATION_SERIAL, '410201']) {
    const texts = await until(async () => {
      const shown = await page.$$eval(`.instrument[data-serial="${serial}"] .level .value`, (cells) => cells.map((c) => c.textContent));
      return shown.length ? shown : null;
    }, 15000, 'the values of ' + serial);
    for (const text of texts) {
      assert.notEqual(Number(text), 0, serial + ' shows ' + text);
      assert.ok(Number.isFinite(Number(text)), serial + ' shows ' + text);
      assert.ok(significantDigits(text) >= 3, serial + ' shows ' + text + ' with too few digits');
    }
  }
  const card = `.instrument[data-serial="${VIBRATION_SERIAL}"]`;
  await page.waitForSelector(card + ' .spectrum svg rect');
  const axes = await page.$$eval(card + ' .spectrum svg rect', (bars) => bars.map((b) => b.dataset.axis));
  assert.equal(axes.length, 15 * 3, 'one bar per band and axis');
  assert.deepEqual([...new Set(axes)].sort(), ['X', 'Y', 'Z']);
  assert.deepEqual(await page.$$eval(card + ' .legend-item', (items) => items.map((i) => i.textContent)), ['X', 'Y', 'Z']);
  const tooltip = await page.textContent(card + ' .spectrum svg rect title');
  assert.match(tooltip, /^[\d.]+k? X: [\d.]+(e-?\d+)? mm\/s$/);
  await page.locator(card).screenshot({ path: path.join(artefacts, 'dashboard-vibration.png') });

  // The history of the 740: y-axis labels that are distinct numbers.
  await page.selectOption('#history-serial', VIBRATION_SERIAL);
  await page.waitForFunction(() => document.getElementById('history-value').value === 'RMS X');
  const labels = await until(async () => {
    const state = await page.evaluate(() => ({ h: window.quillonDashboard.history, y: window.quillonDashboard.yLabels }));
    return state.h && state.h.serial === '740201' && state.y.length >= 2 ? state.y : null;
  }, 30000, 'the 740 history plot');
  assert.equal(new Set(labels).size, labels.length, 'distinct labels: ' + labels.join(' '));
  assert.ok(labels.every((l) => Number.isFinite(Number(l))), labels.join(' '));
  assert.ok(labels.filter((l) => Number(l) !== 0).length >= labels.length - 1, labels.join(' '));
  await shot('dashboard-instruments');
});

test('the chosen history value stays chosen when the instrument changes', async () => {
  await page.goto(gateway.url + '/');
  await page.waitForSelector('#history-serial option[value="870102"]', { state: 'attached' });
  await page.selectOption('#history-serial', '870101');
  await page.waitForSelector('#history-value option[value="LCeq"]', { state: 'attached' });
  await page.selectOption('#history-value', 'LCeq');
  await page.selectOption('#history-serial', '870102');
  assert.equal(await page.inputValue('#history-value'), 'LCeq');
  // An instrument without it shows its own main value, and the choice comes back after.
  await page.selectOption('#history-serial', VIBRATION_SERIAL);
  assert.equal(await page.inputValue('#history-value'), 'RMS X');
  await page.selectOption('#history-serial', '870101');
  assert.equal(await page.inputValue('#history-value'), 'LCeq');
});

test('on a phone-width screen the history plot\'s time labels have room and read as clock times', async () => {
  const phone = await context.newPage();
  await phone.setViewportSize({ width: 390, height: 844 });
  await phone.goto(gateway.url + '/');
  const labels = await until(async () => {
    const x = await phone.evaluate(() => window.quillonDashboard.xLabels);
    return x.length ? x : null;
  }, 30000, 'the history plot on the phone');
  const width = await phone.evaluate(() => document.getElementById('history-chart').clientWidth);
  assert.ok(labels.every((l) => /^\d\d:\d\d(:\d\d)?$/.test(l)), labels.join(' '));
  assert.equal(new Set(labels).size, labels.length, 'distinct times: ' + labels.join(' '));
  // A clock time takes some 50 px at the axis font: each needs its own room.
  assert.ok(width / labels.length >= 60, labels.length + ' labels on ' + width + ' px');
  await phone.locator('.history').screenshot({ path: path.join(artefacts, 'history-phone.png') });
  await phone.close();
});

test('saving the "ui" section keeps the keys the form did not change; a refused save shows the API\'s words', async () => {
  const held = (await gateway.api('getConfig')).Response.ui;
  assert.deepEqual({ a: held.a, b: held.b, theme: held.theme }, UI_KEYS);
  await page.goto(gateway.url + '/#settings');
  await page.waitForSelector('#config-section option[value="ui"]', { state: 'attached' });
  await page.selectOption('#config-section', 'ui');
  await page.fill('#config-fields input[data-key="theme"]', 'light');
  await page.click('#config-save');
  assert.equal(await messageOf('config-message', 'ui-save'), 'Saved.');
  const saved = JSON.parse(fs.readFileSync(path.join(gateway.folder, 'config.json'), 'utf8'));
  assert.deepEqual(saved.ui, { ...held, theme: 'light' });

  await page.evaluate(() => { document.getElementById('config-message').textContent = ''; });
  await page.selectOption('#config-section', 'app');
  await page.fill('#config-fields input[data-key="tcpPort"]', '70000');
  await page.click('#config-save');
  assert.match(await messageOf('config-message', 'refused-save'), /^Not saved: .*port number from 1 to 65535/);
  const after = JSON.parse(fs.readFileSync(path.join(gateway.folder, 'config.json'), 'utf8'));
  assert.equal(after.app.tcpPort, gateway.ports.api);
});

test('with no update server the update state reads "not configured" with the reason', async () => {
  await page.goto(gateway.url + '/#settings');
  await page.waitForFunction(() => document.getElementById('update-status').dataset.state, null, { timeout: 15000 });
  assert.match(await page.textContent('#update-status'), /^Not configured: .*"updateServerHost" is not set/);
  assert.equal(await page.isDisabled('#update-download'), true);
  assert.equal(await page.isDisabled('#update-install'), true);
  await shot('settings-update');
});

async function apiFile(request, params) {
  const r = await fetch('http://127.0.0.1:' + gateway.ports.api + '/', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ Request: request, Params: params }),
  });
  assert.equal(r.status, 200);
  return Buffer.from(await r.arrayBuffer());
}

async function filesOf(serial) {
  await page.goto(gateway.url + '/files');
  await page.waitForSelector(`#files-serial option[value="${serial}"]`, { state: 'attached' });
  await page.selectOption('#files-serial', serial);
  await page.waitForFunction(() => /BIG\.WAV/.test(document.getElementById('files-list').textContent), null, { timeout: 30000 });
}

function rowOf(name) {
  return page.locator('#files-list tr', { hasText: name });
}

test('one file downloads as itself, a selection as a ZIP that unzip accepts', async () => {
  await filesOf(VIBRATION_SERIAL);
  assert.match(await rowOf('A1.RZL').textContent(), /2\.93 KiB/, 'the size is shown');
  const [single] = await Promise.all([page.waitForEvent('download'), rowOf('A1.RZL').locator('button').click()]);
  assert.equal(single.suggestedFilename(), 'A1.RZL');
  const saved = path.join(gateway.folder, 'saved-A1.RZL');
  await single.saveAs(saved);
  const direct = await apiFile('downloadCurrentFile', { device: VIBRATION_SERIAL, mode: 'byPath', value: '/A1.RZL' });
  assert.equal(direct.length, 3000);
  assert.ok(fs.readFileSync(saved).equals(direct), 'the saved file is the instrument file');

  await rowOf('A1.RZL').locator('input[type=checkbox]').check();
  await rowOf('B2.WAV').locator('input[type=checkbox]').check();
  const [zip] = await Promise.all([page.waitForEvent('download'), page.click('#files-zip')]);
  assert.equal(zip.suggestedFilename(), VIBRATION_SERIAL + '.zip');
  const zipFile = path.join(gateway.folder, 'saved.zip');
  await zip.saveAs(zipFile);
  const listing = execFileSync('unzip', ['-t', zipFile]).toString();
  assert.match(listing, /No errors detected/);
  assert.match(listing, /A1\.RZL/);
  assert.match(listing, /B2\.WAV/);
});

test('a 50 MiB file shows its progress while it passes', async () => {
  await filesOf(VIBRATION_SERIAL);
  assert.match(await rowOf('BIG.WAV').textContent(), /50\.0 MiB/);
  await rowOf('BIG.WAV').locator('button').click();
  // The bar moves while the instrument is still being read: the front
  // passes the file on as it arrives.
  const seen = await until(async () => {
    const p = await page.evaluate(() => (window.quillonFiles.progress['BIG.WAV'] || []).filter((v) => v > 0 && v < 100));
    return p.length >= 3 ? p : null;
  }, 120000, 'three intermediate progress values');
  assert.ok(seen.every((v, i) => i === 0 || v > seen[i - 1]), 'rising progress: ' + seen.join(' '));
  assert.match(await page.textContent('#downloads tr:first-child'), / of 50\.0 MiB/);
  await shot('files-downloads');
  // Leaving the page drops the transfer; the gateway goes on serving.
  await filesOf(VIBRATION_SERIAL);
  assert.equal((await gateway.api('getResults')).Status, 'ok');
});

test('the files page sees a store copy go from downloading to downloaded, and a failed copy with its reason', async () => {
  // A fresh instrument: a 6 MB file to store and an entry longer than its data.
  const serial = '870166';
  sims.store = startSimulator('870', serial, gateway.ports.instruments,
    ['--file', 'MID.WAV:6000000', '--short-file', 'BAD.RZL:50000']);
  await until(() => resultsHold([serial]), 60000, 'the new instrument to report');
  await page.goto(gateway.url + '/files');
  await page.waitForSelector(`#files-serial option[value="${serial}"]`, { state: 'attached' });
  await page.selectOption('#files-serial', serial);
  await page.waitForFunction(() => /MID\.WAV/.test(document.getElementById('files-list').textContent), null, { timeout: 30000 });
  // Every state a store row shows, in order, however briefly.
  await page.evaluate(() => {
    window.storeStates = {};
    new MutationObserver(() => {
      for (const row of document.querySelectorAll('#downloads tr')) {
        if (!row.dataset.path) continue;
        const seen = window.storeStates[row.dataset.path] = window.storeStates[row.dataset.path] || [];
        const text = row.lastChild.textContent;
        if (seen[seen.length - 1] !== text) seen.push(text);
      }
    }).observe(document.getElementById('downloads'), { subtree: true, childList: true, characterData: true });
  });
  const queued = await gateway.api('syncToQuillon', { device: serial, value: ['/MID.WAV', '/BAD.RZL'] });
  assert.equal(queued.Status, 'ok', JSON.stringify(queued));
  const states = await until(async () => {
    const s = await page.evaluate(() => window.storeStates);
    const mid = s['/MID.WAV'] || [];
    const bad = s['/BAD.RZL'] || [];
    return mid.includes('downloaded') && bad.some((t) => t.startsWith('failed')) ? s : null;
  }, 90000, 'the store copies to be stored and to fail, pushed to the page');
  assert.equal(states['/MID.WAV'][0], 'downloading', states['/MID.WAV'].join(' > '));
  assert.match(states['/BAD.RZL'].find((t) => t.startsWith('failed')), /^failed: .*BAD\.RZL.+/);
  await shot('files-store-pushes');
  // Opened afresh, the page shows the failed copy with its reason, from the store's list.
  await page.reload();
  await page.waitForFunction((s) => [...document.querySelectorAll('#downloads tr')].some((r) =>
    r.dataset.path === '/BAD.RZL' && r.dataset.serial === s && /^failed: .*BAD\.RZL.+/.test(r.lastChild.textContent)),
  serial, { timeout: 10000 });
  sims.store.stop();
});
