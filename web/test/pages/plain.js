// Counts what the window tells the page about its view.
const seen = { visibilitychange: 0, blur: 0, focus: 0 };
document.addEventListener('visibilitychange', () => (seen.visibilitychange += 1));
window.addEventListener('blur', () => (seen.blur += 1));
window.addEventListener('focus', () => (seen.focus += 1));
Object.defineProperty(window, 'seen', { value: seen, enumerable: false });
document.getElementById('out').textContent = 'ready';
