// A node:test reporter for scripts/test: a line as each test or suite starts ("start") and as it
// ends: "pass", "fail" or "skip" for a test (a skipped or todo test did not run), "done" for a
// suite; the test's name after a tab. scripts/test counts the page tests from it, and names the
// tests that a run stopped at its time limit had started and not ended.
export default async function* progress(source) {
  for await (const { type, data } of source) {
    // Each test file is a test of its own to the runner; it is not counted.
    if (data?.name === undefined || data.name === data.file) continue;
    const name = data.name.replace(/[\t\n]/g, ' ');
    if (type === 'test:dequeue') yield `start\t${name}\n`;
    else if (type === 'test:pass' || type === 'test:fail') {
      let outcome = type === 'test:pass' ? 'pass' : 'fail';
      if (data.details?.type === 'suite') outcome = 'done';
      else if (data.skip !== undefined || data.todo !== undefined) outcome = 'skip';
      yield `${outcome}\t${name}\n`;
    }
  }
}
