// e2e: netns
// The sign-in window: its size, fixed size, place and owner as the window manager sees them, one
// window however often it is opened, the keys that close it, and a sign-in made from its page
// against a fake website while the window comes and goes. The hub page of the suite fixture runs
// the agent, which evaluates what the test hands it.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  makeHome, makeSite, reportServer, waitFor, waitForWindow, windowsOf,
  windowName, sleep, pixelsOfColor, pressUntil,
} from './harness.mjs';
import { startAgents } from './agent.mjs';
import { httpsPeer } from './https_peer.mjs';
import { startKeyring } from './services.mjs';

const TITLE = 'Sign in to app.ombrix.example';
const routes = {};
const server = await reportServer(routes);
// Before any program runs: a store that D-Bus would start for the program has no collection.
const keyring = await startKeyring();
after(async () => {
  server.close();
  await keyring.stop();
});

function x(cmd, args) {
  return execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

// Starts the program on the suite fixture with `shellJson`; `value(expr)` evaluates in "main".
async function start(shellJson) {
  const agents = await startAgents(server, routes, { site: makeSite('suite', { shellJson }), home: makeHome() });
  const { run, shell } = agents;
  const mine = (pred) => (r) => r && r.run === run && pred(r);
  const call = (expr) => agents.call('main', expr);
  const listen = await call(`(ombrixDesktop.account && ombrixDesktop.account.onChange((s) => report({run: ${JSON.stringify(run)}, account: s})), 1)`);
  assert.ok(listen.ok, listen.message);
  const mainId = await waitForWindow(shell.pid, (name) => name !== TITLE);
  const statuses = (pred) => server.next(mine((r) => r.account && pred(r.account)));
  return { shell, call, mainId, statuses };
}

const signInWindows = (pid) => windowsOf(pid).filter((id) => {
  try {
    return windowName(id) === TITLE;
  } catch {
    return false;
  }
});

// The inner window's place on the screen, and the frame the window manager put around it.
function placeOf(id) {
  const info = x('xwininfo', ['-id', id]);
  const field = (name) => Number(new RegExp(`${name}:\\s*(-?\\d+)`).exec(info)[1]);
  const ext = /=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)/.exec(x('xprop', ['-id', id, '_NET_FRAME_EXTENTS']));
  const [left, right, top, bottom] = ext ? ext.slice(1).map(Number) : [0, 0, 0, 0];
  return {
    x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'),
    w: field('Width'), h: field('Height'), left, right, top, bottom,
  };
}

const activeWindow = () => x('xdotool', ['getactivewindow']);

// The page's primary button, light and dark: it is drawn once the page has shown a view, and
// the page gives that button the focus as it shows the view.
const PRIMARY = ['#b3122e', '#ff6b81'];
const viewShown = (id) => pixelsOfColor(id, PRIMARY) > 200;

// The sign-in window, once its page has shown a view and so placed its focus.
function shownWindow(pid) {
  const [id] = signInWindows(pid);
  return id !== undefined && viewShown(id) ? id : undefined;
}

// Presses `keys` in the sign-in window of `shell` until `done` holds, each time once the page
// shows its view. `reopen` opens the window again when an earlier try closed it.
function pressInWindow(shell, keys, done, what, { reopen } = {}) {
  let id;
  return pressUntil({
    id: () => id,
    keys,
    done,
    what,
    ready: async () => {
      if (reopen && signInWindows(shell.pid).length === 0) await reopen();
      id = shownWindow(shell.pid);
      return id !== undefined;
    },
    seen: () => `sign-in windows ${JSON.stringify(signInWindows(shell.pid))}, the view ${id && viewShown(id) ? 'shown' : 'not shown'}`,
  });
}

test('the sign-in window: 460 by 520, fixed, centred, above main, one window, Escape closes', async () => {
  const { shell, call, mainId } = await start({ name: 'Account Fixture' });
  try {
    const opened = await call('ombrixDesktop.account.open()');
    assert.ok(opened.ok, opened.message);
    assert.equal(opened.value, null);
    const id = await waitForWindow(shell.pid, (name) => name === TITLE);

    const hints = x('xprop', ['-id', id, 'WM_NORMAL_HINTS']);
    assert.match(hints, /minimum size: 460 by 520/, hints);
    assert.match(hints, /maximum size: 460 by 520/, hints);
    const transient = /window id # (0x[0-9a-f]+)/.exec(x('xprop', ['-id', id, 'WM_TRANSIENT_FOR']));
    assert.ok(transient, 'the sign-in window has an owner');
    assert.equal(Number(transient[1]), Number(mainId));

    // Centred on the 1920 by 1080 screen: the window is placed before the window manager adds
    // its frame, so the frame's corner stands where the centred inner size puts it.
    const p = await waitFor(() => {
      const q = placeOf(id);
      return q.w === 460 && q.h === 520 ? q : null;
    }, { what: 'the inner size 460 by 520' });
    const corner = [p.x - p.left, p.y - p.top];
    assert.ok(Math.abs(corner[0] - 730) <= 1 && Math.abs(corner[1] - 280) <= 1, JSON.stringify(p));

    // A second open brings the same window forward; it is neither doubled nor moved.
    x('xdotool', ['windowactivate', '--sync', mainId]);
    await waitFor(() => Number(activeWindow()) === Number(mainId), { what: 'main active' });
    const again = await call('ombrixDesktop.account.open()');
    assert.ok(again.ok, again.message);
    await waitFor(() => Number(activeWindow()) === Number(id), { what: 'the sign-in window active' });
    assert.deepEqual(signInWindows(shell.pid), [id]);
    const q = placeOf(id);
    assert.deepEqual([q.x, q.y, q.w, q.h], [p.x, p.y, p.w, p.h]);

    await pressInWindow(shell, ['Escape'], () => signInWindows(shell.pid).length === 0, 'Escape closes it');
    // Only the sign-in window went; the hub still answers.
    const info = await call('ombrixDesktop.info()');
    assert.equal(info.value.windowId, 'main');

    // The page shows the signed-out view with "Get a code" focused: the next button is "Not
    // now", which closes the window too. Should a try's Tab go astray and its space press "Get a
    // code", that sign-in fails here (no website) and the page shows the same view again.
    await call('ombrixDesktop.account.open()');
    await waitForWindow(shell.pid, (name) => name === TITLE);
    await pressInWindow(shell, ['Tab', 'space'], () => signInWindows(shell.pid).length === 0, '"Not now" closes it');
  } finally {
    await shell.stop();
  }
});

test('a build without sign-in opens no window and says so', async () => {
  const { shell, call } = await start({ name: 'Account Fixture', account: false });
  try {
    const r = await call('window.__ombrixInvoke("obx_account_window", {})');
    assert.equal(r.ok, false);
    assert.equal(r.message, 'off: this build has no sign-in');
    const members = await call('Object.keys(ombrixDesktop)');
    assert.ok(!members.value.includes('account') && !members.value.includes('cloud'));
    await sleep(1000);
    assert.deepEqual(signInWindows(shell.pid), []);
  } finally {
    await shell.stop();
  }
});

test('a sign-in from the window\'s own buttons goes on after Escape; the window then shows who', async (t) => {
  const site = await httpsPeer({ cert: 'app', port: 443, t });
  let approved = false;
  site.route('POST /api/v1/device/code', {
    json: {
      data: {
        device_code: 'dev-123', user_code: 'WDJB-MJHT', verification_uri: 'https://app.ombrix.example/device',
        expires_in: 600, interval: 1,
      },
    },
  });
  site.route('POST /api/v1/device/token', () => (approved
    ? { json: { data: { access_token: 'obx_window-test-token' } } }
    : { status: 400, json: { code: 'authorization_pending' } }));
  site.route('GET /api/v1/me', { json: { data: { user: { name: 'Ada', email: 'ada@example.org' } } } });
  site.route('POST /api/v1/logout', { status: 204 });
  const polls = () => site.requestsFor('/api/v1/device/token').length;
  const { shell, call, statuses } = await start({ name: 'Account Fixture' });
  try {
    await call('ombrixDesktop.account.open()');
    await waitForWindow(shell.pid, (name) => name === TITLE);
    // "Get a code" has the focus in the signed-out view.
    await pressInWindow(shell, ['space'], () => site.requestsFor('/api/v1/device/code').length > 0, 'a sign-in started');
    const waiting = await statuses((s) => s.state === 'waiting');
    assert.equal(waiting.account.code, 'WDJB-MJHT');
    await waitFor(() => polls() > 0, { what: 'a first poll' });

    await pressInWindow(shell, ['Escape'], () => signInWindows(shell.pid).length === 0, 'Escape closes it');
    const closedAt = polls();
    await waitFor(() => polls() > closedAt, { what: 'a poll after the window closed' });
    approved = true;
    const signedIn = await statuses((s) => s.state === 'signed_in');
    assert.deepEqual(signedIn.account.user, { name: 'Ada', email: 'ada@example.org' });

    // Opened again, the window shows the signed-in view: "Done" has the focus and the button
    // before it signs out.
    // A try whose keys came in part may have pressed "Done", which closes the window: it is
    // opened again for the next.
    const open = () => call('ombrixDesktop.account.open()');
    await open();
    await waitForWindow(shell.pid, (name) => name === TITLE);
    await pressInWindow(shell, ['shift+Tab', 'space'], () => site.requestsFor('/api/v1/logout').length > 0,
      'the sign-out request', { reopen: open });
    const logout = await site.next((q) => q.pathname === '/api/v1/logout');
    assert.equal(logout.header('authorization'), 'Bearer obx_window-test-token');
    await statuses((s) => s.state === 'signed_out');
  } finally {
    await shell.stop();
    await site.close();
  }
});
