// What the page benchmarks share: the program started on a one-page site whose script runs the
// operations this process sends it, one at a time, and reports what each gave.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, makeHome, makeSite, reportServer, reportScript } from '../tests/e2e/harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const BIN = path.resolve(process.env.TAMSIC_BIN ?? path.join(ROOT, 'build/bin/tamsic'));

// Appended to the page's script, which defines `ops` (name -> async function of the command);
// `window.benchReady` may add fields to the ready report.
const RUNNER = `
window.runTest = async (text) => {
  const c = JSON.parse(text);
  let value;
  try {
    value = { ok: await ops[c.op](c) };
  } catch (e) {
    value = { error: String((e && e.message) || e) };
  }
  await report({ kind: 'result', id: c.id, value });
};
report({ kind: 'ready', ...(window.benchReady ?? {}) });
pollCommands('main');
`;

// Exits with a hint when the benchmark was not started the way its header says.
export function requireSetup(name, { netns = false } = {}) {
  if (!process.env.DISPLAY || (netns && !process.env.OBX_PEER_CERTS)) {
    console.error(`${name}: run it through tests/e2e/run.sh${netns ? ' --netns' : ''} --command (see bench/README.md)`);
    process.exit(2);
  }
  if (!fs.existsSync(BIN)) {
    console.error(`${name}: no program at ${BIN}; build it or set TAMSIC_BIN`);
    process.exit(2);
  }
}

// Starts the program on a site of one page running `script`. `prepare(site)` runs before the
// start, `launchWith` is added to the launch options. `run(op)` sends one operation and gives its
// result, or throws the page's error.
export async function startPage({ title, script, files = {}, shellJson, prepare, launchWith = {} }) {
  const server = await reportServer();
  const site = makeSite(null, {
    files: {
      'app/index.html': `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>` +
        '<script src="config.js"></script></head><body><script src="bench.js"></script></body></html>',
      'app/config.js': reportScript(server),
      'app/bench.js': script + RUNNER,
      ...files,
    },
    shellJson,
  });
  prepare?.(site);
  const home = makeHome();
  const shell = launch({ site, home, bin: BIN, ...launchWith });
  let next = 0;
  const run = async (op) => {
    const id = ++next;
    server.command(JSON.stringify({ ...op, id }));
    const r = await server.next((x) => x.kind === 'result' && x.id === id, 600000);
    if (r.value.error) throw new Error(`${op.op} ${op.way ?? op.path ?? op.url ?? ''}: ${r.value.error}`);
    return r.value.ok;
  };
  const stop = async () => {
    await shell.stop();
    server.close();
    for (const dir of [site, home.home]) fs.rmSync(dir, { recursive: true, force: true });
  };
  try {
    const ready = await server.next((x) => x.kind === 'ready', 60000);
    return { shell, site, ready, run, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

export const quantile = (xs, q) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
};
export const median = (xs) => {
  const s = [...xs].sort((x, y) => x - y);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
export const mbps = (n, ms) => n / 1e6 / (ms / 1000);
