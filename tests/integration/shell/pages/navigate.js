// Tries to leave the program's origin; reports when it is still here afterwards.
const b = window.__VOXLANE__;
if (sessionStorage.getItem('tried')) {
  b.invoke('report', { kind: 'reloaded', label: b.window.label });
} else {
  sessionStorage.setItem('tried', '1');
  setTimeout(() => { location.href = 'https://example.com/'; }, 50);
  setTimeout(() => { window.open('https://example.com/other', '_blank'); }, 100);
  setTimeout(() => b.invoke('report', { kind: 'still-here', label: b.window.label, href: location.href }), 800);
}
