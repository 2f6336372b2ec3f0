// The files page: each instrument's folders and files, downloads to this
// browser (one file, or several as one ZIP) with progress, and the
// gateway's store copies with their state from "downloadFileStatus".
(function () {
  'use strict';
  const { api, websocketUrl, show, el } = window.Quillon;
  const serialChoice = document.getElementById('files-serial');
  const list = document.getElementById('files-list');
  const pathText = document.getElementById('files-path');
  const message = document.getElementById('files-message');
  const zipButton = document.getElementById('files-zip');
  const downloads = document.getElementById('downloads');
  const state = { tree: null, path: [], selected: new Set(), stored: new Map() };
  window.quillonFiles = state;

  function formatSize(bytes) {
    if (typeof bytes !== 'number') return '';
    if (bytes < 1024) return bytes + ' B';
    if (bytes < 1048576) return (bytes / 1024).toFixed(1) + ' kB';
    return (bytes / 1048576).toFixed(1) + ' MB';
  }

  function folderAt(path) {
    let node = state.tree;
    for (const name of path) node = node && typeof node === 'object' ? node[name] : null;
    return node;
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
        el('td', {}, '📁'),
        el('td', {}, el('a', { href: '#', onclick: (e) => { e.preventDefault(); state.path.push(name); renderFolder(); } }, name)),
        el('td', { class: 'num hide-small' }, ''), el('td', { class: 'hide-small' }, ''), el('td', {}, '')));
    }
    for (const file of Array.isArray(node['.']) ? node['.'] : []) {
      const path = fullPath(file.name);
      const box = el('input', { type: 'checkbox', 'aria-label': 'Select ' + file.name });
      box.checked = state.selected.has(path);
      box.addEventListener('change', () => {
        if (box.checked) state.selected.add(path); else state.selected.delete(path);
        zipButton.disabled = state.selected.size === 0;
      });
      const stored = state.stored.get(path);
      rows.push(el('tr', {},
        el('td', {}, box),
        el('td', {}, file.name, stored ? el('span', { class: 'badge ' + (stored === 'downloaded' ? 'ok' : 'warn'), style: 'margin-left:.4rem' }, 'store: ' + stored) : ''),
        el('td', { class: 'num hide-small' }, formatSize(file.size)),
        el('td', { class: 'hide-small' }, file.dateCreated || ''),
        el('td', {}, el('button', { type: 'button', class: 'secondary', onclick: () => downloadOne(path) }, 'Download'))));
    }
    list.replaceChildren(...(rows.length ? rows : [el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'This folder is empty.'))]));
  }

  async function loadDevices() {
    try {
      const reply = await api('getStatus');
      const serials = (reply.Response || []).map((d) => String(d.serial));
      serialChoice.replaceChildren(...serials.map((s) => el('option', { value: s }, s)));
      if (!serials.length) list.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'No instrument connected.')));
      else loadFiles();
    } catch (e) { show(message, 'The instruments could not be listed: ' + e.message); }
  }

  async function loadFiles() {
    show(message, '');
    const serial = serialChoice.value;
    if (!serial) return;
    list.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'Reading the instrument’s folders…')));
    try {
      const reply = await api('getFileList', { devices: [serial], mode: 'tree' });
      const entry = (reply.Response || []).find((d) => String(d.serial) === serial);
      state.tree = entry ? entry.files : null;
      state.path = [];
      renderFolder();
    } catch (e) {
      show(message, 'The file list could not be read: ' + e.message);
      list.replaceChildren(el('tr', {}, el('td', { colspan: 5, class: 'muted' }, 'No file list.')));
    }
    loadStore();
  }

  async function loadStore() {
    try {
      const reply = await api('getFileListFromQuillon', { devices: [serialChoice.value] });
      for (const entry of reply.Response || []) {
        for (const file of entry.files || []) if (file.path) state.stored.set(file.path, file.status || 'stored');
      }
      renderFolder();
    } catch (e) { /* the store list is optional on this page */ }
  }

  function progressRow(label) {
    const bar = el('progress', { max: 100, value: 0 });
    const stateCell = el('td', {}, 'starting');
    const row = el('tr', {}, el('td', {}, label), el('td', {}, bar), stateCell);
    downloads.prepend(row);
    return { bar, stateCell, row };
  }

  // A download through the web front, read piece by piece for its progress.
  async function download(request, params, label) {
    const ui = progressRow(label);
    try {
      const response = await fetch('/', {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ Request: request, Params: params }),
      });
      const type = response.headers.get('Content-Type') || '';
      if (!response.ok || type.includes('json')) {
        let reply = null;
        try { reply = await response.json(); } catch (e) { reply = null; }
        throw new Error(window.Quillon.describeError(reply, response.status));
      }
      const total = Number(response.headers.get('Content-Length')) || 0;
      const reader = response.body.getReader();
      const parts = [];
      let got = 0;
      for (;;) {
        const { done, value } = await reader.read();
        if (done) break;
        parts.push(value);
        got += value.length;
        if (total) ui.bar.value = Math.round((got / total) * 100);
        ui.stateCell.textContent = formatSize(got);
      }
      ui.bar.value = 100;
      const disposition = response.headers.get('Content-Disposition') || '';
      const match = /filename="?([^";]+)"?/.exec(disposition);
      const a = el('a', { href: URL.createObjectURL(new Blob(parts)), download: match ? match[1] : label });
      document.body.append(a);
      a.click();
      a.remove();
      ui.stateCell.textContent = 'done, ' + formatSize(got);
    } catch (e) {
      ui.stateCell.textContent = e.message;
      ui.stateCell.className = 'message error';
    }
  }

  function downloadOne(path) {
    download('downloadFiles', { device: serialChoice.value, files: [path] }, path.split('/').pop());
  }

  zipButton.addEventListener('click', () => {
    download('downloadFiles', { device: serialChoice.value, files: [...state.selected] }, serialChoice.value + '.zip');
  });
  document.getElementById('files-up').addEventListener('click', () => { state.path.pop(); renderFolder(); });
  document.getElementById('files-refresh').addEventListener('click', loadFiles);
  serialChoice.addEventListener('change', loadFiles);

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
      state.stored.set(r.path, r.status);
      const label = 'store: ' + r.path;
      let row = [...downloads.children].find((tr) => tr.dataset.path === r.path);
      if (!row) {
        const ui = progressRow(label);
        row = ui.row;
        row.dataset.path = r.path;
      }
      const bar = row.querySelector('progress');
      if (bar && r.size) bar.value = Math.round(((r.downloadedSize || (r.status === 'downloaded' ? r.size : 0)) / r.size) * 100);
      row.lastChild.textContent = r.status;
      renderFolder();
    });
    socket.addEventListener('close', () => setTimeout(listen, 3000));
  }

  loadDevices();
  listen();
})();
