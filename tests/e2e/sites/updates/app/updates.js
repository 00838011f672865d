// Runs update commands that the test queues and reports their outcomes. Each command runs on
// its own, so a second check can start while the first one waits for its prompt.
const api = window.ombrixDesktop;

async function outcome(promise) {
  try {
    return { value: await promise };
  } catch (e) {
    return { error: e.message, code: e.code };
  }
}

window.runTest = (text) => {
  const cmd = JSON.parse(text);
  const run = cmd.op === 'check' ? () => api.updates.check() : () => api.updates.status();
  outcome(run()).then((r) => report({ kind: 'result', id: cmd.id, ...r }));
};

report({ kind: 'loaded', marker: window.UPDATE_MARKER ?? null });
pollCommands(window.POLL_TARGET ?? 'main');
