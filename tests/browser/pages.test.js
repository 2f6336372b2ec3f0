// The pages in headless Chromium against a running gateway with simulated
// instruments: sign-in, password change and sign-out; live levels and the
// spectrum; the last hour with the gap of a dropped instrument; the files,
// settings and API pages. A screenshot of every page is kept as an artefact.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startGateway, startSimulator, findChromium } = require('./gateway.js');
const { chromium } = require('playwright-core');

const INSTALL_PASSWORD = 'Install2024';
const NEW_PASSWORD = 'Changed2025x';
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

async function resultsHold(serials) {
  const reply = await gateway.api('getResults');
  const listed = new Set((reply.Response || []).filter((e) => (e.results || []).length).map((e) => String(e.serial)));
  return serials.every((s) => listed.has(s));
}

before(async () => {
  // Every browser is taken to come from outside, so the sign-in page is
  // what a remote user sees.
  gateway = await startGateway({ defaultPassword: INSTALL_PASSWORD, callerAddress: '203.0.113.7' });
  sims.a = startSimulator('870', '870101', gateway.ports.instruments);
  sims.b = startSimulator('870', '870102', gateway.ports.instruments);
  await until(() => resultsHold(['870101', '870102']), 60000, 'both instruments to report');
  // A fresh profile folder each run (Chromium's --user-data-dir).
  context = await chromium.launchPersistentContext(gateway.browserProfile, {
    executablePath: findChromium(),
    headless: true,
    viewport: { width: 1280, height: 900 },
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-sandbox'],
  });
  page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error:', e.message));
});

after(async () => {
  if (context) await context.close();
  for (const sim of Object.values(sims)) sim.stop();
  if (gateway) await gateway.stop();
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
