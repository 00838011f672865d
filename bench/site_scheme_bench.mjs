// Load speed of the ombrix site scheme in the real program against a loopback HTTP server started
// here, both fetched by the same page in one run: a 64 MiB .wasm file and 2,000 small files.
// Then site_answer_bench times the scheme's own answers to the same files, as a share of the
// page's load time.
//
//   node bench/site_scheme_bench.mjs [--rounds N] [--count N] [--concurrency N] [--big-mib N]
//
// TAMSIC_BIN and SITE_ANSWER_BENCH name the programs (default build/bin/ of the source tree).
// It wraps itself in a private D-Bus session and runs an X server and a window manager of its own.
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SOURCE_DIR = path.resolve(HERE, '..');

function option(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  if (i < 0) return fallback;
  const n = Number(process.argv[i + 1]);
  if (!Number.isInteger(n) || n < 1) throw new Error(`--${name} takes a positive whole number`);
  return n;
}

const ROUNDS = option('rounds', 5);
const COUNT = option('count', 2000);
// Six at a time: the web view opens at most six HTTP connections to one host, so both sources
// have the same number of loads in flight.
const CONCURRENCY = option('concurrency', 6);
const BIG_BYTES = option('big-mib', 64) * 1024 * 1024;
const SMALL_BYTES = 2 * 1024;

if (!process.env.OBX_E2E_INNER) {
  // The session of the end-to-end tests: their wrapper gives the bus, the X server and the
  // window manager. The chatter of the bus and of the services it starts is dropped.
  const wrapper = path.join(SOURCE_DIR, 'tests/e2e/run.sh');
  const r = spawnSync('bash', [wrapper, '--command', process.execPath, fileURLToPath(import.meta.url), ...process.argv.slice(2)], {
    stdio: ['ignore', 'pipe', 'pipe'],
    encoding: 'utf8',
    maxBuffer: 64 << 20,
  });
  const noise = /^(dbus-daemon\[\d+\]|SpiRegistry daemon|Openbox-Message)/;
  const keep = (text) => (text ?? '').split('\n').filter((l) => l && !noise.test(l)).map((l) => `${l}\n`).join('');
  process.stdout.write(keep(r.stdout));
  process.stderr.write(keep(r.stderr));
  process.exit(r.status ?? 1);
}

const { makeHome, makeSite, reportServer, reportScript, launch, tempDir } = await import(
  path.join(SOURCE_DIR, 'tests/e2e/harness.mjs')
);
const BIN = process.env.TAMSIC_BIN ?? path.join(SOURCE_DIR, 'build/bin/tamsic');
const ANSWER_BENCH = process.env.SITE_ANSWER_BENCH ?? path.join(SOURCE_DIR, 'build/bin/site_answer_bench');
for (const p of [BIN, ANSWER_BENCH]) {
  if (!fs.existsSync(p)) {
    console.error(`missing ${p}: build it (ninja -C build tamsic site_answer_bench)`);
    process.exit(1);
  }
}

const started = [];
const cleanups = [];
async function cleanup() {
  for (const fn of cleanups.reverse()) {
    try {
      await fn();
    } catch {}
  }
  for (const p of started.reverse()) {
    if (p.exitCode === null && p.signalCode === null) {
      p.kill('SIGTERM');
      await once(p, 'exit');
    }
  }
}

// A module of one custom section, so the file is a real .wasm of exactly `size` bytes.
function wasmOfSize(size) {
  const leb = (n, width) => {
    const out = [];
    for (let i = 0; i < width; i++) {
      out.push((n & 0x7f) | (i < width - 1 ? 0x80 : 0));
      n = Math.floor(n / 128);
    }
    return out;
  };
  const name = Buffer.from('bench');
  const head = Buffer.from([0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00]);
  const sectionSize = size - head.length - 1 - 5;
  const prefix = Buffer.from([0x00, ...leb(sectionSize, 5), name.length, ...name]);
  return Buffer.concat([head, prefix, crypto.randomBytes(size - head.length - prefix.length)]);
}

const smallPaths = Array.from({ length: COUNT }, (_, i) => `/small/f${String(i).padStart(4, '0')}.bin`);

// Serves the site folder from disk, one read of the file per request, as the scheme does.
async function fileServer(root) {
  const server = http.createServer(async (req, res) => {
    const cors = { 'Access-Control-Allow-Origin': '*' };
    const rel = new URL(req.url, 'http://127.0.0.1').pathname;
    if (!/^\/(big\.wasm|small\/f\d{4}\.bin)$/.test(rel)) {
      res.writeHead(404, cors);
      res.end('Not found');
      return;
    }
    try {
      const body = await fs.promises.readFile(path.join(root, rel));
      res.writeHead(200, {
        ...cors,
        'Content-Type': rel.endsWith('.wasm') ? 'application/wasm' : 'application/octet-stream',
        'X-Content-Type-Options': 'nosniff',
        'Cache-Control': 'no-cache',
      });
      res.end(body);
    } catch {
      res.writeHead(500, cors);
      res.end();
    }
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { server, url: `http://127.0.0.1:${server.address().port}` };
}

// Runs in the page: each round fetches the big file and the small ones from both sources, in
// alternating order, and posts its times.
const PAGE_SCRIPT = `
(async () => {
  const cfg = window.BENCH;
  async function big(base) {
    const t = performance.now();
    const r = await fetch(base + '/big.wasm', {cache: 'no-store'});
    if (!r.ok) throw new Error(base + '/big.wasm: ' + r.status);
    const buf = await r.arrayBuffer();
    return {ms: performance.now() - t, bytes: buf.byteLength, buf};
  }
  async function small(base) {
    let next = 0, bytes = 0;
    async function worker() {
      while (next < cfg.paths.length) {
        const p = cfg.paths[next++];
        const r = await fetch(base + p, {cache: 'no-store'});
        if (!r.ok) throw new Error(base + p + ': ' + r.status);
        const n = (await r.arrayBuffer()).byteLength;
        bytes += n;
      }
    }
    const t = performance.now();
    await Promise.all(Array.from({length: cfg.concurrency}, worker));
    return {ms: performance.now() - t, bytes};
  }
  const sources = {scheme: '', http: cfg.http};
  try {
    // Both sources give the same module, and the scheme's answer compiles as it streams in.
    const checks = {};
    for (const [name, base] of Object.entries(sources)) {
      const {buf} = await big(base);
      checks[name] = WebAssembly.validate(buf);
    }
    checks.compileStreaming = (await WebAssembly.compileStreaming(fetch('/big.wasm', {cache: 'no-store'}))) instanceof WebAssembly.Module;
    await report({kind: 'checks', checks});
    for (let round = 0; round <= cfg.rounds; round++) {
      const order = round % 2 ? ['http', 'scheme'] : ['scheme', 'http'];
      const out = {kind: 'round', round, warmUp: round === 0};
      for (const name of order) {
        const b = await big(sources[name]);
        out[name] = {bigMs: b.ms, bigBytes: b.bytes};
      }
      for (const name of [...order].reverse()) {
        const s = await small(sources[name]);
        Object.assign(out[name], {smallMs: s.ms, smallBytes: s.bytes});
      }
      await report(out);
    }
    await report({kind: 'done'});
  } catch (e) {
    await report({kind: 'error', message: String(e && e.stack || e)});
  }
})();
`;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const pct = (part, whole) => `${((100 * part) / whole).toFixed(1)} %`;

function answerBench(root, paths) {
  const out = execFileSync(ANSWER_BENCH, [root, String(ROUNDS), String(CONCURRENCY), ...paths], { encoding: 'utf8', maxBuffer: 1 << 20 });
  const r = JSON.parse(out.trim().split('\n').pop());
  return {
    ...r,
    answer: median(r.answer_ms),
    threaded: median(r.threaded_ms),
    spawn: median(r.spawn_ms),
    pooled: median(r.pooled_ms),
    submit: median(r.submit_ms),
    plain: median(r.plain_read_ms),
  };
}

try {
  const display = process.env.DISPLAY;
  const reports = await reportServer();
  cleanups.push(() => reports.close());
  const files = { 'app/big.wasm': wasmOfSize(BIG_BYTES) };
  for (const p of smallPaths) files[`app${p}`] = crypto.randomBytes(SMALL_BYTES);
  const site = makeSite(null, {
    files: {
      ...files,
      'app/index.html':
        '<!doctype html><meta charset="utf-8"><title>Site scheme bench</title>' +
        '<script src="config.js"></script><script src="bench.js"></script>',
      'app/bench.js': PAGE_SCRIPT,
    },
  });
  cleanups.push(() => fs.rmSync(site, { recursive: true, force: true }));
  const root = path.join(site, 'app');
  const loopback = await fileServer(root);
  cleanups.push(() => {
    loopback.server.closeAllConnections();
    loopback.server.close();
  });
  fs.writeFileSync(
    path.join(root, 'config.js'),
    reportScript(reports) +
      `window.BENCH = ${JSON.stringify({ http: loopback.url, paths: smallPaths, rounds: ROUNDS, concurrency: CONCURRENCY })};\n`,
  );

  const home = makeHome();
  cleanups.push(() => fs.rmSync(home.home, { recursive: true, force: true }));
  const shell = launch({
    bin: BIN,
    site,
    home,
    env: { DISPLAY: display, WEBKIT_DISABLE_DMABUF_RENDERER: '1', NO_AT_BRIDGE: '1', LIBGL_ALWAYS_SOFTWARE: '1' },
  });
  cleanups.push(() => shell.stop());

  const timeout = 60000 + ROUNDS * 60000;
  const last = await reports.next((r) => r.kind === 'done' || r.kind === 'error', timeout);
  if (last.kind === 'error') throw new Error(`page: ${last.message}`);
  await shell.stop();
  const checks = reports.reports.find((r) => r.kind === 'checks').checks;
  if (!checks.scheme || !checks.http || !checks.compileStreaming) {
    throw new Error(`the .wasm file did not check out: ${JSON.stringify(checks)}`);
  }
  const rounds = reports.reports.filter((r) => r.kind === 'round' && !r.warmUp);
  for (const r of rounds) {
    for (const s of ['scheme', 'http']) {
      if (r[s].bigBytes !== BIG_BYTES || r[s].smallBytes !== COUNT * SMALL_BYTES) {
        throw new Error(`round ${r.round} of ${s} loaded the wrong number of bytes: ${JSON.stringify(r)}`);
      }
    }
  }

  const fig = {};
  for (const s of ['scheme', 'http']) {
    const bigMs = median(rounds.map((r) => r[s].bigMs));
    const smallMs = median(rounds.map((r) => r[s].smallMs));
    fig[s] = { bigMs, smallMs, mbps: BIG_BYTES / 1e3 / bigMs, fps: (COUNT * 1e3) / smallMs };
  }
  const bigAnswer = answerBench(root, ['/big.wasm']);
  const smallAnswer = answerBench(root, smallPaths);

  let webkit = '';
  try {
    webkit = `, WebKitGTK ${execFileSync('pkg-config', ['--modversion', 'webkit2gtk-4.1'], { encoding: 'utf8' }).trim()}`;
  } catch {}
  const col = (s, w) => String(s).padEnd(w);
  console.log(`site scheme against loopback HTTP: medians of ${ROUNDS} rounds after a warm-up, ${CONCURRENCY} small loads in flight${webkit}`);
  console.log(`${col('', 24)}${col('ombrix scheme', 18)}${col('loopback HTTP', 18)}scheme/HTTP`);
  console.log(
    `${col(`${BIG_BYTES / 1048576} MiB .wasm`, 24)}${col(`${fig.scheme.mbps.toFixed(1)} MB/s`, 18)}${col(`${fig.http.mbps.toFixed(1)} MB/s`, 18)}` +
      `${(fig.scheme.mbps / fig.http.mbps).toFixed(2)}`,
  );
  console.log(
    `${col(`${COUNT} x 2 KiB files`, 24)}${col(`${fig.scheme.fps.toFixed(0)} files/s`, 18)}${col(`${fig.http.fps.toFixed(0)} files/s`, 18)}` +
      `${(fig.scheme.fps / fig.http.fps).toFixed(2)}`,
  );
  const us = (ms) => `${((ms * 1e3) / COUNT).toFixed(1)} us`;
  console.log(`the scheme's own time (site_answer_bench, medians of ${ROUNDS}) as a share of the page's scheme load time:`);
  console.log(
    `  ${BIG_BYTES / 1048576} MiB .wasm: read + answer ${bigAnswer.answer.toFixed(1)} ms = ${pct(bigAnswer.answer, fig.scheme.bigMs)} of ${fig.scheme.bigMs.toFixed(0)} ms` +
      `  (plain read into a fresh buffer: ${bigAnswer.plain.toFixed(1)} ms, answer/plain ${(bigAnswer.answer / bigAnswer.plain).toFixed(2)})`,
  );
  console.log(
    `  ${COUNT} files: read + answer ${smallAnswer.answer.toFixed(1)} ms = ${pct(smallAnswer.answer, fig.scheme.smallMs)} of ${fig.scheme.smallMs.toFixed(0)} ms` +
      `  (plain reads: ${smallAnswer.plain.toFixed(1)} ms, answer/plain ${(smallAnswer.answer / smallAnswer.plain).toFixed(2)})`,
  );
  console.log(
    `  ${COUNT} files, a thread started per request: starting them ${smallAnswer.spawn.toFixed(1)} ms ` +
      `(${us(smallAnswer.spawn)} each, on the web view's main thread in the shell) = ${pct(smallAnswer.spawn, fig.scheme.smallMs)}; ` +
      `all answered after ${smallAnswer.threaded.toFixed(1)} ms = ${pct(smallAnswer.threaded, fig.scheme.smallMs)}`,
  );
  console.log(
    `  ${COUNT} files on the blocking pool, as the handler does: handing them over ${smallAnswer.submit.toFixed(1)} ms ` +
      `(${us(smallAnswer.submit)} each) = ${pct(smallAnswer.submit, fig.scheme.smallMs)}; ` +
      `all answered after ${smallAnswer.pooled.toFixed(1)} ms = ${pct(smallAnswer.pooled, fig.scheme.smallMs)}; ` +
      `thread starts / hand-overs ${(smallAnswer.spawn / smallAnswer.submit).toFixed(1)}`,
  );
} catch (e) {
  console.error(e.stack ?? String(e));
  process.exitCode = 1;
} finally {
  await cleanup();
}
