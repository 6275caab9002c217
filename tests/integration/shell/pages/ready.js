// Tells the test that the page runs, and reports the window's moves and clicks on the button.
(async () => {
  const b = window.__VOXLANE__;
  const button = document.getElementById('button');
  if (button) button.addEventListener('click', () => b.invoke('report', { kind: 'click', label: b.window.label }));
  try {
    await b.window.onMoved((e) => b.invoke('report', { kind: 'moved', label: b.window.label, position: e.payload }));
  } catch (e) {
    // Windows without the permission simply do not hear of moves.
  }
  requestAnimationFrame(() => requestAnimationFrame(() => b.invoke('report', { kind: 'ready', label: b.window.label })));
})();
