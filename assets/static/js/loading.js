// Waits for the gateway to be ready, then opens the page it meant to show.
(function () {
  'use strict';
  async function poll() {
    try {
      const r = await fetch('/ready', { cache: 'no-store' });
      if (r.ok) { location.reload(); return; }
    } catch (e) { /* not up yet */ }
    setTimeout(poll, 1000);
  }
  setTimeout(poll, 1000);
})();
