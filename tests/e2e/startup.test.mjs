// Start-up of the real program: the window "main", the site scheme, the site root rule, single
// instance and the start failures.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  BIN, launch, makeHome, makeSite, reportServer, reportScript, waitForWindow, windowsOf,
  windowName, windowState, isMaximized, tempDir, sleep, waitFor, APP_ID,
} from './harness.mjs';

const server = await reportServer();
after(() => server.close());

function basicSite(shellJson) {
  return makeSite('basic', { files: { 'app/config.js': reportScript(server) }, shellJson });
}

const header = (load, name) =>
  load.headers.filter(([n]) => n.toLowerCase() === name.toLowerCase()).map(([, v]) => v);

test('main opens maximized, titled with the shell.json name, and serves the site', async () => {
  const site = basicSite({
    name: 'Basic Fixture App',
    headers: { 'X-Zeta': 'last', 'Content-Security-Policy': "default-src 'self' ombrix: http://127.0.0.1:*" },
  });
  const home = makeHome();
  const shell = launch({ site, home });
  try {
    const id = await waitForWindow(shell.pid, (name) => name === 'Basic Fixture App');
    const r = await server.next((x) => x.kind === 'basic');
    assert.equal(r.href, 'ombrix://localhost/index.html');
    assert.deepEqual(r.flags, { account: true, suite: false });
    assert.equal(r.css, 'sans-serif', 'the style sheet loaded through the scheme');

    const json = r.loads.json;
    assert.equal(json.status, 200);
    assert.equal(json.body, '{"hello":"world"}\n');
    assert.deepEqual(header(json, 'content-type'), ['application/json; charset=utf-8']);
    assert.deepEqual(header(json, 'x-content-type-options'), ['nosniff']);
    assert.deepEqual(header(json, 'cache-control'), ['no-cache']);
    assert.deepEqual(header(json, 'x-zeta'), ['last']);
    assert.equal(header(json, 'content-security-policy').length, 1);

    assert.equal(r.loads.missing.status, 404);
    assert.equal(r.loads.missing.body, 'Not found');
    assert.deepEqual(header(r.loads.missing, 'x-zeta'), ['last']);
    assert.deepEqual(header(r.loads.missing, 'content-type'), ['text/plain; charset=utf-8']);

    assert.equal(r.loads.account.status, 200);
    assert.match(r.loads.account.body, /<html/i);
    assert.deepEqual(header(r.loads.account, 'x-zeta'), ['last']);
    assert.deepEqual(header(r.loads.account, 'content-type'), ['text/html; charset=utf-8']);

    assert.equal(r.loads.head.status, 200);
    assert.equal(r.loads.head.body, '');

    // The window manager applies the maximize after mapping.
    await waitFor(() => isMaximized(id), { what: 'a first start opens maximized', seen: () => windowState(id) });
  } finally {
    await shell.stop();
  }
});

test('without shell.json the title is the product name; a window-state entry keeps main unmaximized', async () => {
  const site = basicSite();
  const home = makeHome();
  const cfg = path.join(home.env.XDG_CONFIG_HOME, APP_ID);
  fs.mkdirSync(cfg, { recursive: true });
  fs.writeFileSync(path.join(cfg, '.window-state.json'), '{"main":null}');
  const shell = launch({ site, home });
  try {
    const id = await waitForWindow(shell.pid, (name) => name === 'Tamsic' || name === 'Basic fixture');
    await server.next((x) => x.kind === 'basic' && x.flags);
    await sleep(500);
    assert.ok(!isMaximized(id));
  } finally {
    await shell.stop();
  }
});

test('the resource folder app wins over OMBRIX_DESKTOP_ROOT unless it lacks index.html', async () => {
  // An installed layout: bin/tamsic with lib/tamsic/ beside it.
  const root = tempDir('tamsic-install-');
  fs.mkdirSync(path.join(root, 'bin'));
  const libDir = path.join(root, 'lib', 'tamsic');
  fs.mkdirSync(path.join(libDir, 'app'), { recursive: true });
  fs.copyFileSync(BIN, path.join(root, 'bin', 'tamsic'));
  fs.chmodSync(path.join(root, 'bin', 'tamsic'), 0o755);
  const buildLib = path.join(path.dirname(BIN), '..', 'lib', 'tamsic');
  for (const f of fs.readdirSync(buildLib)) {
    if (f.endsWith('.so')) fs.copyFileSync(path.join(buildLib, f), path.join(libDir, f));
  }
  fs.writeFileSync(path.join(libDir, 'app', 'index.html'),
    `<!doctype html><title>installed</title><script>${reportScript(server)}report({kind:'installed'})</script>`);
  fs.writeFileSync(path.join(libDir, 'shell.json'), '{"name":"Installed App"}');
  const elsewhere = basicSite({ name: 'Elsewhere App' });
  const bin = path.join(root, 'bin', 'tamsic');

  let shell = launch({ site: elsewhere, home: makeHome(), bin });
  try {
    await waitForWindow(shell.pid, (name) => name === 'Installed App');
    await server.next((x) => x.kind === 'installed');
  } finally {
    await shell.stop();
  }

  fs.rmSync(path.join(libDir, 'app', 'index.html'));
  shell = launch({ site: elsewhere, home: makeHome(), bin });
  try {
    await waitForWindow(shell.pid, (name) => name === 'Elsewhere App');
  } finally {
    await shell.stop();
  }
});

test('a second start hands over and ends with status 0 without a second window', async () => {
  const site = basicSite({ name: 'Single App' });
  const home = makeHome();
  const first = launch({ site, home });
  try {
    await waitForWindow(first.pid, (name) => name === 'Single App');
    const second = launch({ site, home, args: ['--flag', 'nothing-here.txt'] });
    const { code } = await second.exited;
    assert.equal(code, 0, second.out.stderr);
    await sleep(500);
    assert.equal(windowsOf(second.pid).length, 0);
    assert.equal(windowsOf(first.pid).length, 1);
  } finally {
    await first.stop();
  }
});

test('options meant for GLib are skipped: the first start still opens its window', async () => {
  // GLib would take this one and turn the process into a D-Bus service without a window.
  const site = basicSite({ name: 'Optioned App' });
  const shell = launch({ site, home: makeHome(), args: ['--gapplication-service'] });
  try {
    await waitForWindow(shell.pid, (name) => name === 'Optioned App');
    assert.equal(shell.proc.exitCode, null, shell.out.stderr);
  } finally {
    await shell.stop();
  }
});

test('without a session bus the shell still starts alone', async () => {
  const site = basicSite({ name: 'Busless App' });
  const shell = launch({
    site, home: makeHome(), env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' },
  });
  try {
    await waitForWindow(shell.pid, (name) => name === 'Busless App');
  } finally {
    await shell.stop();
  }
});

test('without a display the start fails with the toolkit text', async () => {
  const shell = launch({
    site: basicSite(), home: makeHome(), env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined },
  });
  const { code } = await shell.exited;
  assert.notEqual(code, 0);
  assert.match(shell.out.stderr, /Failed to initialize gtk backend!/);
});
