// The sign-in form: the token comes back as an HttpOnly cookie only.
(function () {
  'use strict';
  const { api, show } = window.Quillon;
  const form = document.getElementById('login-form');
  const message = document.getElementById('login-message');
  const button = document.getElementById('login-button');
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    show(message, '');
    button.disabled = true;
    try {
      await api('login', { password: document.getElementById('password').value });
      location.href = location.pathname === '/files' ? '/files' : '/';
    } catch (e) {
      show(message, e.message);
      button.disabled = false;
    }
  });
})();
