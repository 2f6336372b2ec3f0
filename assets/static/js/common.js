// Shared by every page: the page's values, API calls through the web front,
// errors in words, the WebSocket address and small helpers.
(function () {
  'use strict';
  const page = (() => {
    try { return JSON.parse(document.body.dataset.page || '{}'); } catch (e) { return {}; }
  })();

  // The API's own error text, or what went wrong on the way, as a sentence.
  function describeError(reply, status, text) {
    if (reply && typeof reply === 'object') {
      if (reply.StatusMessage) return String(reply.StatusMessage);
      if (reply.Status && reply.Status !== 'ok') return 'The gateway answered with status "' + reply.Status + '".';
    }
    if (status === 500) return 'The gateway could not be reached. Is it still running?';
    const plain = typeof text === 'string' ? text.trim() : '';
    if (status && plain && plain.length <= 200 && !plain.startsWith('<')) return plain + ' (HTTP status ' + status + ').';
    if (status) return 'The gateway answered with HTTP status ' + status + '.';
    return 'No connection to the gateway.';
  }

  class ApiError extends Error {
    constructor(message, reply) { super(message); this.reply = reply; }
  }

  // One request through the web front, which adds the sign-in token.
  async function api(request, params, extra) {
    const body = Object.assign({ Request: request }, extra || {});
    if (params !== undefined) body.Params = params;
    let response;
    try {
      response = await fetch('/', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        credentials: 'same-origin',
        body: JSON.stringify(body),
      });
    } catch (e) {
      throw new ApiError(describeError(null, 0), null);
    }
    const text = await response.text();
    let reply = null;
    try { reply = JSON.parse(text); } catch (e) { reply = null; }
    if (!response.ok || !reply) throw new ApiError(describeError(reply, response.status, text), reply);
    if (reply.Status !== 'ok') throw new ApiError(describeError(reply, response.status), reply);
    return reply;
  }

  function websocketUrl() {
    if (!page.websocketPort) return null;
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    return scheme + location.hostname + ':' + page.websocketPort + '/';
  }

  // One request over a WebSocket connection of its own, for the actions
  // that exist only there; resolves with the reply named like the request.
  function wsRequest(body, timeoutMs) {
    return new Promise((resolve, reject) => {
      const url = websocketUrl();
      if (!url) { reject(new ApiError('The WebSocket server is off, so this list is not available.', null)); return; }
      const socket = new WebSocket(url);
      const timer = setTimeout(() => { socket.close(); reject(new ApiError('The gateway did not answer in time.', null)); }, timeoutMs || 10000);
      socket.addEventListener('open', () => socket.send(JSON.stringify(body)));
      socket.addEventListener('message', (event) => {
        let reply;
        try { reply = JSON.parse(event.data); } catch (e) { return; }
        if (!reply || reply.Request !== body.Request) return;
        clearTimeout(timer);
        socket.close();
        if (reply.Status === 'ok') resolve(reply); else reject(new ApiError(describeError(reply), reply));
      });
      socket.addEventListener('error', () => { clearTimeout(timer); reject(new ApiError('No WebSocket connection to the gateway.', null)); });
    });
  }

  function show(element, text, kind) {
    if (!element) return;
    element.textContent = text || '';
    element.className = 'message' + (text ? ' ' + (kind || 'error') : '');
  }

  function el(tag, attrs, ...children) {
    const node = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') node.className = v;
      else if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
      else if (v !== undefined && v !== null) node.setAttribute(k, v);
    }
    for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(c == null ? '' : String(c)));
    return node;
  }

  // One number display for every page: `digits` significant digits (3),
  // never fewer than the whole part needs (58.1, 103, 12346), and the
  // engineering form (exponent a multiple of 3) for very small or large
  // values (1.20e-6). With `unit` the unit follows after a blank.
  function formatNumber(value, unit, digits) {
    if (typeof value !== 'number' || !isFinite(value)) return '–';
    const sig = digits || 3;
    let text;
    const size = Math.abs(value);
    if (value === 0) {
      text = '0';
    } else if (size >= 0.01 && size < 1e5) {
      const whole = Math.floor(Math.log10(size)) + 1;
      text = value.toFixed(Math.min(20, Math.max(0, sig - whole)));
      // 0.009996 rounds up to a longer number: let the rule see it again.
      if (Math.abs(Number(text)) >= Math.pow(10, whole) && whole < sig) text = value.toFixed(Math.max(0, sig - whole - 1));
    } else {
      let exponent = Math.floor(Math.log10(size) / 3) * 3;
      let mantissa = value / Math.pow(10, exponent);
      if (Math.abs(Number(mantissa.toPrecision(sig))) >= 1000) { exponent += 3; mantissa /= 1000; }
      text = mantissa.toPrecision(sig) + 'e' + exponent;
    }
    return unit ? text + ' ' + unit : text;
  }

  // Labels for axis ticks: the fewest significant digits (from 3) that keep
  // neighbouring ticks apart, without trailing zeros ("25", not "25.0").
  function formatTicks(values) {
    const distinct = new Set(values).size;
    const trim = (label) => label.replace(/\.(\d*?)0+(?=e|$)/, (m, kept) => (kept ? '.' + kept : ''));
    for (let digits = 3; digits <= 8; digits += 1) {
      const labels = values.map((v) => trim(formatNumber(v, '', digits)));
      if (new Set(labels).size === distinct) return labels;
    }
    return values.map((v) => formatNumber(v, '', 8));
  }

  // A byte count for every page, in binary units named as such: 3,000 B
  // is "2.93 KiB", 50 × 2^20 B is "50.0 MiB".
  function formatSize(bytes) {
    if (typeof bytes !== 'number' || !isFinite(bytes) || bytes < 0) return '';
    if (bytes < 1024) return bytes + ' B';
    const units = ['KiB', 'MiB', 'GiB', 'TiB'];
    let value = bytes / 1024, unit = 0;
    // 1023.9 KiB shows as "1024 KiB" at three digits: the next unit then.
    while (unit < units.length - 1 && Number(formatNumber(value)) >= 1024) { value /= 1024; unit += 1; }
    return formatNumber(value, units[unit]);
  }

  async function logout() {
    try { await api('logout'); } catch (e) { /* the cookie is cleared either way */ }
    location.href = '/';
  }

  document.addEventListener('DOMContentLoaded', () => {
    const button = document.getElementById('logout-button');
    if (button) {
      if (page.session_authenticated === false && page.client_type === 'local') button.hidden = true;
      button.addEventListener('click', logout);
    }
  });

  window.Quillon = { page, api, wsRequest, ApiError, describeError, websocketUrl, show, el, formatNumber, formatTicks, formatSize, logout };
})();
