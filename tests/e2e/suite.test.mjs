// Suite mode: the hub opens app windows, lists and focuses them and hears when they open, gain
// focus and close; app windows get their files once and reopen where they last were. Every page
// runs the fixture's agent, which evaluates what the test hands it and reports the result.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  APP_ID, makeHome, makeSite, reportServer, waitFor, waitForWindow,
  isMaximized, tempDir, sleep,
} from './harness.mjs';
import { startAgents } from './agent.mjs';

// Each expression for a window is a route of the report server: /cmd/<run>/<label>/<k>.
const routes = {};
const server = await reportServer(routes);
after(() => server.close());

// A copy of the suite fixture; shell.json says suite mode unless `shellJson` says otherwise.
function suiteSite(shellJson) {
  return makeSite('suite', { shellJson });
}

// One run of the program on `site`.
function start(site, home, { args = [] } = {}) {
  return startAgents(server, routes, { site, home, args });
}

function grantedFile(dir, name, text) {
  const p = path.join(dir, name);
  fs.writeFileSync(p, text);
  return p;
}

function placesFile(home) {
  return path.join(home.env.XDG_DATA_HOME, APP_ID, 'places.json');
}

// Where the window manager put a window: the outer (frame) position and the inner size. xwininfo
// gives the inner window's place on the screen; _NET_FRAME_EXTENTS the frame around it.
function outerPlace(id) {
  const info = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const field = (name) => Number(new RegExp(`${name}:\\s*(-?\\d+)`).exec(info)[1]);
  const ext = execFileSync('xprop', ['-id', id, '_NET_FRAME_EXTENTS'], { encoding: 'utf8' });
  const m = /=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/.exec(ext);
  const [left, top] = m ? [Number(m[1]), Number(m[3])] : [0, 0];
  return {
    x: field('Absolute upper-left X') - left,
    y: field('Absolute upper-left Y') - top,
    w: field('Width'),
    h: field('Height'),
  };
}

// Waits until window `id` stands at `place` ({x, y, w, h}); the window manager places a window
// some time after it is mapped.
function placedAt(id, place, what) {
  const same = (p) => p.x === place.x && p.y === place.y && p.w === place.w && p.h === place.h;
  return waitFor(() => same(outerPlace(id)) && outerPlace(id), {
    what: `${what}: ${JSON.stringify(place)}`,
    seen: () => JSON.stringify(outerPlace(id)),
  });
}

const open = (args) => `ombrixDesktop.windows.open(${JSON.stringify(args)})`;
const list = 'ombrixDesktop.windows.list()';

test('the hub opens, lists and focuses app windows and hears them open, gain focus and close', async () => {
  const site = suiteSite();
  const home = makeHome();
  const files = tempDir('tamsic-files-');
  // Files named on the command line are granted at start.
  const doc = grantedFile(files, 'doc.txt', 'hello');
  const s = await start(site, home, { args: [doc] });
  try {
    const hub = await s.ready('main');
    assert.equal(hub.hasWindows, true);

    let since = s.mark();
    assert.deepEqual(await s.value('main', open({ app: 'a', paths: [doc], search: '?x=1&y=%20two' })),
      { id: 'app-a-1' });
    const opened = await s.event('opened', 'app-a-1', since);
    assert.deepEqual(opened.keys, ['id', 'type'], 'the notice holds id, then type');
    const a = await s.ready('app-a-1');
    assert.equal(a.href, 'ombrix://localhost/apps/a/index.html?x=1&y=%20two');
    assert.equal(a.hasWindows, true);

    // The files an app window was opened with are handed out once.
    assert.deepEqual(await s.value('app-a-1', 'ombrixDesktop.launchFiles()'), [doc]);
    assert.deepEqual(await s.value('app-a-1', 'ombrixDesktop.launchFiles()'), []);

    since = s.mark();
    assert.deepEqual(await s.value('main', open({ app: 'b', paths: [], search: '' })),
      { id: 'app-b-2' });
    await s.event('opened', 'app-b-2', since);
    const b = await s.ready('app-b-2');
    assert.equal(b.href, 'ombrix://localhost/apps/b/index.html');
    assert.deepEqual(await s.value('app-b-2', 'ombrixDesktop.launchFiles()'), []);

    // A window opened without a remembered place opens maximized.
    const bId = await waitForWindow(s.shell.pid, (name) => name === 'Fixture app b');
    await waitFor(() => isMaximized(bId), { what: 'app-b-2 maximized' });

    // Popups opened by a page's script stay out of the list and cannot be focused.
    await s.value('app-a-1', "(window.open('/popup.html'), true)");
    await waitForWindow(s.shell.pid, (name) => name === 'Fixture popup');

    const entries = await waitFor(async () => {
      const v = await s.value('main', list);
      return v.length === 3 && v.every((e) => e.title.startsWith('Fixture') || e.id === 'main') && v;
    }, { what: 'the list with page titles' });
    assert.deepEqual(entries.map((e) => [e.id, e.app, e.title]), [
      ['main', 'vantrel', 'Suite hub'],
      ['app-a-1', 'a', 'Fixture app a'],
      ['app-b-2', 'b', 'Fixture app b'],
    ]);
    assert.deepEqual(Object.keys(entries[0]), ['id', 'app', 'title', 'focused']);
    // Any window may ask for the list.
    assert.deepEqual((await s.value('app-b-2', list)).map((e) => e.id), ['main', 'app-a-1', 'app-b-2']);

    const focusedId = async () => (await s.value('main', list)).filter((e) => e.focused).map((e) => e.id);

    since = s.mark();
    assert.equal(await s.value('main', "ombrixDesktop.windows.focus('app-a-1')"), null);
    await s.event('focus', 'app-a-1', since);
    await waitFor(async () => (await focusedId()).join() === 'app-a-1', { what: 'app-a-1 focused' });

    // Any window may bring another to the front or the hub.
    since = s.mark();
    assert.equal(await s.value('app-a-1', "ombrixDesktop.windows.focus('app-b-2')"), null);
    await s.event('focus', 'app-b-2', since);
    assert.equal(await s.value('app-b-2', 'ombrixDesktop.windows.focusHub()'), null);
    await waitFor(async () => (await focusedId()).join() === 'main', { what: 'the hub focused' });
    assert.equal(await s.value('main', "ombrixDesktop.windows.focus('main')"), null);

    for (const id of ['account', 'popup-0', 'app-x', 'app-a-9', '']) {
      assert.deepEqual(await s.refusal('main', `ombrixDesktop.windows.focus(${JSON.stringify(id)})`),
        { message: 'unknown window', code: 'error' }, id);
    }

    // The hub does not close itself this way.
    assert.equal(await s.value('main', 'ombrixDesktop.windows.closeSelf()'), null);
    await sleep(300);
    assert.equal((await s.value('main', list))[0].id, 'main');

    since = s.mark();
    s.send('app-a-1', 'ombrixDesktop.windows.closeSelf()');
    await s.event('closed', 'app-a-1', since);
    await waitFor(async () => (await s.value('main', list)).map((e) => e.id).join() === 'main,app-b-2',
      { what: 'app-a-1 gone from the list' });
    assert.deepEqual(await s.refusal('main', "ombrixDesktop.windows.focus('app-a-1')"),
      { message: 'unknown window', code: 'error' });

    // Window numbers are never reused.
    assert.deepEqual(await s.value('main', open({ app: 'a', paths: [], search: '' })), { id: 'app-a-3' });
    await s.ready('app-a-3');
  } finally {
    await s.shell.stop();
  }
});

test('obx_windows_open refuses with its texts and uses no window number when it does', async () => {
  const site = suiteSite();
  const home = makeHome();
  const files = tempDir('tamsic-files-');
  const doc = grantedFile(files, 'doc.txt', 'hello');
  const other = grantedFile(files, 'other.txt', 'not granted');
  const s = await start(site, home, { args: [doc] });
  try {
    const cases = [
      [{ app: 'a', paths: [doc, other], search: '' }, `not_allowed: ${other}`, 'not_allowed'],
      [{ app: 'a', paths: ['/etc/passwd'], search: '' }, 'not_allowed: /etc/passwd', 'not_allowed'],
      [{ app: 'a', paths: [], search: 'x=1' }, 'bad search', 'error'],
      [{ app: 'a', paths: [], search: '?a b' }, 'bad search', 'error'],
      [{ app: 'a', paths: [], search: '?a#b' }, 'bad search', 'error'],
      [{ app: 'nosuchapp', paths: [], search: '' }, 'unknown app nosuchapp', 'error'],
      [{ app: 'A', paths: [], search: '' }, 'unknown app', 'error'],
      [{ app: 'vantrel', paths: [], search: '' }, 'unknown app', 'error'],
      [{ app: '', paths: [], search: '' }, 'unknown app', 'error'],
    ];
    for (const [args, message, code] of cases) {
      assert.deepEqual(await s.refusal('main', open(args)), { message, code }, JSON.stringify(args));
    }
    // The raw command with a malformed argument fails before any check.
    const raw = await s.refusal('main', "window.__ombrixInvoke('obx_windows_open', {args: {paths: []}})");
    assert.equal(raw.message, 'invalid args `args` for command `obx_windows_open`: missing field `app`');

    // None of the refusals took a number.
    assert.deepEqual(await s.value('main', open({ app: 'b', paths: [], search: '?' })), { id: 'app-b-1' });
    await s.ready('app-b-1');
    // Only the hub opens windows.
    assert.deepEqual(await s.refusal('app-b-1', open({ app: 'a', paths: [], search: '' })),
      { message: 'not_allowed: only the hub opens windows', code: 'not_allowed' });
    assert.deepEqual(await s.value('main', open({ app: 'a', paths: [], search: '' })), { id: 'app-a-2' });
  } finally {
    await s.shell.stop();
  }
});

test('an app window reopens where it was when it closed, also after a restart', async () => {
  const site = suiteSite();
  const home = makeHome();
  fs.mkdirSync(path.dirname(placesFile(home)), { recursive: true });
  fs.writeFileSync(placesFile(home), JSON.stringify({
    a: { x: 100, y: 80, w: 1000, h: 650, maximized: false },
    b: [50, 60, 500, 300, false],
    c: { x: 5000, y: 0, w: 800, h: 600, maximized: false },
  }));

  let s = await start(site, home);
  let before;
  try {
    assert.deepEqual(await s.value('main', open({ app: 'a', paths: [], search: '' })), { id: 'app-a-1' });
    await s.ready('app-a-1');
    const id = await waitForWindow(s.shell.pid, (name) => name === 'Fixture app a');
    await placedAt(id, { x: 100, y: 80, w: 1000, h: 650 }, 'opened at the remembered place');
    assert.ok(!isMaximized(id));

    execFileSync('xdotool', ['windowmove', id, '300', '200']);
    before = await placedAt(id, { x: 300, y: 200, w: 1000, h: 650 }, 'the window manager moved the frame there');
    // One round trip through the program's main loop: it has seen the move by then.
    await s.value('app-a-1', 'ombrixDesktop.info()');

    // A small place opens at the minimum size; one off every monitor opens maximized.
    assert.deepEqual(await s.value('main', open({ app: 'b', paths: [], search: '' })), { id: 'app-b-2' });
    const bId = await waitForWindow(s.shell.pid, (name) => name === 'Fixture app b');
    await placedAt(bId, { x: 50, y: 60, w: 960, h: 600 }, 'a small place opens at the minimum size');
    assert.ok(!isMaximized(bId));
    assert.deepEqual(await s.value('main', open({ app: 'c', paths: [], search: '' })), { id: 'app-c-3' });
    const cId = await waitForWindow(s.shell.pid, (name) => name === 'Fixture app c');
    await waitFor(() => isMaximized(cId), { what: 'app-c-3 maximized' });

    const since = s.mark();
    s.send('app-a-1', 'ombrixDesktop.windows.closeSelf()');
    await s.event('closed', 'app-a-1', since);
    const saved = JSON.parse(fs.readFileSync(placesFile(home), 'utf8'));
    assert.deepEqual(Object.keys(saved.a), ['x', 'y', 'w', 'h', 'maximized']);
    assert.deepEqual(saved.a, { ...before, maximized: false });
  } finally {
    await s.shell.stop();
  }

  s = await start(site, home);
  try {
    assert.deepEqual(await s.value('main', open({ app: 'a', paths: [], search: '' })), { id: 'app-a-1' });
    await s.ready('app-a-1');
    const id = await waitForWindow(s.shell.pid, (name) => name === 'Fixture app a');
    await placedAt(id, before, 'reopened where it was left');
    assert.ok(!isMaximized(id));
  } finally {
    await s.shell.stop();
  }
});

test('outside suite mode the window commands are off, and closing one\'s own window still answers', async () => {
  const site = suiteSite({ name: 'Single Fixture', suite: false });
  const home = makeHome();
  const s = await start(site, home);
  try {
    const hub = await s.ready('main');
    assert.equal(hub.hasWindows, false, 'no windows group without suite mode');
    const calls = [
      ['obx_windows_list', {}],
      ['obx_windows_focus', { id: 'main' }],
      ['obx_windows_focus_hub', {}],
      ['obx_windows_open', { args: { app: 'a', paths: [], search: '' } }],
    ];
    for (const [name, args] of calls) {
      const r = await s.refusal('main', `window.__ombrixInvoke(${JSON.stringify(name)}, ${JSON.stringify(args)})`);
      assert.equal(r.message, 'off: not the suite', name);
    }
    assert.equal(await s.value('main', "window.__ombrixInvoke('obx_close_window', {})"), null);
    assert.equal(await s.value('main', 'ombrixDesktop.account.closeWindow()'), null);
    // The hub is still there and answering.
    assert.equal((await s.value('main', 'ombrixDesktop.info()')).windowId, 'main');
  } finally {
    await s.shell.stop();
  }
});

test('a termination signal saves the places of open app windows, as a close does', async () => {
  const site = suiteSite();
  const home = makeHome();
  fs.mkdirSync(path.dirname(placesFile(home)), { recursive: true });
  fs.writeFileSync(placesFile(home), JSON.stringify({ a: { x: 100, y: 80, w: 1000, h: 650, maximized: false } }));
  const s = await start(site, home);
  let moved;
  try {
    assert.deepEqual(await s.value('main', open({ app: 'a', paths: [], search: '' })), { id: 'app-a-1' });
    await s.ready('app-a-1');
    const id = await waitForWindow(s.shell.pid, (name) => name === 'Fixture app a');
    await placedAt(id, { x: 100, y: 80, w: 1000, h: 650 }, 'opened at the remembered place');
    execFileSync('xdotool', ['windowmove', id, '210', '170']);
    moved = await placedAt(id, { x: 210, y: 170, w: 1000, h: 650 }, 'the move');
    // One round trip through the program's main loop: it has seen the move by then.
    await s.value('app-a-1', 'ombrixDesktop.info()');
  } finally {
    await s.shell.stop();
  }
  assert.equal((await s.shell.exited).signal, null, 'the program ended by itself');
  const saved = JSON.parse(fs.readFileSync(placesFile(home), 'utf8'));
  assert.deepEqual([saved.a.x, saved.a.y], [moved.x, moved.y]);
});

test('a path through a link out of a folder grant is neither opened in a window nor granted', async () => {
  const site = suiteSite();
  const home = makeHome();
  // A folder chosen earlier that holds a link to the whole file system, beside files it never held.
  const granted = tempDir('tamsic-granted-');
  const outside = tempDir('tamsic-outside-');
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'outside');
  fs.writeFileSync(path.join(granted, 'doc.txt'), 'inside');
  fs.symlinkSync('/', path.join(granted, 'root'));
  fs.symlinkSync(path.join(granted, 'doc.txt'), path.join(granted, 'within'));
  const grantsFile = path.join(home.env.XDG_DATA_HOME, APP_ID, 'grants.json');
  fs.mkdirSync(path.dirname(grantsFile), { recursive: true });
  const seeded = JSON.stringify({ files: [], dirs: [granted] });
  fs.writeFileSync(grantsFile, seeded);

  const through = path.join(granted, 'root', outside);
  const secret = path.join(through, 'secret.txt');
  const read = (p) => `ombrixDesktop.readFile(${JSON.stringify(p)})`;
  const write = (p) => `ombrixDesktop.writeFile(${JSON.stringify(p)}, new TextEncoder().encode('planted'))`;
  const s = await start(site, home);
  try {
    // The file itself, and sheet sets whose folder would be all of / or the outside folder.
    for (const p of [secret, path.join(granted, 'root', 'x.obxsheets'), path.join(through, 'set.obxsheets')]) {
      assert.deepEqual(await s.refusal('main', open({ app: 'a', paths: [p], search: '' })),
        { message: `not_allowed: ${p}`, code: 'not_allowed' }, p);
    }
    // Nothing was granted: no page reaches the outside through the link, or without it.
    assert.deepEqual(await s.value('main', open({ app: 'a', paths: [], search: '' })), { id: 'app-a-1' });
    await s.ready('app-a-1');
    for (const label of ['main', 'app-a-1']) {
      for (const expr of [
        read(secret), read(path.join(outside, 'secret.txt')), read(path.join(granted, 'root', 'etc', 'hostname')),
        write(path.join(through, 'planted.txt')), write(path.join(outside, 'planted.txt')),
        `ombrixDesktop.listDir(${JSON.stringify(through)})`, `ombrixDesktop.stat(${JSON.stringify(secret)})`,
      ]) {
        assert.equal((await s.refusal(label, expr)).code, 'not_allowed', `${label}: ${expr}`);
      }
    }
    assert.deepEqual(fs.readdirSync(outside), ['secret.txt']);
    assert.equal(fs.readFileSync(grantsFile, 'utf8'), seeded);

    // A link that stays inside the folder still opens, and its window reads it.
    const within = path.join(granted, 'within');
    assert.deepEqual(await s.value('main', open({ app: 'b', paths: [within], search: '' })), { id: 'app-b-2' });
    await s.ready('app-b-2');
    assert.deepEqual(await s.value('app-b-2', 'ombrixDesktop.launchFiles()'), [within]);
    assert.equal(await s.value('app-b-2', `new TextDecoder().decode(await ${read(within)})`), 'inside');
  } finally {
    await s.shell.stop();
  }
});
