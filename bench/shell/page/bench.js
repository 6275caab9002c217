// Reports once the page has been painted (two animation frames after the script runs).
requestAnimationFrame(() => requestAnimationFrame(() => window.__VOXLANE__.invoke('painted', {})));
