// A refusal the page expects and a WebSocket nobody listens for: Chromium
// writes its own lines for both.
const out = document.getElementById('out');
const answer = await fetch('./conflict', { method: 'POST', body: '{}' });
const socket = new WebSocket(`ws://127.0.0.1:${new URLSearchParams(location.search).get('port')}/`);
await new Promise((resolve) => socket.addEventListener('close', resolve));
out.textContent = `done ${answer.status}`;
