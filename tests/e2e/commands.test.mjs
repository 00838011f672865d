// Page commands in a real window: the page API, the platform's refusals, the gate against
// foreign pages, the navigation policy with the desktop's opener, popups, titles, fullscreen.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  launch, makeHome, makeSite, reportServer, reportScript, waitFor, waitForWindow, windowsOf,
  windowName, windowState, windowGeometry, sleep, tempDir,
} from './harness.mjs';
import { execFileSync } from 'node:child_process';

const foreignPage = (url) => `<!doctype html><title>Foreign page</title><script>
(async () => {
  const post = (v) => fetch(${JSON.stringify(url)} + '/report', {method: 'POST', body: JSON.stringify(v)});
  let result;
  try { result = {ok: await window.__ombrixInvoke('obx_info', {})}; }
  catch (e) { result = {error: String(e && e.message !== undefined ? e.message : e)}; }
  await post({kind: 'foreign', href: location.href, hasInvoke: typeof window.__ombrixInvoke, result});
})();
</script>`;

let server;
let shell;
let mainId;
let openerLog;

// Points the desktop's handler of https and mailto addresses at a script that logs them.
function installOpener(home) {
  const dir = tempDir('tamsic-opener-');
  openerLog = path.join(dir, 'opened.log');
  const script = path.join(dir, 'opener.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${openerLog}'\n`, { mode: 0o755 });
  const apps = path.join(home.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'obx-opener.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Opener probe', `Exec=${script} %u`,
    'MimeType=x-scheme-handler/https;x-scheme-handler/mailto;', 'NoDisplay=true', '',
  ].join('\n'));
  fs.writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'), [
    '[Default Applications]', 'x-scheme-handler/https=obx-opener.desktop',
    'x-scheme-handler/mailto=obx-opener.desktop', '',
  ].join('\n'));
}

const opened = () => (fs.existsSync(openerLog) ? fs.readFileSync(openerLog, 'utf8').split('\n').filter(Boolean) : []);

before(async () => {
  server = await reportServer();
  // The foreign page's own address is only known once the server listens.
  server.routes['/foreign.html'] = { body: foreignPage(server.url) };
  const site = makeSite('commands', {
    files: { 'app/config.js': reportScript(server) + `window.FOREIGN_URL = ${JSON.stringify(server.url + '/foreign.html')};\n` },
    shellJson: { app: 'cmds', name: 'Commands App', version: '3.1.4' },
  });
  const home = makeHome();
  installOpener(home);
  shell = launch({ site, home });
  mainId = await waitForWindow(shell.pid, (name) => name === 'Commands App' || name === 'Commands fixture');
});

after(async () => {
  await shell?.stop();
  server?.close();
});

test('the page API answers info and the platform refuses bad calls with clear texts', async () => {
  const r = await server.next((x) => x.kind === 'basic');
  assert.deepEqual(r.infoKeys, ['app', 'name', 'platform', 'shell', 'suite', 'version', 'windowId']);
  assert.deepEqual(r.info.ok, {
    app: 'cmds', name: 'Commands App', platform: 'linux', shell: '0.4.0', suite: false,
    version: '3.1.4', windowId: 'main',
  });
  assert.deepEqual(r.members, [
    'version', 'openDialog', 'saveDialog', 'openFolderDialog', 'readFile', 'writeFile', 'stat',
    'listDir', 'launchFiles', 'onOpenFiles', 'info', 'account', 'cloud', 'updates',
  ]);
  assert.equal(r.unknown.error, 'unknown command obx_nope');
  assert.equal(r.wrongCase.error, 'unknown command Obx_info');
  assert.equal(r.fullscreenString.error,
    'invalid args `on` for command `obx_set_fullscreen`: invalid type: string "yes", expected a boolean');
  assert.equal(r.fullscreenMissing.error,
    'invalid args `on` for command `obx_set_fullscreen`: missing required key on');
  assert.equal(r.rawWhereArgs.error, 'command obx_stat expects an argument object, not raw bytes');
});

test('window.open of app addresses makes popup-0 and popup-1 without the page API', async () => {
  const before = opened().length;
  server.command('popups');
  const o = await server.next((x) => x.kind === 'opened');
  assert.deepEqual(o, { kind: 'opened', a: true, b: true, c: true });
  await waitFor(() => server.reports.filter((x) => x.kind === 'popup').length >= 2, { what: 'two popups' });
  const popups = server.reports.filter((x) => x.kind === 'popup');
  assert.deepEqual(popups.map((p) => p.info.windowId).sort(), ['popup-0', 'popup-1']);
  for (const p of popups) {
    assert.equal(p.hasApi, 'undefined', JSON.stringify(p));
    assert.equal(p.hasFlags, 'undefined');
    assert.equal(p.opener, true);
  }
  // The foreign address went to the desktop and used no popup number.
  await waitFor(() => opened().length > before, { what: 'the opener' });
  assert.ok(opened().includes('https://example.invalid/popup'));
});

test('a foreign page may call no command, even one in a shell window', async () => {
  server.command('foreign-popup');
  const f = await server.next((x) => x.kind === 'foreign');
  assert.match(f.href, /^http:\/\/127\.0\.0\.1:/);
  assert.equal(f.hasInvoke, 'function');
  assert.equal(f.result.error, 'Command obx_info not allowed by ACL');
});

test('a link to a foreign site goes to the desktop and the page stays', async () => {
  const before = opened().length;
  server.command('foreign-link');
  const r = await server.next((x) => x.kind === 'after-link');
  assert.equal(r.href, 'ombrix://localhost/index.html');
  await waitFor(() => opened().length > before, { what: 'the opener' });
  assert.ok(opened().includes('https://example.invalid/outside?x=1'));
});

test('the window title follows the document title and keeps it when it empties', async () => {
  server.command('title');
  await waitFor(() => windowName(mainId) === 'Changed title', { what: 'the new title' });
  await server.next((x) => x.kind === 'title-emptied');
  await sleep(300);
  assert.equal(windowName(mainId), 'Changed title');
});

test('element fullscreen takes the window fullscreen and back', async () => {
  // Fullscreen needs a user gesture: click the page's full-size button.
  const quiet = (args) => {
    try {
      execFileSync('xdotool', args, { stdio: 'ignore' });
      return true;
    } catch {
      return false;
    }
  };
  for (const id of windowsOf(shell.pid)) if (id !== mainId) quiet(['windowminimize', id]);
  // The window manager may refuse an activation while windows are still being minimized.
  await waitFor(() => quiet(['windowactivate', '--sync', mainId]), { what: 'main activated' });
  const g = windowGeometry(mainId);
  // A click the busy window manager lets go by is made again; one more on the full-size button
  // of a fullscreen page asks for what it has.
  const fullscreen = () => windowState(mainId).includes('_NET_WM_STATE_FULLSCREEN');
  await waitFor(async () => {
    if (fullscreen()) return true;
    quiet(['windowactivate', '--sync', mainId]);
    quiet(['mousemove', String(g.x + g.width - 150), String(g.y + g.height - 150), 'click', '1']);
    return waitFor(fullscreen, { timeout: 5000, what: 'fullscreen' }).catch(() => false);
  }, { timeout: 60000, what: 'fullscreen after a click on the page', seen: () => windowState(mainId) || 'no state' });
  server.command('fullscreen-off');
  const off = await server.next((x) => x.kind === 'fullscreen-off');
  assert.equal(off.on, false);
  await waitFor(() => !windowState(mainId).includes('_NET_WM_STATE_FULLSCREEN'), { what: 'not fullscreen' });
});
