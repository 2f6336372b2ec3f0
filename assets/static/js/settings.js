// The settings tab: configuration sections, WebSocket channels, MQTT
// topics, update, password and Wi-Fi. Every API error is shown in words.
(function () {
  'use strict';
  const { page, api, wsRequest, show, el } = window.Quillon;
  const sectionChoice = document.getElementById('config-section');
  const fields = document.getElementById('config-fields');
  const configMessage = document.getElementById('config-message');
  let config = page.config || {};

  // One input per setting: a switch, a number, a text, or JSON for lists and maps.
  function fieldFor(key, value) {
    let input;
    if (typeof value === 'boolean') {
      input = el('input', { type: 'checkbox', 'data-key': key, 'data-kind': 'bool', class: 'switch' });
      input.checked = value;
      return el('label', { class: 'check' }, input, key);
    } else if (typeof value === 'number') {
      input = el('input', { type: 'number', step: 'any', 'data-key': key, 'data-kind': 'number', value: String(value) });
    } else if (typeof value === 'string') {
      input = el('input', { type: 'text', 'data-key': key, 'data-kind': 'text', value });
    } else {
      input = el('textarea', { 'data-key': key, 'data-kind': 'json' });
      input.value = JSON.stringify(value, null, 2);
    }
    return el('label', {}, key, input);
  }

  function renderSections() {
    const names = Object.keys(config).filter((k) => config[k] && typeof config[k] === 'object' && !Array.isArray(config[k]));
    const current = sectionChoice.value;
    sectionChoice.replaceChildren(...names.map((n) => el('option', { value: n }, n)));
    if (names.includes(current)) sectionChoice.value = current;
    renderFields();
  }

  function renderFields() {
    const section = config[sectionChoice.value] || {};
    fields.replaceChildren(el('div', { class: 'grid', style: 'grid-template-columns:repeat(auto-fill,minmax(220px,1fr))' },
      ...Object.entries(section).map(([k, v]) => fieldFor(k, v))));
  }

  function collect() {
    const section = config[sectionChoice.value] || {};
    const changed = {};
    for (const input of fields.querySelectorAll('[data-key]')) {
      const key = input.dataset.key;
      let value;
      if (input.dataset.kind === 'bool') value = input.checked;
      else if (input.dataset.kind === 'number') {
        value = Number(input.value);
        if (input.value.trim() === '' || !isFinite(value)) throw new Error('"' + key + '" must be a number.');
      } else if (input.dataset.kind === 'text') value = input.value;
      else {
        try { value = JSON.parse(input.value); } catch (e) { throw new Error('"' + key + '" is not valid JSON: ' + e.message); }
      }
      if (JSON.stringify(value) !== JSON.stringify(section[key])) changed[key] = value;
    }
    return changed;
  }

  async function reloadConfig() {
    try {
      const reply = await api('getConfig');
      if (reply.Response && typeof reply.Response === 'object') config = reply.Response;
      renderSections();
    } catch (e) { show(configMessage, 'The configuration could not be read: ' + e.message); }
  }

  // "setConfig" replaces "ui" whole: the page reads the section as the
  // gateway holds it now, changes what the form changed and sends it all,
  // so keys the form did not show survive. Other sections merge by key.
  async function sectionUpdate(name, changed) {
    if (name !== 'ui') return changed;
    const reply = await api('getConfig');
    const held = reply.Response && typeof reply.Response.ui === 'object' && reply.Response.ui ? reply.Response.ui : {};
    return Object.assign({}, held, changed);
  }

  document.getElementById('config-save').addEventListener('click', async () => {
    show(configMessage, '');
    let changed;
    try { changed = collect(); } catch (e) { show(configMessage, e.message); return; }
    if (!Object.keys(changed).length) { show(configMessage, 'Nothing changed.', 'ok'); return; }
    const name = sectionChoice.value;
    try {
      await api('setConfig', { [name]: await sectionUpdate(name, changed) });
      show(configMessage, 'Saved.', 'ok');
      reloadConfig();
    } catch (e) { show(configMessage, 'Not saved: ' + e.message); }
  });
  document.getElementById('config-reload').addEventListener('click', reloadConfig);
  sectionChoice.addEventListener('change', renderFields);

  // Channels and topics: a table each, with delete. Channel actions exist
  // only over the WebSocket connection.
  async function loadList(request, key, body, messageBox, deleteRequest, send) {
    const box = document.getElementById(messageBox);
    const tbody = document.getElementById(body);
    try {
      const reply = await send({ Request: request });
      const items = Array.isArray(reply.Response) ? reply.Response : [];
      tbody.replaceChildren(...(items.length ? items.map((item) => {
        const name = item[key] || item.channel || item.topic || '';
        const requests = (item.Requests || item.requests || []).map((r) => r.Request || r).join(', ');
        return el('tr', {}, el('td', {}, name), el('td', { class: 'small' }, requests),
          el('td', {}, el('button', { type: 'button', class: 'secondary', onclick: async () => {
            try {
              await send({ Request: deleteRequest, Params: { [key.toLowerCase()]: name } });
              loadList(request, key, body, messageBox, deleteRequest, send);
            } catch (e) { show(box, 'Not deleted: ' + e.message); }
          } }, 'Delete')));
      }) : [el('tr', {}, el('td', { colspan: 3, class: 'muted' }, 'None saved.'))]));
      show(box, '');
    } catch (e) {
      tbody.replaceChildren();
      show(box, 'The list could not be read: ' + e.message);
    }
  }
  const overHttp = (body) => api(body.Request, body.Params);

  // The update state only as the API reports it: without an update server
  // the check's "warnings" say why nothing can be offered.
  const updateStatus = document.getElementById('update-status');
  const updateBox = document.getElementById('update-message');
  const downloadButton = document.getElementById('update-download');
  const installButton = document.getElementById('update-install');

  function showUpdate(state, text) {
    updateStatus.textContent = text;
    updateStatus.dataset.state = state;
    downloadButton.disabled = state !== 'available';
    installButton.disabled = state !== 'ready';
  }

  async function loadUpdate() {
    try {
      const reply = await api('checkUpdate');
      const r = reply.Response || {};
      if (reply.warnings) showUpdate('not-configured', 'Not configured: ' + reply.warnings);
      else if (r.available && r.downloaded) showUpdate('ready', 'Ready to install: version ' + r.version);
      else if (r.available) showUpdate('available', 'Update available: version ' + r.version + (r.date ? ' of ' + r.date : '') + (r.critical ? ' (critical)' : ''));
      else if (r.available === false) showUpdate('current', 'Up to date');
      else showUpdate('unknown', 'Unknown');
    } catch (e) { showUpdate('unknown', 'Unknown: ' + e.message); }
  }
  downloadButton.addEventListener('click', async () => {
    show(updateBox, '');
    try {
      const reply = await api('downloadUpdate');
      const status = (reply.Response || {}).status;
      if (status === 'downloaded') showUpdate('ready', 'Ready to install');
      else if (status === 'downloading') showUpdate('downloading', 'Downloading…');
      else show(updateBox, 'The download ' + (status === 'failed' ? 'failed.' : 'state is "' + status + '".'));
    } catch (e) { show(updateBox, 'The update could not be downloaded: ' + e.message); }
  });
  installButton.addEventListener('click', async () => {
    try { await api('installUpdate'); show(updateBox, 'The update is being installed; the gateway restarts.', 'ok'); }
    catch (e) { show(updateBox, 'The update could not be installed: ' + e.message); }
  });

  document.getElementById('password-form').addEventListener('submit', async (event) => {
    event.preventDefault();
    const box = document.getElementById('password-message');
    show(box, '');
    try {
      await api('setNewPassword', {
        oldPassword: document.getElementById('old-password').value,
        newPassword: document.getElementById('new-password').value,
        newPassword2: document.getElementById('new-password2').value,
      });
      event.target.reset();
      show(box, 'Password changed. Other sign-ins have ended.', 'ok');
    } catch (e) { show(box, e.message); }
  });

  async function loadWifi() {
    const body = document.getElementById('wifi-body');
    if (page.nowifi) { body.textContent = 'Wi-Fi settings are not part of this build.'; return; }
    try {
      const reply = await api('getWifi');
      const r = reply.Response || {};
      body.replaceChildren(el('dl', { class: 'kv' }, ...Object.entries(r).flatMap(([k, v]) => [el('dt', {}, k), el('dd', {}, typeof v === 'object' ? JSON.stringify(v) : String(v))])));
    } catch (e) { show(document.getElementById('wifi-message'), 'The Wi-Fi settings could not be read: ' + e.message); }
  }

  let loaded = false;
  function onTab() {
    if (location.hash !== '#settings' || loaded) return;
    loaded = true;
    renderSections();
    reloadConfig();
    loadList('getChannelList', 'Channel', 'channels', 'channels-message', 'deleteChannel', wsRequest);
    loadList('getMqttTopicList', 'Topic', 'topics', 'topics-message', 'deleteMqttTopic', overHttp);
    loadUpdate();
    loadWifi();
  }
  window.addEventListener('hashchange', onTab);
  onTab();
})();
