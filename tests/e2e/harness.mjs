// Drives the real program from outside: temporary HOME and XDG folders, fixture sites, a report
// server the pages post to, and X window queries through xdotool and xprop.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

// Resolved here, against the folder the run was started in: the program is spawned from a
// temporary folder, where a relative TAMSIC_BIN (as bench/README.md writes it) names nothing.
export const BIN = process.env.TAMSIC_BIN && path.resolve(process.env.TAMSIC_BIN);
export const SOURCE_DIR = process.env.OBX_SOURCE_DIR ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const SITES = path.join(SOURCE_DIR, 'tests/e2e/sites');

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

export function tempDir(prefix = 'tamsic-e2e-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// Polls `fn` until it gives a truthy value or the time runs out. A time-out says what it waited
// for and what it saw: the last error `fn` threw, or what `seen()` tells of the state.
export async function waitFor(fn, { timeout = 20000, interval = 100, what = 'condition', seen } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(interval);
  }
  let saw = last instanceof Error ? `: ${last.message}` : '';
  if (seen) {
    try {
      saw += `; saw ${await seen()}`;
    } catch (e) {
      saw += `; could not tell what was there: ${e.message}`;
    }
  }
  throw new Error(`timed out waiting for ${what}${saw}`);
}

// Fake peers end connections of clients that went away mid-answer (EPIPE, ECONNRESET) on their
// own: an error of one socket is that socket's, and never an uncaught exception of the test.
export function quietSockets(server) {
  server.on('connection', (socket) => socket.on('error', () => socket.destroy()));
  server.on('secureConnection', (socket) => socket.on('error', () => socket.destroy()));
  server.on('request', (req, res) => {
    req.on('error', () => {});
    res.on('error', () => {});
  });
  return server;
}

// A child's standard input that may close before all is written to it (a tool that exits
// without reading): the write fails for that stream only.
export function quietInput(child) {
  child.stdin?.on('error', () => {});
  return child;
}

// A fresh home with every XDG folder inside it.
export function makeHome() {
  const home = tempDir('tamsic-home-');
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  };
  for (const d of Object.values(env)) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  fs.chmodSync(env.XDG_RUNTIME_DIR, 0o700);
  return { home, env };
}

export const APP_ID = 'org.ombrixsoftware.tamsic';

// Copies a fixture site (tests/e2e/sites/NAME) into a temporary folder, adds `files`
// (relative path -> content) and writes `shell.json` when given. Gives the folder holding app/.
export function makeSite(name, { files = {}, shellJson } = {}) {
  const dir = tempDir('tamsic-site-');
  if (name) fs.cpSync(path.join(SITES, name), dir, { recursive: true });
  for (const [rel, content] of Object.entries(files)) {
    const p = path.join(dir, rel);
    fs.mkdirSync(path.dirname(p), { recursive: true });
    fs.writeFileSync(p, content);
  }
  if (shellJson !== undefined) {
    fs.writeFileSync(
      path.join(dir, 'shell.json'),
      typeof shellJson === 'string' ? shellJson : JSON.stringify(shellJson),
    );
  }
  return dir;
}

// A server on 127.0.0.1 that pages post reports to (POST /report, any body, read as JSON when it
// parses) and that serves `routes` (path -> {type, body}) for pages of a foreign origin.
export async function reportServer(routes = {}) {
  const reports = [];
  const waiters = [];
  // Commands for pages, by target: a page long-polls GET /command?target=NAME.
  const commands = new Map();
  const pollers = new Map();
  const deliver = (target) => {
    const queue = commands.get(target) ?? [];
    const waiting = pollers.get(target) ?? [];
    while (queue.length && waiting.length) waiting.shift()(queue.shift());
  };
  const server = quietSockets(http.createServer());
  server.on('request', (req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': '*',
      'Access-Control-Allow-Headers': '*',
      'Access-Control-Allow-Methods': 'GET, POST, OPTIONS',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      if (url.pathname === '/report') {
        const text = Buffer.concat(chunks).toString('utf8');
        let value = text;
        try {
          value = JSON.parse(text);
        } catch {}
        reports.push(value);
        for (const w of [...waiters]) w();
        res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
        res.end('ok');
        return;
      }
      if (url.pathname === '/command') {
        const target = url.searchParams.get('target') ?? 'main';
        const timer = setTimeout(() => {
          const list = pollers.get(target) ?? [];
          const i = list.indexOf(answer);
          if (i >= 0) list.splice(i, 1);
          answer('');
        }, 20000);
        function answer(cmd) {
          clearTimeout(timer);
          res.writeHead(200, { ...cors, 'Content-Type': 'text/plain' });
          res.end(cmd);
        }
        if (!pollers.has(target)) pollers.set(target, []);
        pollers.get(target).push(answer);
        // A page that is gone (a program stopped, a web process ended) takes no more commands.
        res.on('close', () => {
          const list = pollers.get(target) ?? [];
          const i = list.indexOf(answer);
          if (i >= 0) list.splice(i, 1);
          clearTimeout(timer);
        });
        deliver(target);
        return;
      }
      const route = routes[url.pathname];
      if (route) {
        res.writeHead(200, { ...cors, 'Content-Type': route.type ?? 'text/html; charset=utf-8' });
        res.end(route.body);
        return;
      }
      res.writeHead(404, cors);
      res.end('no');
    });
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  const port = server.address().port;
  return {
    port,
    url: `http://127.0.0.1:${port}`,
    reports,
    routes,
    // The first report for which `pred` holds (waits for it).
    async next(pred = () => true, timeout = 30000) {
      const end = Date.now() + timeout;
      for (;;) {
        const hit = reports.find(pred);
        if (hit !== undefined) return hit;
        const left = end - Date.now();
        if (left <= 0) {
          throw new Error(`no matching report; got ${JSON.stringify(reports).slice(0, 2000)}`);
        }
        await new Promise((r) => {
          const t = setTimeout(r, left);
          waiters.push(() => {
            clearTimeout(t);
            r();
          });
        });
      }
    },
    // Queues a command for the page that polls with `target`.
    command(cmd, target = 'main') {
      if (!commands.has(target)) commands.set(target, []);
      commands.get(target).push(cmd);
      deliver(target);
    },
    close() {
      if (!server.listening) return;
      server.closeAllConnections?.();
      server.close();
    },
  };
}

// Starts the program. `site` is a folder holding app/ (OMBRIX_DESKTOP_ROOT points at its app/);
// `home` comes from makeHome(). Output is collected; `exited` settles with {code, signal}.
export function launch({ site, home, args = [], env = {}, cwd, bin = BIN } = {}) {
  const fullEnv = { ...process.env, ...(home ? home.env : {}), ...env };
  // A sanitizer build: its runtimes go into the program and, through it, its web processes.
  if (process.env.OBX_E2E_PRELOAD) fullEnv.LD_PRELOAD = process.env.OBX_E2E_PRELOAD;
  if (site) fullEnv.OMBRIX_DESKTOP_ROOT = path.join(site, 'app');
  for (const [k, v] of Object.entries(fullEnv)) if (v === undefined) delete fullEnv[k];
  // A path is taken from the folder the run started in; a bare name is looked up on PATH.
  const file = bin.includes('/') ? path.resolve(bin) : bin;
  const proc = spawn(file, args, { env: fullEnv, cwd: cwd ?? os.tmpdir(), stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  proc.stdout.on('data', (d) => (out.stdout += d));
  proc.stderr.on('data', (d) => {
    out.stderr += d;
    if (process.env.OBX_E2E_VERBOSE) process.stderr.write(d);
  });
  let stopping = false;
  const exited = new Promise((resolve) => {
    proc.on('exit', (code, signal) => {
      // An end nobody here asked for: say so, or a test only sees the page fall silent.
      if ((signal || code) && !stopping) {
        process.stderr.write(`${path.basename(bin)} ${proc.pid} ended (${signal ?? `exit ${code}`}); its last output:\n${out.stderr.slice(-4000)}\n`);
      }
      resolve({ code, signal });
    });
  });
  return {
    proc,
    pid: proc.pid,
    out,
    exited,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        stopping = true;
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(t);
      }
    },
  };
}

function x(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

// X window ids of the program with `pid`, visible ones only.
export function windowsOf(pid) {
  try {
    return x('xdotool', ['search', '--onlyvisible', '--pid', String(pid)])
      .split('\n')
      .filter(Boolean);
  } catch {
    return [];
  }
}

export function windowName(id) {
  return x('xdotool', ['getwindowname', id]);
}

export function windowState(id) {
  try {
    return x('xprop', ['-id', id, '_NET_WM_STATE']);
  } catch {
    return '';
  }
}

export function isMaximized(id) {
  const s = windowState(id);
  return s.includes('_NET_WM_STATE_MAXIMIZED_VERT') && s.includes('_NET_WM_STATE_MAXIMIZED_HORZ');
}

// The outer geometry of a window as xdotool sees it.
export function windowGeometry(id) {
  const text = x('xdotool', ['getwindowgeometry', '--shell', id]);
  const g = {};
  for (const line of text.split('\n')) {
    const [k, v] = line.split('=');
    g[k] = Number(v);
  }
  return { x: g.X, y: g.Y, width: g.WIDTH, height: g.HEIGHT };
}

// The pixels of window `id` as the X server holds them: { width, height, rgb } (3 bytes a pixel).
export function windowPixels(id) {
  const { width, height } = windowGeometry(id);
  const rgb = execFileSync('import', ['-silent', '-window', id, '-depth', '8', 'rgb:-'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    maxBuffer: 64 << 20,
  });
  if (rgb.length !== width * height * 3) throw new Error(`window ${id}: ${rgb.length} bytes for ${width}x${height}`);
  return { width, height, rgb };
}

// How many pixels of window `id` have one of `colors` ('#rrggbb').
export function pixelsOfColor(id, colors) {
  const { rgb } = windowPixels(id);
  const wanted = new Set(colors.map((c) => parseInt(c.slice(1), 16)));
  let n = 0;
  for (let i = 0; i + 2 < rgb.length; i += 3) if (wanted.has((rgb[i] << 16) | (rgb[i + 1] << 8) | rgb[i + 2])) n++;
  return n;
}

// Waits until window `id` is drawn and holds still: not one colour, and the same in two grabs
// one poll apart (with `from`, an earlier grab's rgb, also changed since that one). A dialog
// fills its view after it is mapped, and keys sent before that can be lost. Gives the grab.
export async function waitDrawn(id, { timeout = 30000, what = `window ${id} drawn`, from } = {}) {
  let before = null;
  let last = 'nothing grabbed';
  return waitFor(() => {
    const { rgb } = windowPixels(id);
    const plain = rgb.every((b, i) => b === rgb[i % 3]);
    const same = before !== null && before.equals(rgb);
    const changed = !from || !from.equals(rgb);
    before = rgb;
    last = plain ? 'one colour' : !changed ? 'no change yet' : same ? 'drawn' : 'still changing';
    return !plain && changed && same && rgb;
  }, { timeout, interval: 150, what, seen: () => last });
}

// Brings window `id` forward and gives it the input focus; false when it is not there to take it.
export function activate(id) {
  try {
    execFileSync('xdotool', ['windowactivate', '--sync', id], { stdio: 'ignore', timeout: 5000 });
  } catch {}
  try {
    execFileSync('xdotool', ['windowfocus', '--sync', id], { stdio: 'ignore', timeout: 5000 });
    return true;
  } catch {
    return false;
  }
}

// Presses `keys` (xdotool key names, in turn) in window `id` (or the window `id()` gives) until
// `done()` holds. Each try first waits for `ready()`: the state the keys need, seen from outside
// (the view drawn, the dialog shown). A busy window manager may drop a key or focus another
// window, so a try whose effect does not show within `every` ms is made again.
export async function pressUntil({ id, keys, done, what, ready = () => true, seen, timeout = 60000, every = 5000 }) {
  const end = Date.now() + timeout;
  let tries = 0;
  for (let round = 0; ; round++) {
    const left = end - Date.now();
    if (round > 0 && left <= 0) break;
    await waitFor(ready, { timeout: Math.max(left, 1000), what: `the state for ${keys.join(' ')} (${what})`, seen });
    const target = typeof id === 'function' ? await id() : id;
    if (activate(target)) {
      execFileSync('xdotool', ['key', '--clearmodifiers', ...keys], { stdio: 'ignore' });
      tries += 1;
    }
    try {
      return await waitFor(done, { timeout: Math.max(1000, Math.min(every, end - Date.now())), what });
    } catch {}
  }
  let saw = '';
  if (seen) {
    try {
      saw = `; saw ${await seen()}`;
    } catch {}
  }
  throw new Error(`timed out waiting for ${what} after ${tries} presses of ${keys.join(' ')}${saw}`);
}

// Waits until the program shows a window whose title satisfies `pred`; gives its id.
export async function waitForWindow(pid, pred = () => true, timeout = 30000) {
  return waitFor(
    () => windowsOf(pid).find((id) => {
      try {
        return pred(windowName(id), id);
      } catch {
        return false;
      }
    }),
    { timeout, what: `a window of ${pid}` },
  );
}

// A page script that posts `value` to the report server; for fixture pages.
// A page script that posts `value` to the report server, and `pollCommands(target)`, which runs
// each command queued for `target` through `window.runTest`; for fixture pages.
export function reportScript(server) {
  return `window.REPORT_BASE = ${JSON.stringify(server.url)};
window.REPORT_URL = window.REPORT_BASE + '/report';
window.report = (value) => fetch(window.REPORT_URL, {method: 'POST', headers: {'Content-Type': 'text/plain'}, body: JSON.stringify(value)});
window.pollCommands = async (target) => {
  for (;;) {
    try {
      const r = await fetch(window.REPORT_BASE + '/command?target=' + encodeURIComponent(target));
      const cmd = await r.text();
      if (cmd) await window.runTest(cmd);
    } catch (e) {
      await new Promise((done) => setTimeout(done, 300));
    }
  }
};
`;
}
