// How the pages show what the gateway reports, in headless Chromium against
// the built gateway with a sound and two vibration instruments: units exactly
// as the record gives them in the history legend, byte counts in the units
// they are computed in, frequency labels under every spectrum, live tiles
// that hold value and unit on a phone, and a download that Cancel stops in
// the gateway too. Screenshots land beside the other pages' ones.
'use strict';
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startGateway, startSimulator, findChromium, until } = require('./gateway.js');
const { chromium } = require('playwright-core');

const SOUND_SERIAL = '870301';
const VIBRATION_SERIAL = '740301';
const BODY_SERIAL = '410301';
const BIG_FILE_BYTES = 50 * 1024 * 1024;
const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--no-sandbox'];
const artefacts = process.env.QUILLON_ARTEFACTS || path.join(__dirname, 'artefacts');
fs.mkdirSync(artefacts, { recursive: true });

let gateway;
let browser;
const sims = [];

async function resultsHold(serials) {
  const reply = await gateway.api('getResults');
  const listed = new Set((reply.Response || []).filter((e) => (e.results || []).length).map((e) => String(e.serial)));
  return serials.every((s) => listed.has(s));
}

before(async () => {
  // The browser is a local caller: no sign-in in the way.
  gateway = await startGateway({ defaultPassword: 'Install2024' });
  sims.push(startSimulator('870', SOUND_SERIAL, gateway.ports.instruments));
  sims.push(startSimulator('740', VIBRATION_SERIAL, gateway.ports.instruments, ['--file', 'BIG.WAV:' + BIG_FILE_BYTES]));
  sims.push(startSimulator('410', BODY_SERIAL, gateway.ports.instruments));
  await until(() => resultsHold([SOUND_SERIAL, VIBRATION_SERIAL, BODY_SERIAL]), 60000, 'every instrument to report');
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: CHROMIUM_ARGS });
});

after(async () => {
  if (browser) await browser.close();
  for (const sim of sims) sim.stop();
  if (gateway) await gateway.stop();
});

const SCREENS = { desktop: { width: 1280, height: 900 }, phone: { width: 390, height: 844 } };

async function openPage(screen, where) {
  const context = await browser.newContext({ viewport: SCREENS[screen] });
  const page = await context.newPage();
  page.on('pageerror', (e) => console.log('page error:', e.message));
  await page.goto(gateway.url + where);
  return page;
}

async function shot(page, name) {
  await page.screenshot({ path: path.join(artefacts, name + '.png'), fullPage: true });
}

// The unit the history of `serial` gives for `value`.
async function historyUnit(serial, value) {
  const reply = await gateway.api('getResultsHistory', { period: 60, devices: [serial], results: [value] });
  const entry = (reply.Response || []).find((e) => String(e.serial) === serial);
  const series = entry && (entry.results || []).find((r) => r.name === value);
  return series ? series.unit : null;
}

test('the history legend shows each unit as the record gives it, in a header that is not upper-cased', async () => {
  const page = await openPage('desktop', '/');
  try {
    for (const [serial, value, unit] of [[SOUND_SERIAL, 'LAeq', 'dB'], [VIBRATION_SERIAL, 'RMS X', 'mm/s']]) {
      assert.equal(await until(() => historyUnit(serial, value), 30000, 'the history unit of ' + value), unit);
      await page.waitForSelector(`#history-serial option[value="${serial}"]`, { state: 'attached' });
      await page.selectOption('#history-serial', serial);
      await page.waitForFunction((v) => document.getElementById('history-value').value === v, value);
      // innerText is the text as drawn, after any text-transform.
      const drawn = await until(() => page.evaluate((v) => {
        const label = [...document.querySelectorAll('#history-chart .u-legend .u-series .u-label')]
          .find((l) => l.textContent.startsWith(v + ' ('));
        return label ? label.innerText : null;
      }, value), 30000, 'the legend of ' + value);
      assert.equal(drawn, value + ' (' + unit + ')');
      await page.locator('.history').screenshot({ path: path.join(artefacts, 'history-legend-' + serial + '.png') });
    }
    // The other table headers keep their look.
    await page.goto(gateway.url + '/files');
    assert.equal(await page.$eval('thead th:nth-child(2)', (th) => th.innerText), 'NAME');
  } finally {
    await page.context().close();
  }
});

test('byte counts are labelled in the binary units they are divided by, on the files page too', async () => {
  const page = await openPage('desktop', '/files');
  try {
    const cases = [
      [0, '0 B'], [1023, '1023 B'], [1024, '1.00 KiB'], [3000, '2.93 KiB'], [1536, '1.50 KiB'],
      [1048575, '1.00 MiB'], [1048576, '1.00 MiB'], [BIG_FILE_BYTES, '50.0 MiB'], [1.5 * 2 ** 30, '1.50 GiB'],
      [4 * 2 ** 30, '4.00 GiB'], [-1, ''], ['3000', ''],
    ];
    const shown = await page.evaluate((list) => list.map(([bytes]) => window.Quillon.formatSize(bytes)), cases);
    assert.deepEqual(shown, cases.map(([, label]) => label));
    await page.waitForSelector(`#files-serial option[value="${VIBRATION_SERIAL}"]`, { state: 'attached' });
    await page.selectOption('#files-serial', VIBRATION_SERIAL);
    await page.waitForFunction(() => /BIG\.WAV/.test(document.getElementById('files-list').textContent), null, { timeout: 30000 });
    const sizes = await page.$$eval('#files-list tr', (rows) => Object.fromEntries(rows.map((r) => [
      r.cells[1] ? r.cells[1].textContent : '', r.cells[2] ? r.cells[2].textContent : ''])));
    assert.equal(sizes['A1.RZL'], '2.93 KiB');
    assert.equal(sizes['BIG.WAV'], '50.0 MiB');
    assert.doesNotMatch(await page.textContent('main'), /\d (kB|MB|GB)\b/);
  } finally {
    await page.context().close();
  }
});

// The drawn frequency labels of one instrument's spectrum, each with its
// box and the band whose bars span its centre (named by the bars' tooltips).
function spectrumLabels(page, serial) {
  return page.$$eval(`.instrument[data-serial="${serial}"] .spectrum svg`, ([svg]) => {
    if (!svg) return null;
    const spans = new Map();
    for (const bar of svg.querySelectorAll('rect')) {
      const band = bar.querySelector('title').textContent.replace(/( [XYZ])?: .*$/, '');
      const left = bar.x.baseVal.value, right = left + bar.width.baseVal.value;
      const span = spans.get(band) || { left, right };
      spans.set(band, { left: Math.min(span.left, left), right: Math.max(span.right, right) });
    }
    return {
      width: svg.viewBox.baseVal.width,
      unit: (svg.querySelector('text.frequency-unit') || {}).textContent,
      labels: [...svg.querySelectorAll('text.frequency')].map((t) => {
        const box = t.getBBox();
        const x = Number(t.getAttribute('x'));
        const band = [...spans].find(([, s]) => s.left <= x && x <= s.right);
        return { text: t.textContent, left: box.x, right: box.x + box.width, band: band ? band[0] : null };
      }),
    };
  });
}

// "31.5" -> 31.5, "1k" and "1.0k" -> 1000, "ΣA" and "Total A" -> "A".
function frequencyOf(text) {
  const total = /^(?:Σ|Total\s*)(.*)$/.exec(text);
  if (total) return total[1];
  const m = /^(\d+(?:\.\d+)?)(k?)$/.exec(text);
  return m ? Number(m[1]) * (m[2] ? 1000 : 1) : null;
}

for (const screen of ['desktop', 'phone']) {
  test(`every spectrum has readable frequency labels under its bands (${screen})`, async () => {
    const page = await openPage(screen, '/');
    try {
      for (const serial of [SOUND_SERIAL, VIBRATION_SERIAL, BODY_SERIAL]) {
        const drawn = await until(async () => {
          const s = await spectrumLabels(page, serial);
          return s && s.labels.length ? s : null;
        }, 30000, 'the spectrum of ' + serial);
        const texts = drawn.labels.map((l) => l.text).join(' ');
        assert.equal(drawn.unit, 'Hz');
        assert.ok(drawn.labels.filter((l) => typeof frequencyOf(l.text) === 'number').length >= 4, serial + ': ' + texts);
        drawn.labels.forEach((label, i) => {
          // One "Σ" stands over all the totals.
          const same = label.text === 'Σ' ? /^Total/.test(label.band) : frequencyOf(label.text) === frequencyOf(label.band);
          assert.ok(label.band !== null && same,
                    `${serial}: "${label.text}" stands under band ${label.band}`);
          assert.ok(label.left >= 0 && label.right <= drawn.width + 0.5, `${serial}: "${label.text}" inside the plot`);
          if (i > 0) assert.ok(label.left >= drawn.labels[i - 1].right + 1, `${serial}: "${label.text}" clear of "${drawn.labels[i - 1].text}"`);
        });
        console.log(screen, serial, texts);
      }
      await shot(page, 'spectrum-labels-' + screen);
    } finally {
      await page.context().close();
    }
  });
}

// An FFT spectrum: the sound instrument's pushes reshaped on their way to
// the page into 400 lines 12.5 Hz apart and their total, named as the
// gateway names FFT lines.
test('an FFT spectrum is labelled at a round step of hertz', async () => {
  const context = await browser.newContext({ viewport: SCREENS.phone });
  await context.routeWebSocket(/.*/, (socket) => {
    const server = socket.connectToServer();
    server.onMessage((message) => {
      let push = null;
      try { push = JSON.parse(message); } catch (e) { /* passed on as it is */ }
      if (!push || push.Request !== 'getSpectrumResults' || !Array.isArray(push.Response)) { socket.send(message); return; }
      for (const item of push.Response) {
        if (String(item.serial) !== SOUND_SERIAL) continue;
        const unit = item.results[0].unit;
        item.results = Array.from({ length: 400 }, (_, i) => ({ name: (i * 12.5).toFixed(1), value: 40 + (i % 7), unit }));
        item.results.push({ name: 'Total', value: 70, unit });
      }
      socket.send(JSON.stringify(push));
    });
  });
  const page = await context.newPage();
  try {
    await page.goto(gateway.url + '/');
    const drawn = await until(async () => {
      const s = await spectrumLabels(page, SOUND_SERIAL);
      return s && s.labels.some((l) => Number(l.band) > 1000) ? s : null;
    }, 30000, 'the FFT spectrum');
    const texts = drawn.labels.map((l) => l.text).join(' ');
    const lines = drawn.labels.map((l) => frequencyOf(l.text));
    assert.ok(lines.length >= 4, texts);
    const step = lines[1] - lines[0];
    assert.match(String(step), /^[125]0*$/, 'a step of 1, 2 or 5 × 10^n Hz: ' + texts);
    lines.forEach((hz, i) => {
      assert.equal(hz, lines[0] + i * step, texts);
      assert.equal(frequencyOf(drawn.labels[i].band), hz, `"${drawn.labels[i].text}" stands under line ${drawn.labels[i].band}`);
      if (i > 0) assert.ok(drawn.labels[i].left >= drawn.labels[i - 1].right + 1, texts);
    });
    await page.locator(`.instrument[data-serial="${SOUND_SERIAL}"]`).screenshot({ path: path.join(artefacts, 'spectrum-fft-phone.png') });
  } finally {
    await context.close();
  }
});

test('on a phone every live tile holds its value and unit', async () => {
  const page = await openPage('phone', '/');
  try {
    await page.waitForSelector(`.instrument[data-serial="${VIBRATION_SERIAL}"] .level .unit`);
    const tiles = await page.$$eval('.instrument .level', (all) => all.map((tile) => {
      const box = tile.getBoundingClientRect();
      const unit = tile.querySelector('.unit').getBoundingClientRect();
      return { name: tile.dataset.name, unit: tile.querySelector('.unit').textContent, scroll: tile.scrollWidth, client: tile.clientWidth,
        unitInside: unit.left >= box.left && unit.right <= box.right + 0.5 };
    }));
    assert.ok(tiles.some((t) => t.unit === 'mm/s'), 'a tile in mm/s is shown');
    for (const tile of tiles) {
      assert.ok(tile.scroll <= tile.client, `${tile.name}: ${tile.scroll} px of content in ${tile.client} px`);
      assert.ok(tile.unitInside, `${tile.name}: its unit "${tile.unit}" inside the tile`);
    }
    await page.locator(`.instrument[data-serial="${VIBRATION_SERIAL}"]`).screenshot({ path: path.join(artefacts, 'tiles-phone.png') });
    await shot(page, 'dashboard-phone-readings');
  } finally {
    await page.context().close();
  }
});

// The gateway's error log.
function logText() {
  const file = path.join(gateway.folder, 'logs', 'error.log');
  return fs.existsSync(file) ? fs.readFileSync(file, 'utf8') : '';
}

test('Cancel stops a page download on a phone, and the gateway stops reading the instrument for it', async () => {
  const page = await openPage('phone', '/files');
  try {
    await page.waitForSelector(`#files-serial option[value="${VIBRATION_SERIAL}"]`, { state: 'attached' });
    await page.selectOption('#files-serial', VIBRATION_SERIAL);
    await page.waitForFunction(() => /BIG\.WAV/.test(document.getElementById('files-list').textContent), null, { timeout: 30000 });
    let saved = 0;
    page.on('download', () => { saved += 1; });
    const failuresBefore = (logText().match(/Download of BIG\.WAV failed/g) || []).length;
    await page.locator('#files-list tr', { hasText: 'BIG.WAV' }).locator('button').click();
    const row = page.locator('#downloads tr', { hasText: 'BIG.WAV' }).first();
    await until(async () => page.evaluate(() => (window.quillonFiles.progress['BIG.WAV'] || []).some((v) => v > 0)), 120000,
                'the download to be under way');
    assert.equal(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), true, 'nothing wider than the phone');
    await shot(page, 'files-download-cancel');
    await row.locator('button', { hasText: 'Cancel' }).click();
    await until(async () => /^cancelled after \d/.test(await row.locator('td').last().textContent()), 10000, 'the row to read "cancelled"');
    assert.equal(await row.locator('button').count(), 0, 'no Cancel button once cancelled');
    const shownAtCancel = await page.evaluate(() => [...window.quillonFiles.progress['BIG.WAV']]);
    // The gateway ends the instrument transfer that nobody reads any more.
    await until(() => (logText().match(/Download of BIG\.WAV failed/g) || []).length > failuresBefore, 30000,
                'the gateway to end the abandoned transfer');
    assert.deepEqual(await page.evaluate(() => window.quillonFiles.progress['BIG.WAV']), shownAtCancel, 'no progress after Cancel');
    assert.equal(saved, 0, 'nothing is saved');
    await shot(page, 'files-download-cancelled');
    // The instrument serves the next download whole.
    const [single] = await Promise.all([page.waitForEvent('download'),
      page.locator('#files-list tr', { hasText: 'A1.RZL' }).locator('button').click()]);
    assert.equal(single.suggestedFilename(), 'A1.RZL');
    assert.equal(fs.statSync(await single.path()).size, 3000);
  } finally {
    await page.context().close();
  }
});
