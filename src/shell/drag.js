// Drag regions: a left-button press on an element marked data-voxlane-drag-region moves the window
// (a double press toggles maximisation). Clickable elements inside a region keep their clicks.
//   data-voxlane-drag-region or ="true"  only presses on the element itself count
//   data-voxlane-drag-region="deep"      presses anywhere inside count
//   data-voxlane-drag-region="false"     presses inside never drag
(() => {
  'use strict';
  const ATTR = 'data-voxlane-drag-region';
  const CLICKABLE_TAGS = new Set(['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY']);
  const CLICKABLE_ROLES = new Set(['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option']);

  const clickable = (el) => {
    if (CLICKABLE_TAGS.has(el.tagName) || el.isContentEditable) return true;
    const tabindex = el.getAttribute('tabindex');
    if (tabindex !== null && tabindex.trim() !== '-1') return true;
    const role = el.getAttribute('role');
    return role !== null && CLICKABLE_ROLES.has(role.trim().toLowerCase());
  };

  // True when a press on `target` should move the window.
  const pressDrags = (target) => {
    for (let el = target; el && el.nodeType === Node.ELEMENT_NODE; el = el.parentElement) {
      const mark = el.getAttribute(ATTR);
      if (mark === null) {
        if (clickable(el)) return false;
        continue;
      }
      if (mark === 'false') return false;
      if (mark === 'deep') return true;
      if (mark === '' || mark === 'true') return el === target;
      return false;
    }
    return false;
  };

  window.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || (e.detail !== 1 && e.detail !== 2)) return;
    if (!(e.target instanceof Element) || !pressDrags(e.target)) return;
    e.preventDefault();
    e.stopImmediatePropagation();
    const bridge = window.__VOXLANE__;
    if (!bridge) return;
    const op = e.detail === 2 ? bridge.window.toggleMaximize() : bridge.window.startDragging();
    op.catch(() => {});
  }, true);
})();
