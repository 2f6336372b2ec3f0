// Sends one hand-written request through the web front and shows the reply.
(function () {
  'use strict';
  const { show } = window.Quillon;
  const form = document.getElementById('api-form');
  const out = document.getElementById('api-reply');
  const message = document.getElementById('api-message');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    show(message, '');
    let body;
    try { body = JSON.parse(document.getElementById('api-request').value); } catch (e) {
      show(message, 'The request is not valid JSON: ' + e.message);
      return;
    }
    try {
      const r = await fetch('/', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const text = await r.text();
      try { out.textContent = JSON.stringify(JSON.parse(text), null, 2); } catch (e) { out.textContent = text; }
    } catch (e) {
      show(message, 'No connection to the gateway.');
    }
  });
})();
