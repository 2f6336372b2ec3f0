// The dashboard: every instrument with its live levels and spectrum, pushed
// once a second over the WebSocket channel, and the last hour of a chosen
// value as a time plot whose missing seconds stay gaps.
(function () {
  'use strict';
  const { page, api, websocketUrl, show, el, formatNumber, formatTicks } = window.Quillon;
  const CHANNEL = 'webDashboard';
  const MAIN_LEVEL = 'LAeq';
  const state = { instruments: new Map(), updates: 0, history: null, live: 'connecting', yLabels: [], xLabels: [] };
  window.quillonDashboard = state;

  const grid = document.getElementById('instruments');
  const placeholder = document.getElementById('no-instruments');
  const liveBadge = document.getElementById('live-state');
  const message = document.getElementById('dashboard-message');
  const countText = document.getElementById('instrument-count');

  // Tabs: #dashboard and #settings on one page.
  function showTab() {
    const tab = location.hash === '#settings' ? 'settings' : 'dashboard';
    for (const name of ['dashboard', 'settings']) {
      document.getElementById('tab-' + name).hidden = name !== tab;
    }
    document.querySelectorAll('header.top nav a[data-tab]').forEach((a) => a.classList.toggle('active', a.dataset.tab === tab));
    if (tab === 'dashboard' && historyPlot) historyPlot.setSize(plotSize());
  }
  window.addEventListener('hashchange', showTab);

  function setLive(kind, text) {
    state.live = kind;
    liveBadge.textContent = text;
    liveBadge.className = 'badge ' + (kind === 'live' ? 'ok' : kind === 'polling' ? 'warn' : 'bad');
  }

  function statusBadge(status) {
    const ok = status === 'ok';
    return el('span', { class: 'badge ' + (ok ? 'ok' : status === 'disconnected' ? 'bad' : 'warn') }, status || 'unknown');
  }

  function cardFor(serial) {
    let entry = state.instruments.get(serial);
    if (entry) return entry;
    const head = el('div', { class: 'instrument-head' });
    const levels = el('div', { class: 'levels' });
    const spectrum = el('div', { class: 'spectrum' });
    const card = el('div', { class: 'card instrument', 'data-serial': serial }, head, levels, spectrum);
    grid.insertBefore(card, placeholder);
    entry = { card, head, levels, spectrum, results: [], spectrumValues: null, status: '' };
    state.instruments.set(serial, entry);
    refreshSerialChoice();
    return entry;
  }

  function renderHead(entry, item) {
    entry.head.replaceChildren(
      el('div', {}, el('div', { class: 'name' }, item.type || 'Instrument'), el('div', { class: 'muted small' }, 'Serial ' + item.serial)),
      el('div', { class: 'row' }, item.measurement ? el('span', { class: 'badge' }, item.measurement) : '', statusBadge(item.status)));
  }

  function renderLevels(entry, results) {
    const ordered = [...results].sort((a, b) => (a.name === MAIN_LEVEL ? -1 : b.name === MAIN_LEVEL ? 1 : a.name.localeCompare(b.name)));
    entry.levels.replaceChildren(...ordered.map((r) =>
      el('div', { class: 'level' + (r.name === MAIN_LEVEL ? ' main' : ''), 'data-name': r.name },
        el('div', { class: 'label' }, r.name),
        el('div', { class: 'reading' }, el('span', { class: 'value' }, formatNumber(r.value)), el('span', { class: 'unit' }, r.unit || '')))));
  }

  const SVG = 'http://www.w3.org/2000/svg';
  const AXIS_COLOURS = ['#1f6feb', '#d9480f', '#2f9e44'];

  function svgNode(tag, attrs, text) {
    const node = document.createElementNS(SVG, tag);
    for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, v);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  // The scale of a spectrum: decibels on a linear axis from a round level;
  // linear units (mm/s, m/s²) on a logarithmic one, so bands that differ a
  // thousandfold all show.
  function spectrumScale(finite, unit) {
    if (unit === 'dB' || !unit) {
      const top = Math.max(10, Math.ceil((Math.max(...finite) + 5) / 10) * 10);
      const bottom = Math.min(0, Math.floor(Math.min(...finite) / 10) * 10);
      return { at: (v) => (v - bottom) / (top - bottom), marks: [bottom, (bottom + top) / 2, top] };
    }
    const positive = finite.filter((v) => v > 0);
    if (!positive.length) return { at: () => 0, marks: [0] };
    const low = Math.floor(Math.log10(Math.min(...positive)));
    const high = Math.max(low + 1, Math.ceil(Math.log10(Math.max(...positive))));
    const marks = [];
    for (let k = low; k <= high; k += Math.max(1, Math.ceil((high - low) / 3))) marks.push(Math.pow(10, k));
    return { at: (v) => (v > 0 ? Math.max(0, (Math.log10(v) - low) / (high - low)) : 0), marks };
  }

  // A band's frequency in hertz from its name ("31.5", "1.0k", an FFT
  // line's "1250.0"); null for a total or a band without a label.
  function bandFrequency(name) {
    const match = /^(\d+(?:\.\d+)?)(k?)$/.exec(String(name || ''));
    return match ? Number(match[1]) * (match[2] ? 1000 : 1) : null;
  }

  // "0.125", "31.5", "1k", "12.5k": hertz to three significant digits
  // (as the bands' nominal frequencies read), kilohertz from 1 kHz on.
  function frequencyLabel(hz) {
    const trim = (v) => String(Number(v.toPrecision(3)));
    return hz >= 1000 ? trim(hz / 1000) + 'k' : trim(hz);
  }

  // Axis labels at 9 px take about this much room per character.
  const LABEL_CHAR_PX = 5.4, LABEL_GAP_PX = 5;

  // FFT lines: one spacing between all neighbours.
  function evenlySpaced(bands) {
    const spacing = bands[1].hz - bands[0].hz;
    return spacing > 0 && bands.every((b, i) => i === 0 || Math.abs(b.hz - bands[i - 1].hz - spacing) <= spacing * 0.01);
  }

  // Band sets to try, sparser each: the octave bands (the one nearest each
  // power of two of 1 kHz), then every 2nd octave, every 3rd...
  function* octaveSteps(bands) {
    const nearest = new Map();
    for (const b of bands) {
      const octave = Math.log2(b.hz / 1000), whole = Math.round(octave);
      const off = Math.abs(octave - whole), kept = nearest.get(whole);
      if (off < 0.05 && (!kept || off < kept.off)) nearest.set(whole, { band: b, off });
    }
    const octaves = [...nearest.values()].map((n) => n.band).sort((p, q) => p.index - q.index);
    for (let every = 1; every <= octaves.length; every += 1) yield octaves.filter((_, i) => i % every === 0);
  }

  // Line sets to try, sparser each: the lines nearest the multiples of
  // 1, 2, 5 × 10^n Hz, from the first step wider than the line spacing.
  function* roundSteps(bands) {
    const spacing = bands[1].hz - bands[0].hz, top = bands[bands.length - 1].hz;
    for (let step = Math.pow(10, Math.floor(Math.log10(spacing))); step <= top; step *= 10) {
      for (const round of [step, 2 * step, 5 * step]) {
        if (round <= spacing) continue;
        const lines = [];
        for (let hz = Math.ceil(bands[0].hz / round) * round; hz <= top; hz += round) {
          lines.push(bands[Math.min(bands.length - 1, Math.round((hz - bands[0].hz) / spacing))]);
        }
        yield lines;
      }
    }
  }

  // The bands to label under a spectrum: every band when their labels fit
  // side by side; else, for octave-fraction bands, one band per octave
  // (thinned to every 2nd, 3rd... octave), and for evenly spaced FFT lines
  // the lines at a round step (10, 20, 50, 100... Hz); so that none overlap.
  // The totals that close a spectrum follow as "ΣA", "ΣC"..., or as one
  // "Σ" over them all where they have no room each. Returns [{ x, text }].
  function frequencyMarks(names, centreOf, width) {
    const bands = names.map((name, index) => ({ index, hz: bandFrequency(name) })).filter((b) => b.hz !== null);
    const mark = (b) => ({ x: centreOf(b.index), text: frequencyLabel(b.hz) });
    const half = (m) => (m.text.length * LABEL_CHAR_PX) / 2;
    const fits = (marks) => marks.every((m, i) => m.x + half(m) <= width &&
      (i === 0 || m.x - half(m) >= marks[i - 1].x + half(marks[i - 1]) + LABEL_GAP_PX));
    let chosen = [];
    if (fits(bands.map(mark))) chosen = bands.map(mark);
    else if (bands.length >= 3) {
      for (const candidate of evenlySpaced(bands) ? roundSteps(bands) : octaveSteps(bands)) {
        const marks = candidate.map(mark);
        if (fits(marks)) { chosen = marks; break; }
      }
    }
    const totals = names.map((name, index) => ({ name: String(name || ''), index })).filter((t) => /^Total\b/.test(t.name));
    if (!totals.length) return chosen;
    const each = totals.map((t) => ({ x: centreOf(t.index), text: 'Σ' + t.name.replace(/^Total\s*/, '') }));
    const together = [{ x: (centreOf(totals[0].index) + centreOf(totals[totals.length - 1].index)) / 2, text: 'Σ' }];
    for (const ending of [each, together]) {
      // A band label in the totals' way gives them room.
      const kept = chosen.filter((m) => m.x < ending[0].x);
      while (kept.length && !fits([...kept, ...ending])) kept.pop();
      if (fits([...kept, ...ending]) && (kept.length || !chosen.length)) return [...kept, ...ending];
    }
    return chosen;
  }

  // Bars in an SVG of its own: one per band, or one per axis in each band
  // of a three-axis spectrum, with the bands' frequencies under them and a
  // legend.
  function renderSpectrum(entry, item) {
    const bands = (item.results || []).map((r) => {
      const levels = Array.isArray(r.value) ? r.value : [r.value];
      return levels.map((v) => (typeof v === 'number' && isFinite(v) ? v : null));
    });
    const finite = bands.flat().filter((v) => v !== null);
    if (!finite.length) { entry.spectrum.replaceChildren(); return; }
    const unit = (item.results.find((r) => r.unit) || {}).unit || 'dB';
    const series = Math.max(...bands.map((b) => b.length));
    const axisNames = series === 3 ? ['X', 'Y', 'Z'] : series > 1 ? bands[0].map((_, i) => String(i + 1)) : [];
    const scale = spectrumScale(finite, unit);
    const width = Math.max(240, Math.round(entry.spectrum.clientWidth || 360)), height = 150, pad = 40;
    const step = (width - pad) / bands.length;
    const barWidth = Math.max(1, (step * 0.8) / series);
    const y = (v) => (height - 14) - scale.at(v) * (height - 20);
    const svg = svgNode('svg', { viewBox: `0 0 ${width} ${height}`, role: 'img',
      'aria-label': (item.resultLabel || 'Spectrum') + ' spectrum' });
    bands.forEach((levels, i) => {
      levels.forEach((v, axis) => {
        if (v === null) return;
        const rect = svgNode('rect', { x: pad + i * step + step * 0.1 + axis * barWidth, width: barWidth, y: y(v),
          height: Math.max(0, (height - 14) - y(v)), 'data-axis': axisNames[axis] || '' });
        if (series > 1) rect.style.fill = AXIS_COLOURS[axis % AXIS_COLOURS.length];
        const band = item.results[i].name || ('band ' + (i + 1));
        rect.append(svgNode('title', {}, band + (axisNames[axis] ? ' ' + axisNames[axis] : '') + ': ' + formatNumber(v, unit)));
        svg.append(rect);
      });
    });
    const labels = formatTicks(scale.marks);
    scale.marks.forEach((mark, i) => svg.append(svgNode('text', { x: 0, y: Math.max(9, y(mark) + 3) }, labels[i])));
    const centreOf = (i) => pad + i * step + step / 2;
    for (const m of frequencyMarks(item.results.map((r) => r.name), centreOf, width)) {
      svg.append(svgNode('text', { class: 'frequency', x: m.x, y: height - 3, 'text-anchor': 'middle' }, m.text));
    }
    svg.append(svgNode('text', { class: 'frequency-unit', x: 0, y: height - 3 }, 'Hz'));
    const legend = el('div', { class: 'legend small' }, ...axisNames.map((name, axis) =>
      el('span', { class: 'legend-item' }, el('span', { class: 'swatch', style: 'background:' + AXIS_COLOURS[axis % AXIS_COLOURS.length] }), name)));
    entry.spectrum.replaceChildren(el('div', { class: 'muted small' },
      (item.resultType || 'Spectrum') + ' · ' + (item.resultLabel || '') + ' · ' + unit), svg, axisNames.length ? legend : '');
  }

  function onResults(reply) {
    const list = Array.isArray(reply.Response) ? reply.Response : [];
    const seen = new Set();
    for (const item of list) {
      if (!item || item.serial === undefined) continue;
      const serial = String(item.serial);
      seen.add(serial);
      const entry = cardFor(serial);
      entry.status = item.status;
      entry.results = Array.isArray(item.results) ? item.results : [];
      renderHead(entry, item);
      renderLevels(entry, entry.results);
      if (serial === serialChoice.value) refreshValueChoice();
    }
    for (const [serial, entry] of state.instruments) {
      if (!seen.has(serial)) {
        entry.card.remove();
        state.instruments.delete(serial);
        refreshSerialChoice();
      }
    }
    placeholder.hidden = state.instruments.size > 0;
    countText.textContent = state.instruments.size + ' connected';
    state.updates += 1;
    grid.dataset.updates = String(state.updates);
  }

  function onSpectrum(reply) {
    for (const item of Array.isArray(reply.Response) ? reply.Response : []) {
      if (!item || item.serial === undefined) continue;
      const entry = state.instruments.get(String(item.serial));
      if (entry) renderSpectrum(entry, item);
    }
  }

  function onMessage(text) {
    let reply;
    try { reply = JSON.parse(text); } catch (e) { return; }
    if (!reply || typeof reply !== 'object') return;
    if (reply.Request === 'reloadUI') { location.reload(); return; }
    // Sign-ins ended with a password change: this page goes to the sign-in
    // page only when its own sign-in has gone (it may have made the change).
    if (reply.Request === 'tokenInvalid') {
      api('getStatus').catch((e) => { if (e.reply && /token/i.test(e.reply.StatusMessage || '')) location.href = '/'; });
      return;
    }
    if (reply.Channel === CHANNEL && reply.Status !== 'ok') {
      show(message, reply.StatusMessage || 'The live channel was refused.');
      return;
    }
    // A reply may report one instrument's error and still hold the others.
    if (!Array.isArray(reply.Response)) return;
    if (reply.Request === 'getResults') onResults(reply);
    else if (reply.Request === 'getSpectrumResults') onSpectrum(reply);
  }

  // Without the WebSocket server the page asks once a second itself.
  let pollTimer = null;
  function startPolling() {
    if (pollTimer) return;
    setLive('polling', 'Polling');
    // An error reply may still hold the other instruments' entries.
    const ask = (request) => api(request).catch((e) => {
      if (e.reply && Array.isArray(e.reply.Response)) return e.reply;
      throw e;
    });
    const tick = async () => {
      try {
        onResults(await ask('getResults'));
        onSpectrum(await ask('getSpectrumResults'));
        show(message, '');
      } catch (e) { show(message, e.message); }
    };
    tick();
    pollTimer = setInterval(tick, 1000);
  }

  let retry = 1000;
  function connect() {
    const url = websocketUrl();
    if (!url) { startPolling(); return; }
    let socket;
    try { socket = new WebSocket(url); } catch (e) { startPolling(); return; }
    socket.addEventListener('open', () => {
      retry = 1000;
      if (pollTimer) { clearInterval(pollTimer); pollTimer = null; }
      setLive('live', 'Live');
      show(message, '');
      socket.send(JSON.stringify({ Channel: CHANNEL, Requests: [{ Request: 'getResults' }, { Request: 'getSpectrumResults' }] }));
    });
    socket.addEventListener('message', (event) => { if (typeof event.data === 'string') onMessage(event.data); });
    socket.addEventListener('close', () => {
      setLive('down', 'Reconnecting…');
      startPolling();
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 15000);
    });
  }

  // History: one value of one instrument over the last hour.
  const serialChoice = document.getElementById('history-serial');
  const valueChoice = document.getElementById('history-value');
  const chartBox = document.getElementById('history-chart');
  const note = document.getElementById('history-note');
  let historyPlot = null;

  // The value the user chose stays chosen across instruments: an
  // instrument without it shows its main level until one with it is chosen.
  let chosenValue = MAIN_LEVEL;

  function refreshSerialChoice() {
    const current = serialChoice.value;
    const serials = [...state.instruments.keys()];
    if (serials.join('\n') !== [...serialChoice.options].map((o) => o.value).join('\n')) {
      serialChoice.replaceChildren(...serials.map((s) => el('option', { value: s }, s)));
    }
    if (serials.includes(current)) serialChoice.value = current;
    refreshValueChoice();
  }

  function refreshValueChoice() {
    const entry = state.instruments.get(serialChoice.value);
    const names = entry ? entry.results.map((r) => r.name) : [];
    if (!names.length) names.push(chosenValue);
    if (names.join('\n') !== [...valueChoice.options].map((o) => o.value).join('\n')) {
      valueChoice.replaceChildren(...names.map((n) => el('option', { value: n }, n)));
    }
    const main = names.find((n) => n === MAIN_LEVEL || /^(RMS|aw) X$/.test(n));
    valueChoice.value = names.includes(chosenValue) ? chosenValue : main || names[0];
  }

  function plotSize() {
    return { width: Math.max(280, chartBox.clientWidth || 600), height: 220 };
  }

  async function loadHistory() {
    const serial = serialChoice.value;
    const value = valueChoice.value || MAIN_LEVEL;
    if (!serial) { note.textContent = 'No instrument connected.'; return; }
    try {
      const reply = await api('getResultsHistory', { period: 3600, devices: [serial], results: [value] });
      const item = (reply.Response || []).find((r) => String(r.serial) === serial);
      const series = item && (item.results || []).find((r) => r.name === value);
      if (!series) { note.textContent = 'No history for ' + value + ' yet.'; return; }
      const values = series.values.map((v) => (typeof v === 'number' ? v : null));
      const end = item.timestamp ? Math.floor(item.timestamp / 1000) : Math.floor(Date.now() / 1000);
      const xs = values.map((_, i) => end - (values.length - 1 - i));
      const gaps = values.filter((v) => v === null).length;
      state.history = { serial, value, xs, values, gaps };
      chartBox.dataset.points = String(values.length);
      chartBox.dataset.gaps = String(gaps);
      note.textContent = values.length + ' s shown' + (gaps ? ', ' + gaps + ' s without data (drawn as gaps)' : '') + '.';
      const data = [xs, values];
      if (!historyPlot || historyPlot.quillonUnit !== series.unit || historyPlot.quillonName !== value) {
        if (historyPlot) historyPlot.destroy();
        const unit = series.unit || '';
        historyPlot = new uPlot({
          ...plotSize(),
          series: [{ value: (u, t) => (t == null ? '–' : timeLabel(t, true)) },
            { label: value + (unit ? ' (' + unit + ')' : ''), stroke: '#1f6feb', width: 1.5, fill: 'rgba(31,111,235,.08)',
              spanGaps: false, value: (u, v) => formatNumber(v, unit) }],
          axes: [
            // Clock times only (with seconds when ticks are closer than a
            // minute), far enough apart for a phone screen.
            { space: 90, values: (u, ticks, axis, space, step) => (state.xLabels = ticks.map((t) => timeLabel(t, step < 60))) },
            { label: unit, size: 64, values: (u, ticks) => (state.yLabels = formatTicks(ticks)) },
          ],
          scales: { x: { time: true } },
          legend: { show: true },
        }, data, chartBox);
        historyPlot.quillonUnit = series.unit;
        historyPlot.quillonName = value;
      } else {
        historyPlot.setData(data);
      }
    } catch (e) {
      note.textContent = e.message;
    }
  }
  // "12:34", or "12:34:56" with seconds.
  function timeLabel(seconds, withSeconds) {
    const d = new Date(seconds * 1000);
    const two = (n) => String(n).padStart(2, '0');
    return two(d.getHours()) + ':' + two(d.getMinutes()) + (withSeconds ? ':' + two(d.getSeconds()) : '');
  }

  serialChoice.addEventListener('change', () => { refreshSerialChoice(); loadHistory(); });
  valueChoice.addEventListener('change', () => { chosenValue = valueChoice.value; loadHistory(); });
  window.addEventListener('resize', () => { if (historyPlot) historyPlot.setSize(plotSize()); });

  showTab();
  connect();
  setTimeout(loadHistory, 1500);
  setInterval(loadHistory, 5000);
})();
