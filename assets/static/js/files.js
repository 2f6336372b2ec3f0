// The files page: each instrument's folders and files, downloads to this
// browser (one file, or several as one ZIP) with progress, and the
// gateway's store copies with their state from "downloadFileStatus".
(function () {
  'use strict';
  const { api, websocketUrl, show, el, formatSize } = window.Quillon;
  const serialChoice = document.getElementById('files-serial');
  const list = document.getElementById('files-list');
  const pathText = document.getElementById('files-path');
  const message = document.getElementById('files-message');
  const zipButton = document.getElementById('files-zip');
  const downloads = document.getElementById('downloads');
  const state = { tree: null, path: [], selected: new Set(), stored: new Map(), sizes: new Map(), progress: {}, measuring: false,
    listsAsked: 0, listsAnswered: 0 };
  window.quillonFiles = state;

  function folderAt(path) {
    let node = state.tree;
    for (const name of path) node = node && typeof node === 'object' ? node[name] : null;
    return node;
  }

  // A folder drawn as a shape, so it shows without an emoji font.
  function folderIcon() {
    const ns = 'http://www.w3.org/2000/svg';
    const svg = document.createElementNS(ns, 'svg');
    svg.setAttribute('viewBox', '0 0 20 16');
    svg.setAttribute('class', 'folder-icon');
    svg.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS(ns, 'path');
    path.setAttribute('d', 'M1 3a2 2 0 0 1 2-2h4.5l2 2H17a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H3a2 2 0 0 1-2-2z');
    svg.append(path);
    return svg;
  }

  function fullPath(name) { return '/' + state.path.map((p) => p + '/').join('') + name; }

  function renderFolder() {
    const node = folderAt(state.path);
    pathText.textContent = '/' + state.path.join('/');
    if (!node) { list.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'Nothing to show.'))); return; }
    const rows = [];
    for (const [name, child] of Object.entries(node)) {
      if (name === '.') continue;
      rows.push(el('tr', {},
        el('td', {}, folderIcon()),
        el('td', {}, el('a', { href: '#', onclick: (e) => { e.preventDefault(); state.path.push(name); renderFolder(); } }, name)),
        el('td', { class: 'num' }, ''), el('td', { class: 'hide-small' }, ''), el('td', {}, '')));
    }
    for (const file of Array.isArray(node['.']) ? node['.'] : []) {
      const path = fullPath(file.name);
      if (typeof file.size === 'number') state.sizes.set(path, file.size);
      const box = el('input', { type: 'checkbox', 'aria-label': 'Select ' + file.name });
      box.checked = state.selected.has(path);
      box.addEventListener('change', () => {
        if (box.checked) state.selected.add(path); else state.selected.delete(path);
        zipButton.disabled = state.selected.size === 0;
      });
      const stored = state.stored.get(storeKey(serialChoice.value, path));
      rows.push(el('tr', {},
        el('td', {}, box),
        el('td', {}, file.name, stored ? el('span', { class: 'badge ' + (stored === 'downloaded' ? 'ok' : 'warn'), style: 'margin-left:.4rem' }, 'store: ' + stored) : ''),
        el('td', { class: 'num' }, formatSize(file.size)),
        el('td', { class: 'hide-small' }, file.dateCreated || ''),
        el('td', {}, el('button', { type: 'button', class: 'secondary', onclick: () => downloadOne(path) }, 'Download'))));
    }
    if (state.measuring && !state.path.length) {
      // The files being recorded have their own download, which follows
      // them while they grow.
      for (const kind of ['RZL', 'WAV']) {
        rows.push(el('tr', { class: 'recording' }, el('td', {}, ''),
          el('td', {}, 'Being recorded (' + kind + ')'), el('td', { class: 'num' }, ''), el('td', { class: 'hide-small' }, ''),
          el('td', {}, el('button', { type: 'button', class: 'secondary', 'data-recorded': kind,
            onclick: () => download('downloadCurrentFile', { device: serialChoice.value, mode: 'current', value: kind }, 'recorded.' + kind) }, 'Download'))));
      }
    }
    list.replaceChildren(...(rows.length ? rows : [el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'This folder is empty.'))]));
  }

  // Store copies are known by instrument and path: two instruments may hold the same path.
  function storeKey(serial, path) { return String(serial) + '\n' + path; }

  // The instrument list follows instruments coming and going: the gateway
  // pushes nothing when one dials in or leaves, so the page asks again every
  // few seconds, and at once when a store push names one it does not list.
  const DEVICE_CHECK_MS = 5000;
  let devicesAsked = null;
  function loadDevices() {
    if (!devicesAsked) devicesAsked = askDevices().finally(() => { devicesAsked = null; });
    return devicesAsked;
  }

  async function askDevices() {
    let reply;
    try {
      reply = await api('getStatus');
    } catch (e) {
      state.devicesFailed = true;
      show(message, 'The instruments could not be listed: ' + e.message);
      return;
    }
    if (state.devicesFailed) { state.devicesFailed = false; show(message, ''); }
    const entries = reply.Response || [];
    state.status = new Map(entries.map((d) => [String(d.serial), d]));
    const serials = entries.map((d) => String(d.serial));
    const listed = [...serialChoice.options].map((o) => o.value);
    const first = !state.devicesListed;
    state.devicesListed = true;
    if (!first && serials.join('\n') === listed.join('\n')) return;  // none came or went
    const chosen = serialChoice.value;
    serialChoice.replaceChildren(...serials.map((s) => el('option', { value: s }, s)));
    if (!serials.length) {
      state.tree = null;
      list.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'No instrument connected.')));
      return;
    }
    // The chosen instrument stays chosen, in the folder it shows; only when
    // it has left (or none was chosen) does the first one's list come.
    if (serials.includes(chosen)) serialChoice.value = chosen;
    else loadFiles();
  }

  // Only the list asked for last is shown: one that comes late, for an
  // instrument no longer chosen, is dropped.
  async function loadFiles() {
    show(message, '');
    const serial = serialChoice.value;
    if (!serial) return;
    const asked = ++state.listsAsked;
    const status = state.status && state.status.get(serial);
    state.measuring = !!status && status.measurementStatus === 'start';
    list.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'Reading the instrument’s folders…')));
    try {
      const reply = await api('getFileList', { devices: [serial], mode: 'tree' });
      if (asked !== state.listsAsked) return;
      const entry = (reply.Response || []).find((d) => String(d.serial) === serial);
      state.tree = entry ? entry.files : null;
      state.path = [];
      renderFolder();
    } catch (e) {
      if (asked !== state.listsAsked) return;
      show(message, 'The file list could not be read: ' + e.message);
      list.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'No file list.')));
    } finally {
      state.listsAnswered += 1;
    }
    loadStore();
  }

  // The store's copies, of every instrument; a stopped one also gets its
  // row with its state and reason, as its push would have left it.
  async function loadStore() {
    try {
      const reply = await api('getFileListFromQuillon', { devices: [serialChoice.value] });
      for (const entry of reply.Response || []) {
        for (const file of entry.files || []) {
          if (!file.path) continue;
          state.stored.set(storeKey(entry.serial, file.path), file.status || 'stored');
          if (isStopped(file.status)) showStoreCopy(String(entry.serial), file, false);
        }
      }
      if (state.tree) renderFolder();
    } catch (e) { /* the store list is optional on this page */ }
  }

  // With `cancel`, the bar has a Cancel button beside it.
  function progressRow(label, cancel) {
    const bar = el('progress', { max: 100, value: 0 });
    const stateCell = el('td', {}, 'starting');
    const cancelButton = cancel ? el('button', { type: 'button', class: 'secondary cancel', onclick: cancel }, 'Cancel') : null;
    const progressCell = el('td', {}, cancelButton ? el('div', { class: 'transfer' }, bar, cancelButton) : bar);
    const row = el('tr', {}, el('td', {}, label), progressCell, stateCell);
    downloads.prepend(row);
    return { bar, stateCell, row, cancelButton };
  }

  // A download through the web front, read piece by piece as the front
  // passes it on: the bar follows the reply's length, or the size the
  // file list gave; each shown percentage is kept in state.progress.
  // Cancel aborts the request, which closes its connection: the gateway
  // then stops reading the instrument for it.
  async function download(request, params, label, expectedSize) {
    const abort = new AbortController();
    const ui = progressRow(label, () => abort.abort());
    const seen = state.progress[label] = [];
    let got = 0;
    try {
      const response = await fetch('/', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ Request: request, Params: params }),
        signal: abort.signal,
      });
      const type = response.headers.get('Content-Type') || '';
      if (!response.ok || type.includes('json')) {
        const text = await response.text();
        let reply = null;
        try { reply = JSON.parse(text); } catch (e) { reply = null; }
        throw new Error(window.Quillon.describeError(reply, response.status, text));
      }
      const total = Number(response.headers.get('Content-Length')) || expectedSize || 0;
      const reader = response.body.getReader();
      const parts = [];
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        got += value.length;
        if (total) {
          const percent = Math.min(99, Math.floor((got / total) * 100));
          if (percent !== ui.bar.value) { ui.bar.value = percent; seen.push(percent); }
          ui.stateCell.textContent = formatSize(got) + ' of ' + formatSize(total);
        } else {
          ui.bar.removeAttribute('value');  // no length known: a moving bar
          ui.stateCell.textContent = formatSize(got);
        }
      }
      if (Number(response.headers.get('Content-Length')) && got !== Number(response.headers.get('Content-Length'))) {
        throw new Error('The transfer broke off after ' + formatSize(got) + '.');
      }
      ui.bar.value = 100;
      seen.push(100);
      const disposition = response.headers.get('Content-Disposition') || '';
      const match = /filename="?([^";]+)"?/.exec(disposition);
      const a = el('a', { href: URL.createObjectURL(new Blob(parts)), download: match ? match[1] : label });
      document.body.append(a);
      a.click();
      a.remove();
      ui.stateCell.textContent = 'done, ' + formatSize(got);
    } catch (e) {
      if (abort.signal.aborted) {
        ui.stateCell.textContent = 'cancelled after ' + formatSize(got);
      } else {
        ui.stateCell.textContent = e.message === 'network error' || e instanceof TypeError
          ? 'The transfer broke off.' : e.message;
        ui.stateCell.className = 'message error';
      }
    } finally {
      ui.cancelButton.remove();
    }
  }

  // One file: the single-file download (from the store copy when there is one).
  function downloadOne(path) {
    download('downloadCurrentFile', { device: serialChoice.value, mode: 'byPath', value: path }, path.split('/').pop(),
      state.sizes.get(path));
  }

  zipButton.addEventListener('click', () => {
    const files = [...state.selected];
    const estimate = files.reduce((sum, f) => sum + (state.sizes.get(f) || 0), 0);
    download('downloadFiles', { device: serialChoice.value, files }, serialChoice.value + '.zip', estimate || undefined);
  });
  document.getElementById('files-up').addEventListener('click', () => { state.path.pop(); renderFolder(); });
  document.getElementById('files-refresh').addEventListener('click', loadFiles);
  serialChoice.addEventListener('change', loadFiles);

  // A copy that stopped: failed, skipped, or cut by its instrument leaving.
  function isStopped(status) { return status === 'failed' || status === 'skipped' || status === 'disconnected'; }

  // The row of a store copy, from its push or its entry in the store list
  // (the same members). A listed copy whose row is there already keeps it:
  // its pushes are newer than the list.
  function showStoreCopy(serial, r, pushed) {
    let row = [...downloads.children].find((tr) => tr.dataset.path === r.path && tr.dataset.serial === serial);
    if (row && !pushed) return;
    if (!row) {
      const ui = progressRow('store: ' + r.path);
      row = ui.row;
      row.dataset.path = r.path;
      row.dataset.serial = serial;
    }
    const bar = row.querySelector('progress');
    // A push that tells how far the copy got moves its bar; a failed or
    // skipped one leaves the bar where the copy stopped.
    const got = r.status === 'downloaded' ? r.size : r.downloadedSize;
    if (bar && r.size && typeof got === 'number') bar.value = Math.round((got / r.size) * 100);
    // A stopped copy says why, beside its state.
    const stopped = isStopped(r.status);
    row.lastChild.textContent = stopped && r.reason ? r.status + ': ' + r.reason : r.status;
    row.lastChild.className = stopped ? 'message error' : '';
  }

  // Store copies as they progress.
  function listen() {
    const url = websocketUrl();
    if (!url) return;
    const socket = new WebSocket(url);
    socket.addEventListener('open', () => socket.send(JSON.stringify({ Request: 'subscribeChannel', Params: { channel: 'UI' } })));
    socket.addEventListener('message', (event) => {
      let push;
      try { push = JSON.parse(event.data); } catch (e) { return; }
      if (!push || push.Request !== 'downloadFileStatus' || !push.Response) return;
      const r = push.Response;
      const serial = String(r.serial);
      // A copy of an instrument the list lacks: it has dialled in meanwhile.
      if (![...serialChoice.options].some((o) => o.value === serial)) loadDevices();
      state.stored.set(storeKey(serial, r.path), r.status);
      showStoreCopy(serial, r, true);
      renderFolder();
    });
    socket.addEventListener('close', () => setTimeout(listen, 3000));
  }

  loadDevices();
  loadStore();
  setInterval(() => { if (!document.hidden) loadDevices(); }, DEVICE_CHECK_MS);
  listen();
})();
