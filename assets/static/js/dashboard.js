// The dashboard: every instrument with its live levels and spectrum, pushed
// once a second over the WebSocket channel, and the last hour of a chosen
// value as a time plot whose missing seconds stay gaps.
(function () {
  'use strict';
  const { page, api, websocketUrl, show, el, formatNumber } = window.Quillon;
  const CHANNEL = 'webDashboard';
  const MAIN_LEVEL = 'LAeq';
  const state = { instruments: new Map(), updates: 0, history: null, live: 'connecting' };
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
        el('div', {}, el('span', { class: 'value' }, formatNumber(r.value)), el('span', { class: 'unit' }, r.unit || '')))));
  }

  // Bars in an SVG of its own: one per band, heights on a common dB scale.
  function renderSpectrum(entry, item) {
    const values = (item.results || []).map((r) => (typeof r.value === 'number' ? r.value : null));
    if (!values.length) { entry.spectrum.replaceChildren(); return; }
    const finite = values.filter((v) => v !== null);
    const top = Math.max(10, Math.ceil((Math.max(...finite) + 5) / 10) * 10);
    const bottom = Math.min(0, Math.floor(Math.min(...finite) / 10) * 10);
    const width = Math.max(240, Math.round(entry.spectrum.clientWidth || 360)), height = 150, pad = 24;
    const step = (width - pad) / values.length;
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', `0 0 ${width} ${height}`);
    svg.setAttribute('role', 'img');
    svg.setAttribute('aria-label', (item.resultLabel || 'Spectrum') + ' spectrum');
    const y = (v) => (height - 14) - ((v - bottom) / (top - bottom)) * (height - 20);
    values.forEach((v, i) => {
      if (v === null) return;
      const rect = document.createElementNS(ns, 'rect');
      rect.setAttribute('x', pad + i * step + step * 0.12);
      rect.setAttribute('width', Math.max(1, step * 0.76));
      rect.setAttribute('y', y(v));
      rect.setAttribute('height', Math.max(0, (height - 14) - y(v)));
      const title = document.createElementNS(ns, 'title');
      title.textContent = ((item.results[i].name || ('band ' + (i + 1)))) + ': ' + formatNumber(v) + ' dB';
      rect.append(title);
      svg.append(rect);
    });
    for (const mark of [bottom, (bottom + top) / 2, top]) {
      const t = document.createElementNS(ns, 'text');
      t.setAttribute('x', 0); t.setAttribute('y', Math.max(9, y(mark) + 3));
      t.textContent = String(Math.round(mark));
      svg.append(t);
    }
    entry.spectrum.replaceChildren(el('div', { class: 'muted small' }, (item.resultType || 'Spectrum') + ' · ' + (item.resultLabel || '')), svg);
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

  function refreshSerialChoice() {
    const current = serialChoice.value;
    const serials = [...state.instruments.keys()];
    serialChoice.replaceChildren(...serials.map((s) => el('option', { value: s }, s)));
    if (serials.includes(current)) serialChoice.value = current;
    const entry = state.instruments.get(serialChoice.value);
    const names = entry ? entry.results.map((r) => r.name) : [];
    if (!names.length) names.push(MAIN_LEVEL);
    const value = valueChoice.value || MAIN_LEVEL;
    valueChoice.replaceChildren(...names.map((n) => el('option', { value: n }, n)));
    valueChoice.value = names.includes(value) ? value : names[0];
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
        historyPlot = new uPlot({
          ...plotSize(),
          series: [{}, { label: value + ' (' + (series.unit || '') + ')', stroke: '#1f6feb', width: 1.5, fill: 'rgba(31,111,235,.08)', spanGaps: false }],
          axes: [{}, { label: series.unit || '' }],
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
  serialChoice.addEventListener('change', () => { refreshSerialChoice(); loadHistory(); });
  valueChoice.addEventListener('change', loadHistory);
  window.addEventListener('resize', () => { if (historyPlot) historyPlot.setSize(plotSize()); });

  showTab();
  connect();
  setTimeout(loadHistory, 1500);
  setInterval(loadHistory, 5000);
})();
