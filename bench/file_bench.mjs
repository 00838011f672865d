// Benchmark of the file commands in the real program: readFile and writeFile of 1, 64 and 256 MiB
// through the page API, next to the same file read and written with plain POSIX calls (from this
// process, in the same run) and next to the same bytes fetched from and posted to the site's own
// custom scheme by the same page. Prints medians in MB/s and the ratios.
//
// Needs a display and a session bus: run it as
//   TAMSIC_BIN=build/bin/tamsic tests/e2e/run.sh --no-wm --command node bench/file_bench.mjs \
//     [--sizes-mib 1,64,256] [--runs N]
// --sizes-mib keeps only the sizes named, --runs takes at most N samples of each figure.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { tempDir } from '../tests/e2e/harness.mjs';
import { mbps, median, requireSetup, startPage } from './page_bench.mjs';

const MiB = 1024 * 1024;
// batch: calls per sample (the page's clock is coarse for 1 MiB); runs: samples per figure;
// schemeRuns: samples of the scheme's figures, far slower, taken in the first rounds.
const ALL_SIZES = [
  { n: 1 * MiB, batch: 20, runs: 9, schemeRuns: 9 },
  { n: 64 * MiB, batch: 1, runs: 7, schemeRuns: 5 },
  { n: 256 * MiB, batch: 1, runs: 7, schemeRuns: 3 },
];
const option = (name) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? process.argv[i + 1] : undefined;
};
const named = option('sizes-mib')?.split(',').map(Number);
const most = option('runs') === undefined ? Infinity : Number(option('runs'));
if (named?.some((m) => !ALL_SIZES.some(({ n }) => n === m * MiB)) || !(most >= 1)) {
  console.error('file_bench: --sizes-mib takes some of 1,64,256; --runs a whole number from 1');
  process.exit(2);
}
const SIZES = ALL_SIZES.filter(({ n }) => !named || named.includes(n / MiB))
  .map((s) => ({ ...s, runs: Math.min(s.runs, most), schemeRuns: Math.min(s.schemeRuns, most) }));

// The page times each call from the call to its settled promise, in a batch of sequential calls.
const PAGE = `
const api = window.ombrixDesktop;
const kept = new Map();
const check = (got, want) => { if (got !== want) throw new Error('got ' + got + ' bytes of ' + want); };
async function timed(batch, fn) {
  const s = performance.now();
  for (let i = 0; i < batch; i++) await fn();
  return (performance.now() - s) / batch;
}
const ops = {
  // The bytes to write back, read once and kept, so writeFile writes the file's own content.
  async keep(c) {
    const b = await api.readFile(c.path);
    check(b.byteLength, c.size);
    kept.set(c.path, b);
    return b.byteLength;
  },
  async drop(c) { kept.delete(c.path); return true; },
  read: (c) => timed(c.batch, async () => check((await api.readFile(c.path)).byteLength, c.size)),
  write: (c) => timed(c.batch, () => api.writeFile(c.path, kept.get(c.path))),
  get: (c) => timed(c.batch, async () => {
    const r = await fetch(c.url, { cache: 'no-store' });
    check((await r.arrayBuffer()).byteLength, c.size);
  }),
  post: (c) => timed(c.batch, async () => {
    const r = await fetch(c.url, { method: 'POST', body: kept.get(c.path), cache: 'no-store' });
    if (!r.ok) throw new Error('status ' + r.status);
    await r.arrayBuffer();
  }),
};
// The clock's step, so the reader knows how far to trust the 1 MiB figures.
let a = performance.now(), b = a;
while (b === a) b = performance.now();
window.benchReady = { clockStep: b - a };
`;

const msSince = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

// Plain POSIX read into fresh memory, as readFile's answer lands in a fresh ArrayBuffer.
function posixRead(file, n) {
  const t0 = process.hrtime.bigint();
  const fd = fs.openSync(file, 'r');
  const size = fs.fstatSync(fd).size;
  const buf = Buffer.allocUnsafeSlow(size);
  let done = 0;
  while (done < size) done += fs.readSync(fd, buf, done, size - done, done);
  fs.closeSync(fd);
  const ms = msSince(t0);
  if (done !== n) throw new Error(`read ${done} of ${n}`);
  return ms;
}

// The least an atomic replace costs: a new file beside the target, write, fsync, close, rename.
// Written in 1 MiB pieces: on some kernels (6.18 here) one write() of hundreds of MiB into the
// page cache is often several times slower than the same bytes in pieces, and the baseline
// should take the fast way.
function posixWrite(file, bytes) {
  const tmp = path.join(path.dirname(file), `.${path.basename(file)}.posix.tmp`);
  const t0 = process.hrtime.bigint();
  const fd = fs.openSync(tmp, 'wx');
  let done = 0;
  while (done < bytes.length) done += fs.writeSync(fd, bytes, done, Math.min(MiB, bytes.length - done));
  const t1 = process.hrtime.bigint();
  fs.fsyncSync(fd);
  const fsyncMs = msSince(t1);
  fs.closeSync(fd);
  fs.renameSync(tmp, file);
  return { ms: msSince(t0), fsyncMs };
}

function pattern(n) {
  const out = Buffer.allocUnsafe(n);
  let x = 0x9e3779b9;
  for (let i = 0; i < n; i += 4) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out.writeUInt32LE(x >>> 0, i);
  }
  return out;
}

function describeFolder(dir) {
  try {
    return execFileSync('findmnt', ['-n', '-o', 'FSTYPE', '-T', dir], { encoding: 'utf8' }).trim();
  } catch {
    return '?';
  }
}

const cell = (...c) => c.map((x, i) => (i === 0 ? String(x).padEnd(8) : String(x).padStart(10))).join(' ');
const f0 = (x) => x.toFixed(0);
const f1 = (x) => x.toFixed(1);
const times = (x) => `${x.toFixed(2)}x`;
const pct = (x) => `${(100 * x).toFixed(0)}%`;

function printResults(rows, clockStep) {
  const runs = rows.map((r) => `${r.n / MiB} MiB ${r.runs} and ${r.schemeRuns}` +
    (r.batch > 1 ? ` samples of ${r.batch} calls` : ''));
  console.log('file commands in the real program, MB/s (10^6 bytes/s), medians');
  console.log(`  files on ${describeFolder(os.tmpdir())} (${os.tmpdir()}), warm page cache, kernel ${os.release()}`);
  console.log(`  samples (file commands and POSIX, scheme): ${runs.join('; ')}; page clock step ${clockStep.toFixed(3)} ms`);
  console.log('  POSIX (this process): open, fstat, read into fresh memory;');
  console.log('    a new file beside the target, write in 1 MiB pieces, fsync, close, rename over the target');
  console.log('  scheme: the page fetches the same bytes from the site (GET) and posts them to it (POST)');
  console.log('');
  console.log(cell('read', 'readFile', 'POSIX', 'scheme GET', 'vs GET', 'vs POSIX', 'readFile', 'POSIX', 'GET'));
  console.log(cell('', 'MB/s', 'MB/s', 'MB/s', '', '', 'ms', 'ms', 'ms'));
  for (const { n, m } of rows) {
    console.log(cell(`${n / MiB} MiB`, f0(mbps(n, m.read)), f0(mbps(n, m.posixRead)), f1(mbps(n, m.get)),
      times(m.get / m.read), times(m.posixRead / m.read), f1(m.read), f1(m.posixRead), f1(m.get)));
  }
  console.log('');
  console.log(cell('write', 'writeFile', 'POSIX', 'scheme POST', 'vs POST', 'vs POSIX', 'writeFile', 'POSIX',
    'of it', 'POST', 'fsync /', 'added /'));
  console.log(cell('', 'MB/s', 'MB/s', 'MB/s', '', '', 'ms', 'ms', 'fsync ms', 'ms', 'writeFile', 'writeFile'));
  for (const { n, m } of rows) {
    console.log(cell(`${n / MiB} MiB`, f0(mbps(n, m.write)), f0(mbps(n, m.posixWrite)), f1(mbps(n, m.post)),
      times(m.post / m.write), times(m.posixWrite / m.write), f1(m.write), f1(m.posixWrite), f1(m.fsync),
      f1(m.post), pct(m.fsync / m.write), pct(Math.max(0, m.write - m.posixWrite) / m.write)));
  }
  console.log('');
  console.log('  vs X: how many times faster than X. fsync / writeFile: the time that fsync alone takes for the');
  console.log('  same size (in the POSIX run) over writeFile\'s time. added / writeFile: writeFile\'s time beyond');
  console.log('  the whole POSIX write, fsync and rename, i.e. what the transport and its copies add.');
  console.log('  readFile can beat the POSIX read: its answer buffer asks for huge pages, while fresh memory');
  console.log('  for the plain read is faulted in 4 KiB at a time.');
  const big = rows.find((x) => x.n === 256 * MiB);
  if (!big) return;
  const { m } = big;
  const added = Math.max(0, m.write - m.posixWrite);
  const verdict = (ok) => (ok ? 'met' : 'NOT met');
  console.log('');
  console.log(`  target readFile 256 MiB >= 10x scheme GET: ${verdict(m.get / m.read >= 10)} (${times(m.get / m.read)})`);
  console.log(`  target writeFile 256 MiB >= 10x scheme POST: ${verdict(m.post / m.write >= 10)} ` +
    `(${times(m.post / m.write)})`);
  console.log('  target writeFile 256 MiB bounded by fsync, not copies (what it adds < the fsync): ' +
    `${verdict(added < m.fsync)} (adds ${f1(added)} ms, fsync ${f1(m.fsync)} ms, ${pct(m.fsync / m.write)} of it)`);
}

async function main() {
  requireSetup('file_bench');
  const work = tempDir('tamsic-file-bench-');
  const files = SIZES.map(({ n }) => {
    const file = path.join(work, `bench-${n / MiB}.bin`);
    fs.writeFileSync(file, pattern(n));
    return file;
  });
  // The site serves the same bytes: a second name of each file. Files named on the command line
  // are granted.
  const page = await startPage({
    title: 'File bench',
    script: PAGE,
    files: { 'app/ok.txt': 'ok' },
    shellJson: { name: 'File Bench' },
    prepare: (site) => files.forEach((file) => fs.linkSync(file, path.join(site, 'app', path.basename(file)))),
    launchWith: { cwd: work, args: files },
  });
  const { run } = page;
  const clockStep = page.ready.clockStep;

  const rows = [];
  try {
    for (const [i, { n, batch, runs, schemeRuns }] of SIZES.entries()) {
      const file = files[i];
      const url = path.basename(file);
      const original = fs.readFileSync(file);
      await run({ op: 'keep', path: file, size: n });
      const t = { read: [], posixRead: [], get: [], write: [], posixWrite: [], fsync: [], post: [] };
      const pageRead = async () => run({ op: 'read', path: file, size: n, batch });
      const plainRead = async () => {
        let ms = 0;
        for (let b = 0; b < batch; b++) ms += posixRead(file, n);
        return ms / batch;
      };
      const pageWrite = async () => run({ op: 'write', path: file, batch });
      const plainWrite = async () => {
        let ms = 0;
        let fsyncMs = 0;
        for (let b = 0; b < batch; b++) {
          const one = posixWrite(file, original);
          ms += one.ms;
          fsyncMs += one.fsyncMs;
        }
        return { ms: ms / batch, fsyncMs: fsyncMs / batch };
      };
      // One unmeasured round first. Each page call and its plain counterpart run back to back,
      // in turns first and second, so the state of memory and disk they meet is alike.
      for (let r = 0; r <= runs; r++) {
        const add = (k, v) => r > 0 && t[k].push(v);
        if (r <= schemeRuns) {
          add('get', await run({ op: 'get', url, size: n, batch }));
          add('post', await run({ op: 'post', url: 'ok.txt', path: file, batch }));
        }
        const pageFirst = r % 2 === 0;
        for (const first of [pageFirst, !pageFirst]) {
          if (first) add('read', await pageRead());
          else add('posixRead', await plainRead());
        }
        for (const first of [pageFirst, !pageFirst]) {
          if (first) {
            add('write', await pageWrite());
          } else {
            const w = await plainWrite();
            add('posixWrite', w.ms);
            add('fsync', w.fsyncMs);
          }
        }
      }
      await run({ op: 'drop', path: file });
      // writeFile wrote the file's own bytes back: they must be there, and no temporary file.
      if (!fs.readFileSync(file).equals(original)) throw new Error(`${file} changed`);
      const stray = fs.readdirSync(work).filter((f) => f.startsWith('.'));
      if (stray.length) throw new Error(`temporary files left: ${stray.join(', ')}`);
      const m = Object.fromEntries(Object.entries(t).map(([k, v]) => [k, median(v)]));
      rows.push({ n, runs, schemeRuns, batch, m });
      console.error(`file_bench: ${n / MiB} MiB done`);
    }
  } finally {
    await page.stop();
    fs.rmSync(work, { recursive: true, force: true });
  }

  printResults(rows, clockStep);
}

main().catch((e) => {
  console.error(`file_bench: ${e.stack ?? e}`);
  process.exit(1);
});
