// A stand-in for the interface until the real one is packed: shows which window this is and
// reports the first paint of the main window.
const shell = window.__QUILL_INTERNALS__;
const label = shell ? shell.label : 'none';

const root = document.getElementById('root');
const card = document.createElement('main');
card.className = 'card';
const title = document.createElement('h1');
title.textContent = 'Quill';
const status = document.createElement('p');
status.id = 'status';
status.textContent = 'The interface is on its way.';
const where = document.createElement('p');
where.id = 'label';
where.textContent = `Window: ${label}`;
const bar = document.createElement('div');
bar.className = 'bar';
card.append(title, status, where, bar);
root.append(card);

if (shell && label === 'main') {
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      shell
        .invoke('log_startup', { step: 'first paint', ms: Math.round(performance.now()) })
        .catch(() => {});
    }),
  );
}
