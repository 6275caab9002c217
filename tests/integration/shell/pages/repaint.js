// A translucent box repainted at every frame, then a translucent box that shrinks; reports when the
// last frame is drawn. A transparent window must show each frame as drawn, not laid over the last.
(() => {
  const b = window.__VOXLANE__;
  const veil = document.getElementById('veil');
  let frames = 0;
  const step = () => {
    // One level of alpha apart: every frame repaints the box without changing its look.
    veil.style.background = frames % 2 ? 'rgba(255, 255, 255, 0.2)' : 'rgba(255, 255, 255, 0.204)';
    if (++frames < 60) return requestAnimationFrame(step);
    document.getElementById('shrink').style.width = '100px';
    requestAnimationFrame(() => requestAnimationFrame(() => b.invoke('report', { kind: 'repainted', label: b.window.label })));
  };
  requestAnimationFrame(step);
})();
