// node:test with a time limit on every test and hook: one that never settles fails by its own name
// after VOXLANE_PAGE_TEST_SECONDS (default 120) and the file goes on with the next, where the
// shared browser would otherwise hold the run open for ever. A test or hook that gives its own
// `timeout` keeps it. Page tests take test, describe, before and after from here.
import * as nodeTest from 'node:test';

export const limitMs = 1000 * (Number(process.env.VOXLANE_PAGE_TEST_SECONDS) || 120);

// The (name, options, fn) of a call made in any of node:test's forms.
function parts(args) {
  const [a, b, c] = args;
  if (typeof a === 'function') return [undefined, {}, a];
  if (typeof a === 'object' && a !== null) return [undefined, a, b];
  if (typeof b === 'function') return [a, {}, b];
  return [a, b ?? {}, c];
}

function limitedTest(run) {
  const limited = (...args) => {
    const [name, options, fn] = parts(args);
    return run(name, { timeout: limitMs, ...options }, fn);
  };
  limited.skip = (...args) => { const [n, o, f] = parts(args); return limited(n, { ...o, skip: true }, f); };
  limited.todo = (...args) => { const [n, o, f] = parts(args); return limited(n, { ...o, todo: true }, f); };
  limited.only = (...args) => { const [n, o, f] = parts(args); return limited(n, { ...o, only: true }, f); };
  return limited;
}

function limitedHook(hook) {
  return (fn, options = {}) => hook(fn, { timeout: limitMs, ...options });
}

export const test = limitedTest(nodeTest.test);
export const it = test;
// A suite itself has no limit (its tests have theirs): a long suite is not a hung one.
export const { describe } = nodeTest;
export const before = limitedHook(nodeTest.before);
export const after = limitedHook(nodeTest.after);
export const beforeEach = limitedHook(nodeTest.beforeEach);
export const afterEach = limitedHook(nodeTest.afterEach);
