// The window-state keeper across runs of the probe, on a display with a window manager: the
// place, size and state of "main" come back as they were left; other windows are not kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { isMaximized, makeHome, sleep, waitFor } from './harness.mjs';
import { startProbe, focusWindow, keys, managed, outerPlace, readJson, windowsTitled } from './probe.mjs';

const STATE = '.window-state.json';

// One run of the probe for `app` in `home`; ended with its test whatever happens.
async function run(t, home, app, args = []) {
  const p = startProbe({ home, app, args: ['keep', ...args] });
  t.after(() => p.kill());
  await p.ready();
  return p;
}

function stateFile(home, app) {
  return path.join(home.env.XDG_CONFIG_HOME, app, STATE);
}

function seed(home, app, text) {
  const file = stateFile(home, app);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, typeof text === 'string' ? text : JSON.stringify(text));
}

// The id of the probe's visible window titled "probe LABEL".
function mainId(label = 'main') {
  return waitFor(() => windowsTitled(`probe ${label}`)[0], { what: `window probe ${label}` });
}

// Waits until the window manager shows the window where it was asked to be.
async function placeSettles(id, expected) {
  return waitFor(
    () => {
      const p = outerPlace(id);
      return p.x === expected.x && p.y === expected.y && p.width === expected.width &&
        p.height === expected.height
        ? p
        : null;
    },
    { timeout: 15000, what: `window at ${JSON.stringify(expected)}`, seen: () => JSON.stringify(outerPlace(id)) },
  );
}

// Moves window `id` from outside, as the person would with the window manager, until it stands
// at `expected`: a move made before the window manager has taken the window is undone by its
// placing it.
function moveUntil(id, expected) {
  return waitFor(
    () => {
      const p = outerPlace(id);
      if (p.x === expected.x && p.y === expected.y && p.width === expected.width && p.height === expected.height) return p;
      xdotool('windowmove', id, String(expected.x), String(expected.y));
      return null;
    },
    { timeout: 15000, interval: 500, what: `window moved to ${JSON.stringify(expected)}`, seen: () => JSON.stringify(outerPlace(id)) },
  );
}

// Sends a state request to the probe until the window manager has carried it out: a busy
// window manager can let a request go by.
async function askUntil(p, cmd, done, what) {
  for (let attempt = 0; attempt < 3; attempt++) {
    await p.call(cmd);
    try {
      return await waitFor(done, { timeout: 10000, what });
    } catch (e) {
      if (attempt === 2) throw e;
    }
  }
}

function xdotool(...args) {
  execFileSync('xdotool', args, { stdio: 'ignore' });
}

let apps = 0;
const appName = () => `org.ombrixsoftware.probe.ws${process.pid}x${++apps}`;

test('a seeded place is restored exactly; moved and resized, "main" reopens where it was left', async (t) => {
  const home = makeHome();
  const app = appName();
  seed(home, app, {
    main: { width: 700, height: 500, x: 120, y: 90, maximized: false, visible: true, decorated: true, fullscreen: false },
  });
  let p = await run(t, home, app);
  let id = await mainId();
  await placeSettles(id, { x: 120, y: 90, width: 700, height: 500 });
  assert.equal(isMaximized(id), false);

  // Moved and resized from outside, as the person would with the window manager.
  xdotool('windowmove', id, '310', '240');
  xdotool('windowsize', id, '900', '640');
  await placeSettles(id, { x: 310, y: 240, width: 900, height: 640 });
  await p.quit();
  const saved = readJson(stateFile(home, app)).main;
  assert.deepEqual(
    { x: saved.x, y: saved.y, width: saved.width, height: saved.height, maximized: saved.maximized },
    { x: 310, y: 240, width: 900, height: 640, maximized: false },
  );

  p = await run(t, home, app);
  id = await mainId();
  await placeSettles(id, { x: 310, y: 240, width: 900, height: 640 });
  await p.quit();
});

test('"main" closed through the window manager is saved from its close request', async (t) => {
  const home = makeHome();
  const app = appName();
  const p = await run(t, home, app);
  const id = await mainId();
  await moveUntil(id, { x: 200, y: 150, width: 800, height: 600 });
  // The window manager's close: a delete request, after which the window is gone before the
  // application ends. A busy window manager can let the key go by: press it again then.
  let ended;
  for (let attempt = 0; attempt < 5 && !ended; attempt++) {
    await focusWindow('probe main', { again: true, plain: true });
    await keys('alt+F4');
    ended = await Promise.race([p.exited, sleep(5000).then(() => undefined)]);
  }
  ended ??= await p.ended();
  assert.equal(ended.code, 0, `the probe did not end by itself; its errors: ${p.stderr.slice(-2000)}`);
  const saved = readJson(stateFile(home, app)).main;
  assert.equal(saved.x, 200);
  assert.equal(saved.y, 150);
  assert.equal(saved.visible, true);
});

test('a maximized "main" reopens maximized and unmaximizes to its earlier place', async (t) => {
  const home = makeHome();
  const app = appName();
  seed(home, app, { main: { width: 640, height: 480, x: 150, y: 110 } });
  let p = await run(t, home, app);
  let id = await mainId();
  await placeSettles(id, { x: 150, y: 110, width: 640, height: 480 });
  await askUntil(p, { cmd: 'maximize' }, () => isMaximized(id), 'maximized');
  await p.quit();
  const saved = readJson(stateFile(home, app)).main;
  assert.deepEqual(
    { x: saved.x, y: saved.y, width: saved.width, height: saved.height, maximized: saved.maximized },
    { x: 150, y: 110, width: 640, height: 480, maximized: true },
  );

  p = await run(t, home, app);
  id = await mainId();
  await waitFor(() => isMaximized(id), { timeout: 15000, what: 'maximized at start' });
  await askUntil(p, { cmd: 'unmaximize' }, () => !isMaximized(id), 'unmaximized');
  await placeSettles(id, { x: 150, y: 110, width: 640, height: 480 });
  await p.quit();
  assert.equal(readJson(stateFile(home, app)).main.maximized, false);
});

test('a save on request writes the current state while the program runs', async (t) => {
  const home = makeHome();
  const app = appName();
  const p = await run(t, home, app);
  const id = await mainId();
  await managed(id);
  assert.equal(fs.existsSync(stateFile(home, app)), false, 'nothing is written before a save');
  await moveUntil(id, { x: 260, y: 180, width: 800, height: 600 });
  assert.equal((await p.call({ cmd: 'store' })).stored, true);
  const saved = readJson(stateFile(home, app)).main;
  assert.equal(saved.x, 260);
  assert.equal(saved.y, 180);
  // Only the flagged parts change: a size-only save after a move keeps the saved position.
  await moveUntil(id, { x: 400, y: 300, width: 800, height: 600 });
  await p.call({ cmd: 'store', flags: 1 });
  assert.equal(readJson(stateFile(home, app)).main.x, 260);
  await p.kill();
});

test('decorations and fullscreen are restored from the file; a saved hidden window is shown', async (t) => {
  const home = makeHome();
  const app = appName();
  seed(home, app, { main: { width: 700, height: 500, decorated: false, fullscreen: true } });
  let p = await run(t, home, app);
  await mainId();
  const g = await waitFor(
    async () => {
      const r = await p.call({ cmd: 'geometry' });
      return r.fullscreen ? r : null;
    },
    { timeout: 15000, what: 'fullscreen' },
  );
  assert.equal(g.decorated, false);
  await p.quit();

  // Nothing would ever show a window restored hidden: a start with no window at all.
  seed(home, app, { main: { width: 700, height: 500, visible: false } });
  p = await run(t, home, app);
  assert.equal((await p.call({ cmd: 'geometry' })).visible, true);
  await waitFor(() => windowsTitled('probe main').length === 1, { what: 'the shown window' });
  await p.quit();
});

test('only the filtered label is kept; a corrupt or off-screen state never stops the start', async (t) => {
  const home = makeHome();
  const app = appName();

  // Another label is neither restored nor saved.
  seed(home, app, { other: { width: 500, height: 400, x: 50, y: 60 } });
  let p = await run(t, home, app, ['label=other']);
  let id = await mainId('other');
  await managed(id);
  const before = outerPlace(id);
  assert.notDeepEqual({ x: before.x, y: before.y, width: before.width }, { x: 50, y: 60, width: 500 });
  await p.quit();
  assert.deepEqual(readJson(stateFile(home, app)), { other: { width: 500, height: 400, x: 50, y: 60 } });

  for (const text of ['{"main":', '[1,2]', '{"main":{"width":"wide","x":1.5}}', '']) {
    seed(home, app, text);
    p = await run(t, home, app);
    id = await mainId();
    const g = await waitFor(() => {
      const q = outerPlace(id);
      return q.width === 800 && q.height === 600 && q;
    }, { timeout: 15000, what: `the default size 800 by 600 after ${JSON.stringify(text)}`, seen: () => JSON.stringify(outerPlace(id)) });
    assert.equal(g.width, 800, text);
    assert.equal(g.height, 600, text);
    await p.quit();
    assert.equal(typeof readJson(stateFile(home, app)).main.width, 'number', text);
  }

  // A place on no monitor is left to the window manager; the size still comes back.
  seed(home, app, { main: { width: 640, height: 480, x: 5000, y: 4000 } });
  p = await run(t, home, app);
  id = await mainId();
  const onScreen = (q) => q.x >= 0 && q.x < 1920 && q.y >= 0 && q.y < 1080;
  const g = await waitFor(() => {
    const q = outerPlace(id);
    return onScreen(q) && q.width === 640 && q;
  }, { timeout: 15000, what: 'the window on the screen at 640 wide', seen: () => JSON.stringify(outerPlace(id)) });
  assert.ok(onScreen(g), JSON.stringify(g));
  assert.equal(g.width, 640);
  await p.quit();
});

test('a missing configuration folder is created at exit', async (t) => {
  const home = makeHome();
  const app = appName();
  fs.rmSync(home.env.XDG_CONFIG_HOME, { recursive: true, force: true });
  const p = await run(t, home, app);
  await mainId();
  await p.quit();
  const saved = readJson(stateFile(home, app));
  assert.deepEqual(Object.keys(saved), ['main']);
  assert.equal(saved.main.width, 800);
  assert.equal((fs.statSync(path.dirname(stateFile(home, app))).mode & 0o777).toString(8), '700');
});
