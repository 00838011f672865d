// Benchmark of what one large page argument costs the program's main thread, the thread every
// window waits on. The page sends readFile (asynchronous: its arguments are read on its task) a
// path of 64 MiB, and stat (synchronous: it runs on the main thread, arguments and all) the same
// path; the baseline is the same call with a path of a few bytes, in the same run. The main
// thread's own CPU time comes from /proc/<pid>/task/<pid>/schedstat around each call.
//
// Needs a display and a session bus: run it as
//   TAMSIC_BIN=build/bin/tamsic tests/e2e/run.sh --command node bench/argument_bench.mjs
import fs from 'node:fs';
import { median, requireSetup, startPage } from './page_bench.mjs';

const MiB = 1024 * 1024;
const RUNS = Number(process.env.RUNS ?? 5);

const PAGE = `
const api = window.ombrixDesktop;
const paths = new Map();
const pathOf = (n) => {
  if (!paths.has(n)) paths.set(n, '/' + 'a'.repeat(n - 1));
  return paths.get(n);
};
const ops = {
  // Built once, before any measured call, so the page's own work stays out of the figures.
  async make(c) { return pathOf(c.n).length; },
  async read(c) { try { await api.readFile(pathOf(c.n)); return 'read'; } catch (e) { return e.code; } },
  async stat(c) { try { await api.stat(pathOf(c.n)); return 'stat'; } catch (e) { return e.code; } },
};
`;

requireSetup('argument_bench');
const { shell, run, stop } = await startPage({ title: 'argument bench', script: PAGE, shellJson: { name: 'Argument bench' } });
const mainCpuMs = () => Number(fs.readFileSync(`/proc/${shell.pid}/task/${shell.pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;

try {
  const sizes = [16, 64 * MiB];
  for (const n of sizes) await run({ op: 'make', n });
  const rows = [];
  for (const op of ['read', 'stat']) {
    for (const n of sizes) {
      const ms = [];
      for (let i = 0; i < RUNS; i += 1) {
        const before = mainCpuMs();
        const got = await run({ op, n });
        ms.push(mainCpuMs() - before);
        if (got !== 'not_allowed') throw new Error(`${op} of ${n} bytes answered ${got}`);
      }
      rows.push({ op, n, ms: median(ms) });
    }
  }
  console.log(`main-thread CPU time per call, median of ${RUNS} (the path is refused as not granted)`);
  for (const op of ['read', 'stat']) {
    const [small, big] = rows.filter((r) => r.op === op);
    const what = op === 'read' ? 'readFile (async)' : 'stat (sync)   ';
    console.log(`  ${what}  16 B path ${small.ms.toFixed(2).padStart(8)} ms   64 MiB path ${big.ms.toFixed(2).padStart(9)} ms   ratio ${(big.ms / small.ms).toFixed(1)}x`);
  }
  const read = rows.find((r) => r.op === 'read' && r.n === 64 * MiB).ms;
  console.log(`  goal (a 64 MiB argument to an async command costs the main thread under 50 ms): ${read < 50 ? 'met' : 'NOT met'} (${read.toFixed(1)} ms)`);
} finally {
  await stop();
}
