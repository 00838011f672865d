// Drives the platform probe (tests/e2e/probe/platform_probe.cpp): commands go to its standard
// input as JSON lines, answers and events come back the same way. Keys reach dialogs through
// xdotool after the dialog has the input focus.
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { quietInput, sleep, waitDrawn, waitFor, windowsOf } from './harness.mjs';

// Resolved against the folder the run started in: the probe runs in its home folder.
export const PROBE_BIN = process.env.OBX_PROBE_BIN && path.resolve(process.env.OBX_PROBE_BIN);

let appCount = 0;

// Windows that focusWindow has given out: a dialog answered a moment ago can still be listed
// while it goes, and must not be taken for the next one of the same title.
const givenOut = new Set();

// Starts the probe with a home from makeHome(). Each probe gets an app identifier of its own
// unless one is given, so a probe that is still ending never takes the next one's place.
export function startProbe({ home, args = [], app } = {}) {
  // A new client may be given the window ids of one that has ended.
  givenOut.clear();
  const appId = app ?? `org.ombrixsoftware.probe.p${process.pid}x${++appCount}`;
  const env = { ...process.env, ...(home ? home.env : {}) };
  if (process.env.OBX_E2E_PRELOAD) env.LD_PRELOAD = process.env.OBX_E2E_PRELOAD;
  // A command to a probe that has ended goes nowhere; the wait for its answer tells.
  const proc = quietInput(spawn(PROBE_BIN, [`app=${appId}`, ...args], {
    env,
    cwd: home ? home.home : undefined,
    stdio: ['pipe', 'pipe', 'pipe'],
  }));
  const lines = [];
  const waiters = new Set();
  let stderr = '';
  proc.stderr.on('data', (d) => (stderr += d));
  readline.createInterface({ input: proc.stdout }).on('line', (line) => {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      value = { unparsed: line };
    }
    lines.push(value);
    for (const w of [...waiters]) w();
  });
  const exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  let nextId = 1;

  const probe = {
    proc,
    appId,
    lines,
    get stderr() {
      return stderr;
    },
    configFolder: home ? path.join(home.env.XDG_CONFIG_HOME, appId) : undefined,
    exited,
    // The first line for which `pred` holds, taken out of the list (waits for it).
    async next(pred, timeout = 20000) {
      const end = Date.now() + timeout;
      for (;;) {
        const i = lines.findIndex(pred);
        if (i >= 0) return lines.splice(i, 1)[0];
        const left = end - Date.now();
        if (left <= 0) {
          throw new Error(`no matching line; got ${JSON.stringify(lines)}; stderr: ${stderr.slice(-2000)}`);
        }
        await new Promise((r) => {
          const done = () => {
            clearTimeout(t);
            waiters.delete(done);
            r();
          };
          const t = setTimeout(done, Math.min(left, 200));
          waiters.add(done);
        });
      }
    },
    // Sends a command; gives its id.
    send(cmd) {
      const id = nextId++;
      proc.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
      return id;
    },
    answer(id, timeout) {
      return probe.next((l) => l.id === id, timeout);
    },
    async call(cmd, timeout) {
      return probe.answer(probe.send(cmd), timeout);
    },
    ready() {
      return probe.next((l) => l.event === 'ready', 30000);
    },
    // Quits through the application and waits for the process to end.
    async quit() {
      if (proc.exitCode === null && proc.signalCode === null) probe.send({ cmd: 'quit' });
      return probe.ended();
    },
    async ended(timeout = 10000) {
      const t = setTimeout(() => proc.kill('SIGKILL'), timeout);
      const r = await exited;
      clearTimeout(t);
      return r;
    },
    async kill() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await exited;
    },
  };
  return probe;
}

function x(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

// The visible windows whose title is exactly `title`.
export function windowsTitled(title) {
  const pattern = `^${title.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`;
  try {
    return x('xdotool', ['search', '--onlyvisible', '--name', pattern]).split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

// Waits until the window manager has taken window `id`: it has put its frame around it.
export function managed(id, { timeout = 20000 } = {}) {
  return waitFor(() => /=\s*\d+,\s*\d+,\s*\d+,\s*\d+/.test(x('xprop', ['-id', id, '_NET_FRAME_EXTENTS'])), {
    timeout,
    what: `window ${id} framed by the window manager`,
  });
}

// Waits for a visible window titled `title` (a new one unless `again`), drawn (or only framed by
// the window manager, for a window of one colour: `plain`), gives it the input focus, and gives
// its id.
export async function focusWindow(title, { again = false, timeout = 20000, plain = false } = {}) {
  const id = await waitFor(() => windowsTitled(title).find((w) => again || !givenOut.has(w)), {
    timeout,
    what: `a window "${title}"`,
  });
  givenOut.add(id);
  if (plain) await managed(id, { timeout });
  else await waitDrawn(id, { timeout, what: `the window "${title}" drawn` });
  x('xdotool', ['windowfocus', '--sync', id]);
  return id;
}

// Presses `key` in window `id` and waits for the window it opens (a dialog's own question), then
// gives that window the input focus and gives its id. A busy window manager may neither focus
// the new window nor, now and then, let the key reach `id`: both are done again here.
export async function pressForNewWindow(id, key, { tries = 3, wait = 5000 } = {}) {
  const pid = x('xdotool', ['getwindowpid', id]);
  const before = new Set(windowsOf(pid));
  for (let i = 0; i < tries; i++) {
    if (i > 0) x('xdotool', ['windowfocus', '--sync', id]);
    await keys(key);
    const end = Date.now() + wait;
    while (Date.now() < end) {
      const opened = windowsOf(pid).find((w) => !before.has(w));
      if (opened) {
        await waitDrawn(opened, { what: `the window that ${key} opened drawn` });
        x('xdotool', ['windowfocus', '--sync', opened]);
        return opened;
      }
      await sleep(100);
    }
  }
  throw new Error(`no window opened after ${key} in window ${id}`);
}

export async function keys(...names) {
  for (const k of names) {
    x('xdotool', ['key', '--clearmodifiers', k]);
    await sleep(200);
  }
}

export async function typeText(text) {
  x('xdotool', ['type', '--delay', '30', text]);
  await sleep(300);
}

// Types a path into a file dialog. A leading "/" makes the dialog open its location entry,
// and keys typed before that entry has the focus are lost, so the rest waits a moment.
export async function typePath(p) {
  await typeText(p.slice(0, 1));
  await sleep(300);
  await typeText(p.slice(1));
}

// Frame extents of a window as the window manager reports them: left, right, top, bottom.
export function frameExtents(id) {
  const text = x('xprop', ['-id', id, '_NET_FRAME_EXTENTS']);
  const m = text.match(/=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/);
  if (!m) return { left: 0, right: 0, top: 0, bottom: 0 };
  const [left, right, top, bottom] = m.slice(1).map(Number);
  return { left, right, top, bottom };
}

// The window's outer (frame) top-left corner and its inner size, seen from outside: xwininfo's
// absolute position of the window itself less the frame the window manager put around it.
export function outerPlace(id) {
  const text = x('xwininfo', ['-id', id]);
  const field = (name) => Number(text.match(new RegExp(`${name}:\\s*(-?\\d+)`))[1]);
  const f = frameExtents(id);
  return {
    x: field('Absolute upper-left X') - f.left,
    y: field('Absolute upper-left Y') - f.top,
    width: field('Width'),
    height: field('Height'),
  };
}

export function readJson(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}
