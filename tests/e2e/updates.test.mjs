// e2e: netns
// Self-update with the real program: a fake feed and package server over HTTPS with a per-run
// CA, packages signed by the real minisign and built by dpkg-deb, and fakes of pkexec, zenity,
// kdialog and sudo first on PATH that record what they get. Installing runs a copy of the
// program, never the build tree's own file.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { APP_ID, BIN, launch, makeHome, makeSite, reportServer, reportScript, tempDir, waitDrawn, waitFor, waitForWindow } from './harness.mjs';
import { httpsPeer, WEBSITE_HOST } from './https_peer.mjs';
import { keys, outerPlace, readJson, windowsTitled } from './probe.mjs';
import { startAgents } from './agent.mjs';

// Waits for a window titled `title` and gives it the input focus. Boxes come one at a time
// here, and a new one may get the window id of one that has gone.
async function focusWindow(title, { timeout = 20000 } = {}) {
  const id = await waitFor(() => windowsTitled(title)[0], { timeout, what: `a window "${title}"` });
  await waitDrawn(id, { what: `the window "${title}" drawn` });
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  return id;
}

const server = await reportServer();
const feed = await httpsPeer({ cert: 'app' });
const work = tempDir('tamsic-updates-');
const made = [work];
after(async () => {
  server.close();
  await feed.close();
  for (const d of made) fs.rmSync(d, { recursive: true, force: true });
});

const sh = (cmd, opts = {}) => execFileSync('sh', ['-c', cmd], { encoding: 'utf8', ...opts });
const b64 = (file) => fs.readFileSync(file).toString('base64');

// Two key pairs made by the tool itself.
for (const k of ['good', 'other']) sh(`minisign -G -W -p ${work}/${k}.pub -s ${work}/${k}.key >/dev/null`);
const PUBKEY = b64(`${work}/good.pub`);

function sign(file, { key = 'good', comment = 'version:0.5.0', legacy = false } = {}) {
  const out = `${file}.${key}.${legacy ? 'l' : 'p'}.minisig`;
  execFileSync('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', `${work}/${key}.key`, '-m', file, '-x', out, '-t', comment], { stdio: 'ignore' });
  return b64(out);
}

// A real Debian package whose control member names `version`.
function makeDeb(version) {
  const root = path.join(work, `deb-${version}`);
  fs.mkdirSync(path.join(root, 'DEBIAN'), { recursive: true });
  fs.mkdirSync(path.join(root, 'usr/share/doc/tamsic-fixture'), { recursive: true });
  fs.writeFileSync(path.join(root, 'usr/share/doc/tamsic-fixture/marker'), `fixture ${version}\n`);
  fs.writeFileSync(path.join(root, 'DEBIAN/control'),
    `Package: tamsic-fixture\nVersion: ${version}\nArchitecture: all\nMaintainer: Tests <t@example.invalid>\nDescription: update fixture\n`);
  const out = path.join(work, `tamsic-${version}.deb`);
  execFileSync('dpkg-deb', ['--root-owner-group', '--build', root, out], { stdio: 'ignore' });
  return out;
}
const DEB = makeDeb('0.5.0');
const OLD_DEB = makeDeb('0.3.0');
const DEB_BYTES = fs.readFileSync(DEB);
feed.route('/pkg.deb', { body: DEB_BYTES, headers: { 'Content-Type': 'application/octet-stream' } });
feed.route('/never.deb', { body: DEB_BYTES });
feed.route('/old.deb', { body: fs.readFileSync(OLD_DEB) });
const RPM = path.join(work, 'rpm.bin');
fs.writeFileSync(RPM, Buffer.concat([Buffer.from([0xed, 0xab, 0xee, 0xdb]), Buffer.alloc(200)]));
feed.route('/pkg.rpm', { body: fs.readFileSync(RPM) });
feed.route('/gone.deb', { status: 404, body: 'no' });

const release = (extra = {}) => ({ version: '0.5.0', url: `${feed.origin}/pkg.deb`, signature: sign(DEB), ...extra });

// A copy of the program installed as a deb would be: bin/tamsic with lib/tamsic beside it,
// holding the web-process extension and the package-kind record.
function installCopy(kind = 'deb') {
  const root = tempDir('tamsic-copy-');
  made.push(root);
  fs.mkdirSync(path.join(root, 'bin'));
  fs.copyFileSync(BIN, path.join(root, 'bin/tamsic'));
  fs.chmodSync(path.join(root, 'bin/tamsic'), 0o755);
  fs.cpSync(path.join(path.dirname(BIN), '../lib/tamsic'), path.join(root, 'lib/tamsic'), { recursive: true });
  if (kind) fs.writeFileSync(path.join(root, 'lib/tamsic/bundle-type'), `${kind}\n`);
  return { root, bin: path.join(root, 'bin/tamsic') };
}

// Fakes of the install tools. Each records its arguments and standard input; `modes` says
// which ones exist and whether they succeed. A succeeding pkexec or sudo stands in for dpkg:
// it keeps the package's bytes and renames a marker program over the program copy, as dpkg
// replaces a file, so the restart shows.
function fakeTools(copy, modes, { password = '' } = {}) {
  const dir = tempDir('tamsic-tools-');
  made.push(dir);
  const log = path.join(dir, 'log');
  fs.mkdirSync(log);
  // The marker lists its descriptors with its output moved for good (exec), so the shell keeps
  // no saved copies of the old streams, and names its arguments last, when all is written.
  const marker = `#!/bin/sh\nPATH=/usr/bin:/bin\nprintf '%s\\n' "$@" > '${log}/args.tmp'\nexec > '${log}/marker-fds' 2>&1\nls -l /proc/$$/fd\nmv '${log}/args.tmp' '${log}/marker-args'\nexec sleep 60\n`;
  fs.writeFileSync(path.join(dir, 'marker'), marker);
  for (const [tool, mode] of Object.entries(modes)) {
    let body = `#!/bin/sh\nPATH=/usr/bin:/bin\nn=$(ls '${log}' | grep -c '^call-')\nprintf '%s\\n' "$(basename "$0")" "$@" > '${log}/call-'$n\ncat > '${log}/stdin-'$n\n`;
    if (mode === 'ok' && (tool === 'pkexec' || tool === 'sudo')) {
      body += `for a; do f="$a"; done\ncp "$f" '${log}/installed'\ncp '${dir}/marker' '${copy.bin}.new' && chmod 755 '${copy.bin}.new' && mv '${copy.bin}.new' '${copy.bin}'\nexit 0\n`;
    } else if (mode === 'ok') {
      body += `printf '%s\\n' '${password.replace(/'/g, `'\\''`)}'\nexit 0\n`;
    } else {
      body += 'exit 1\n';
    }
    fs.writeFileSync(path.join(dir, tool), body);
    fs.chmodSync(path.join(dir, tool), 0o755);
  }
  const calls = () => fs.readdirSync(log).filter((f) => f.startsWith('call-')).sort((a, b) => Number(a.slice(5)) - Number(b.slice(5)))
    .map((f) => {
      const n = f.slice(5);
      const [tool, ...args] = fs.readFileSync(path.join(log, f), 'utf8').trimEnd().split('\n');
      return { tool, args, stdin: fs.readFileSync(path.join(log, `stdin-${n}`), 'utf8') };
    });
  return { dir, log, calls };
}

// The command the shell hands pkexec or sudo: a shell that copies the sealed package into a
// folder of root's own, checks its digest and installs that copy. Arguments as the fakes note
// them, one a line (the script spans several).
function installCommand(args) {
  const at = args.indexOf('/bin/sh');
  assert.ok(at >= 0 && args[at + 1] === '-c', JSON.stringify(args));
  const end = args.indexOf('tamsic-install', at);
  assert.ok(end > at, JSON.stringify(args));
  const rest = args.slice(end + 1);
  assert.equal(rest.length, 5, JSON.stringify(rest));
  const [tool, option, digest, size, source] = rest;
  return { before: args.slice(0, at), tool, option, digest, size: Number(size), source };
}
const b2sum = (bytes) => crypto.createHash('blake2b512').update(bytes).digest('hex');
// The package folders of the run's temporary folder.
const packageFolders = () => fs.readdirSync(os.tmpdir()).filter((n) => n.startsWith('tamsic-update-'));

const SYSTEM_TOOLS = path.join(work, 'system-tools');
fs.mkdirSync(SYSTEM_TOOLS);
for (const t of ['dpkg', 'dpkg-deb', 'tar', 'rm']) fs.symlinkSync(sh(`command -v ${t}`).trim(), path.join(SYSTEM_TOOLS, t));

let nextId = 0;
// Each start's page polls under a name of its own: a page that has gone leaves a poll behind.
let target = 'none';
let starts = 0;
async function ask(op) {
  const id = ++nextId;
  server.command(JSON.stringify({ id, op }), target);
  return server.next((r) => r.kind === 'result' && r.id === id, 120000);
}
const check = () => ask('check');

function start({ shellJson, copy, tools, args = [], marker, env: extra = {} } = {}) {
  target = `start-${++starts}`;
  const files = {
    'app/config.js': reportScript(server) + `window.POLL_TARGET = ${JSON.stringify(target)};\n` +
      (marker ? `window.UPDATE_MARKER = ${JSON.stringify(marker)};\n` : ''),
  };
  const site = makeSite('updates', { files, shellJson });
  const home = makeHome();
  // With fake tools the program's PATH holds them and the dpkg tools it reads packages
  // with, nothing else: a real sudo or pkexec of the machine must never run.
  const env = { ...(tools ? { PATH: `${tools.dir}:${SYSTEM_TOOLS}` } : {}), ...extra };
  const started = Date.now();
  const shell = launch({ site, home, args, env, bin: copy ? copy.bin : BIN });
  shell.started = started;
  return shell;
}
const loadsBefore = () => server.reports.filter((r) => r.kind === 'loaded').length;
async function loaded(count) {
  await waitFor(() => server.reports.filter((r) => r.kind === 'loaded').length > count, { timeout: 30000, what: 'the page' });
}
const feedConfig = (endpoint = `${feed.origin}/feed`, extra = {}) => ({ updates: { endpoint, pubkey: PUBKEY, ...extra } });

test('without a feed a check answers "off"; a feed that is no address gives "bad feed address"', async () => {
  for (const [shellJson, want] of [[undefined, { value: 'off' }], [feedConfig('https://'), { error: 'bad feed address', code: 'error' }]]) {
    const n = loadsBefore();
    const shell = start({ shellJson });
    try {
      await loaded(n);
      assert.deepEqual(pick(await check()), want);
      assert.deepEqual(pick(await check()), want, 'busy went back to false');
    } finally {
      await shell.stop();
    }
  }
});

function pick(r) {
  return r.error !== undefined ? { error: r.error, code: r.code } : { value: r.value };
}

test('the feed request fills the placeholders; 204 and versions not newer are "current"', async () => {
  const endpoint = `${feed.origin}/feed/{{target}}/{{arch}}/{{current_version}}?kind={{bundle_type}}&v={{current_version}}`;
  const copy = installCopy('deb');
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(endpoint), copy });
  try {
    await loaded(n);
    feed.route('/feed/linux/x86_64/0.4.0', { status: 204, body: 'ignored' });
    assert.deepEqual(pick(await check()), { value: 'current' });
    const req = await feed.next((r) => r.pathname === '/feed/linux/x86_64/0.4.0');
    assert.equal(req.path, '/feed/linux/x86_64/0.4.0?kind=deb&v=0.4.0');
    assert.equal(req.header('accept'), 'application/json');
    assert.match(req.header('user-agent'), /^tamsic-updater\/0\.4\.0$/);
    // The page's check tells the person.
    await waitFor(() => windowsTitled('No update').length > 0, { what: 'the "No update" box' });

    for (const version of ['0.4.0', 'v0.3.9', '0.4.0-rc.1']) {
      feed.route('/feed/linux/x86_64/0.4.0', { json: release({ version }), headers: { 'Content-Type': 'text/plain' } });
      assert.deepEqual(pick(await check()), { value: 'current' }, version);
    }
  } finally {
    await shell.stop();
  }
});

test('feed failures are "network: " errors and leave the next check free to run', async () => {
  const copy = installCopy('deb');
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/bad`), copy });
  const closed = await httpsPeer({ cert: 'app' });
  const closedOrigin = closed.origin;
  await closed.close();
  const untrusted = await httpsPeer({ cert: 'untrusted' });
  untrusted.route('/feed', { json: release() });
  try {
    await loaded(n);
    const entry = { url: `${feed.origin}/pkg.deb`, signature: 'S' };
    const cases = [
      ['404', { status: 404, body: '{}' }, /^network: Could not fetch a valid release JSON from the remote$/],
      ['500', { status: 500, body: '{}' }, /^network: Could not fetch a valid release JSON from the remote$/],
      ['malformed', { body: '{"version":"0.5.0",' }, /^network: /],
      ['duplicate key', { body: '{"version":"0.5.0","version":"0.6.0","url":"https://x/","signature":"S"}' }, /^network: .*version/],
      ['bad date', { json: release({ pub_date: 'yesterday' }) }, /^network: invalid value for `pub_date`: /],
      ['no url', { json: { version: '0.5.0', signature: 'S' } }, /^network: the `url` field was not set on the updater response$/],
      ['no signature', { json: { version: '0.5.0', url: `${feed.origin}/pkg.deb` } }, /^network: the `signature` field was not set on the updater response$/],
      ['other platforms only', { json: { version: '0.1.0', platforms: { 'darwin-aarch64': entry } } }, /^network: None of the fallback platforms `linux-x86_64-deb, linux-x86_64`/],
      ['no version', { json: { url: `${feed.origin}/pkg.deb`, signature: 'S' } }, /^network: .*version/],
      ['oversized body', { stream: { size: 11 * 1024 * 1024, byte: 0x20 } }, /^network: /],
      ['countless small values', { body: JSON.stringify({ ...release(), x: new Array(3e6).fill({}) }) }, /^network: more than 10000 values in the JSON text$/],
      ['redirect to http', { status: 302, headers: { Location: `http://${WEBSITE_HOST}:${feed.port}/x` } }, /^network: /],
    ];
    for (const [name, answer, want] of cases) {
      feed.route('/bad', answer);
      const r = await check();
      assert.equal(r.code, 'network', `${name}: ${JSON.stringify(r)}`);
      assert.match(r.error, want, name);
    }
    // A redirect to https is followed: the release it leads to is offered, and declined here.
    feed.route('/bad', { status: 302, headers: { Location: `${feed.origin}/moved` } });
    feed.route('/moved', { status: 204 });
    assert.deepEqual(pick(await check()), { value: 'current' });
    await feed.next((r) => r.pathname === '/moved');
  } finally {
    await shell.stop();
    await untrusted.close();
  }
  // Connection refused and an untrusted certificate, each from a feed of its own.
  for (const [endpoint, name] of [[`${closedOrigin}/feed`, 'refused'], [`${untrusted.origin}/feed`, 'untrusted']]) {
    const m = loadsBefore();
    const s = start({ shellJson: feedConfig(endpoint) });
    try {
      await loaded(m);
      const r = await check();
      assert.equal(r.code, 'network', `${name}: ${JSON.stringify(r)}`);
    } finally {
      await s.stop();
    }
  }
});

test('a feed that stalls ends the check after a minute of silence, and busy is false again', async () => {
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/stall`) });
  try {
    await loaded(n);
    feed.route('/stall', { stall: true });
    const first = check();
    await feed.next((r) => r.pathname === '/stall');
    assert.deepEqual(pick(await check()), { value: 'busy' }, 'a second check while the first runs');
    const r = await first;
    assert.equal(r.code, 'network', JSON.stringify(r));
    feed.route('/stall', { status: 204 });
    assert.deepEqual(pick(await check()), { value: 'current' });
  } finally {
    await shell.stop();
  }
});

test('the prompt holds the check: a second check is "busy", closing the prompt is "declined"', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'ok' });
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/prompt`), copy, tools });
  try {
    await loaded(n);
    feed.route('/prompt', { json: release({ version: 'v0.5.0' }) });
    const first = check();
    await focusWindow('Update available');
    assert.deepEqual(pick(await check()), { value: 'busy' });
    assert.equal(windowsTitled('Update available').length, 1, 'only one prompt');
    await keys('Escape');
    assert.deepEqual(pick(await first), { value: 'declined' });
    const second = check();
    await focusWindow('Update available');
    await keys('Return');  // the refuse button has the focus
    assert.deepEqual(pick(await second), { value: 'declined' });
    assert.deepEqual(tools.calls(), [], 'nothing was installed');
  } finally {
    await shell.stop();
  }
});

// Chooses "Install now" in the prompt of the check `pending`; a check that answers before any
// prompt shows fails with its answer.
async function installNow(pending) {
  const early = pending.then((r) => {
    throw new Error(`answered before the prompt: ${JSON.stringify(r)}`);
  });
  early.catch(() => {});
  await Promise.race([focusWindow('Update available'), early]);
  await keys('Tab', 'Return');
}

test('Install now: pkexec gets dpkg -i on the verified bytes, and the new program starts with the same arguments', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'ok', zenity: 'ok', sudo: 'ok' });
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/install`), copy, tools, args: ['--flag', 'two words'], env: { G_DEBUG: 'fatal-criticals' } });
  try {
    await loaded(n);
    feed.route('/install', { json: release() });
    const pending = check();
    pending.catch(() => {});  // answered by no one: the program restarts
    await installNow(pending);
    await waitFor(() => fs.existsSync(path.join(tools.log, 'marker-args')), { timeout: 30000, what: 'the restarted program' });
    const calls = tools.calls();
    assert.equal(calls.length, 1, JSON.stringify(calls));
    assert.equal(calls[0].tool, 'pkexec');
    const cmd = installCommand(calls[0].args);
    assert.deepEqual(cmd.before, []);
    assert.deepEqual([cmd.tool, cmd.option], ['dpkg', '-i']);
    assert.equal(cmd.digest, b2sum(DEB_BYTES));
    assert.equal(cmd.size, DEB_BYTES.length);
    assert.match(cmd.source, new RegExp(`^/proc/${shell.pid}/fd/\\d+$`));
    assert.ok(fs.readFileSync(path.join(tools.log, 'installed')).equals(DEB_BYTES), 'the verified bytes');
    assert.deepEqual(packageFolders(), [], 'the package folder is gone');
    // The bus connection is closed while the application can still give it.
    assert.doesNotMatch(shell.out.stderr, /CRITICAL/);
    // The marker wrote its descriptors before it named its arguments.
    assert.deepEqual(fs.readFileSync(path.join(tools.log, 'marker-args'), 'utf8').trimEnd().split('\n'), ['--flag', 'two words']);
    // The new program is this process, with nothing of the old one open but the standard three.
    const fds = fs.readFileSync(path.join(tools.log, 'marker-fds'), 'utf8').split('\n').filter((l) => / -> /.test(l));
    // The shell running the marker keeps its script open and, while it redirects, copies of its
    // standard streams; nothing else may be open.
    const entries = fds.map((l) => ({ fd: Number(l.split(' -> ')[0].trim().split(/\s+/).pop()), to: l.split(' -> ')[1] }));
    const standard = entries.filter((e) => e.fd <= 2).map((e) => e.to);
    const open = entries.filter((e) => e.fd > 2 && e.to !== copy.bin && !standard.includes(e.to));
    assert.deepEqual(open, [], 'descriptors left open by the old process');
  } finally {
    await shell.stop();
  }
});

test('the restart of an update closes the windows as a normal end does: an app window\'s new place and the main window\'s state are saved', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'ok' });
  const home = makeHome();
  const places = path.join(home.env.XDG_DATA_HOME, APP_ID, 'places.json');
  fs.mkdirSync(path.dirname(places), { recursive: true });
  fs.writeFileSync(places, JSON.stringify({ a: { x: 100, y: 80, w: 1000, h: 650, maximized: false } }));
  const windowState = path.join(home.env.XDG_CONFIG_HOME, APP_ID, '.window-state.json');
  const site = makeSite('suite', { shellJson: { name: 'Suite Fixture', suite: true, ...feedConfig(`${feed.origin}/install`) } });
  feed.route('/install', { json: release() });
  const s = await startAgents(server, server.routes, { site, home, bin: copy.bin, env: { PATH: `${tools.dir}:${SYSTEM_TOOLS}` } });
  try {
    assert.deepEqual(await s.value('main', `ombrixDesktop.windows.open(${JSON.stringify({ app: 'a', paths: [], search: '' })})`), { id: 'app-a-1' });
    await s.ready('app-a-1');
    const id = await waitForWindow(s.shell.pid, (name) => name === 'Fixture app a');
    await waitFor(() => outerPlace(id).x === 100, { what: 'app-a-1 at its remembered place' });
    // Moved since it opened: the new place is only in memory until the window closes.
    execFileSync('xdotool', ['windowmove', id, '210', '170']);
    const moved = await waitFor(() => {
      const p = outerPlace(id);
      return p.x === 210 && p.y === 170 && p;
    }, { what: 'the move' });
    assert.equal(readJson(places).a.x, 100, 'nothing written by the move itself');

    s.send('main', 'ombrixDesktop.updates.check()');  // answered by no one: the program restarts
    await focusWindow('Update available');
    await keys('Tab', 'Return');
    await waitFor(() => fs.existsSync(path.join(tools.log, 'marker-args')), { timeout: 30000, what: 'the restarted program' });
    assert.deepEqual(tools.calls().map((c) => c.tool), ['pkexec']);
    const saved = readJson(places);
    assert.deepEqual([saved.a.x, saved.a.y], [moved.x, moved.y], JSON.stringify(saved));
    assert.ok(readJson(windowState).main, 'the main window\'s state');
  } finally {
    await s.shell.stop();
  }
});

test('pkexec failing, the password from zenity goes to sudo -S, untrimmed but for its line feed', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'fail', zenity: 'ok', sudo: 'ok' }, { password: ' pa ss ' });
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/install`), copy, tools });
  try {
    await loaded(n);
    feed.route('/install', { json: release({ signature: sign(DEB, { legacy: true }) }) });
    const pending = check();
    pending.catch(() => {});  // answered by no one: the program restarts
    await installNow(pending);
    await waitFor(() => fs.existsSync(path.join(tools.log, 'marker-args')), { timeout: 30000, what: 'the restarted program' });
    const calls = tools.calls();
    assert.deepEqual(calls.map((c) => c.tool), ['pkexec', 'zenity', 'sudo']);
    assert.deepEqual(calls[1].args, ['--password', '--title=Authentication Required', '--text=Enter your password to install the update:']);
    const cmd = installCommand(calls[2].args);
    assert.deepEqual([cmd.before, cmd.tool, cmd.option], [['-S'], 'dpkg', '-i']);
    assert.equal(calls[2].stdin, ' pa ss \n');
    for (const c of calls) assert.ok(!c.args.some((a) => a.includes('pa ss')), 'the password is in no argument');
  } finally {
    await shell.stop();
  }
});

test('a sudo that asks for no password and keeps PATH: root reads no password and runs no program of the person\'s', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'fail', zenity: 'ok' }, { password: 'hunter2-secret' });
  // Root's dpkg, at the system's own path in the sudo's mount namespace: notes its input and
  // arguments and installs by putting the marker in the program's place.
  const rootDpkg = path.join(tools.dir, 'root-dpkg');
  fs.writeFileSync(rootDpkg, `#!/bin/sh\nPATH=/usr/bin:/bin\ncat > '${tools.log}/dpkg-stdin'\nprintf '%s\\n' "$@" > '${tools.log}/dpkg-args'\ncp '${tools.dir}/marker' '${copy.bin}.new' && chmod 755 '${copy.bin}.new' && mv '${copy.bin}.new' '${copy.bin}'\n`, { mode: 0o755 });
  // A program of the person's own, first on the PATH that the sudo keeps.
  fs.writeFileSync(path.join(tools.dir, 'b2sum'), `#!/bin/sh\n: > '${tools.log}/b2sum-ran'\nexit 0\n`, { mode: 0o755 });
  // A sudo with a rule that asks for no password: it leaves its input unread and the caller's
  // PATH as it was.
  fs.writeFileSync(path.join(tools.dir, 'sudo'),
    `#!/bin/sh\n[ "$1" = -S ] && shift\nexec /usr/bin/unshare --mount /bin/sh -c '/bin/mount --bind "$0" /usr/bin/dpkg && exec "$@"' '${rootDpkg}' "$@"\n`, { mode: 0o755 });
  const n = loadsBefore();
  // The person's PATH: their own programs first, then the system's, where the install tools that
  // come first are fakes all the same.
  const env = { PATH: `${tools.dir}:${SYSTEM_TOOLS}:/usr/bin:/bin` };
  const shell = start({ shellJson: feedConfig(`${feed.origin}/install`), copy, tools, env });
  try {
    await loaded(n);
    feed.route('/install', { json: release() });
    const pending = check();
    pending.catch(() => {});  // answered by no one: the program restarts
    await installNow(pending);
    await waitFor(() => fs.existsSync(path.join(tools.log, 'marker-args')), { timeout: 30000, what: 'the restarted program' });
    assert.deepEqual(tools.calls().map((c) => c.tool), ['pkexec', 'zenity']);
    const [option, file] = fs.readFileSync(path.join(tools.log, 'dpkg-args'), 'utf8').trimEnd().split('\n');
    assert.equal(option, '-i');
    assert.match(file, /^\/tmp\/tamsic-install-\w+\/package$/);
    assert.equal(fs.readFileSync(path.join(tools.log, 'dpkg-stdin'), 'utf8'), '', 'the package tool\'s input');
    assert.equal(fs.existsSync(path.join(tools.log, 'b2sum-ran')), false, 'the person\'s b2sum ran as root');
  } finally {
    await shell.stop();
  }
});

test('every tool failing: "Failed to install package" and the old version runs on', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'fail', zenity: 'fail', kdialog: 'ok', sudo: 'fail' }, { password: 'pw' });
  const before = fs.readFileSync(copy.bin);
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/install`), copy, tools });
  try {
    await loaded(n);
    feed.route('/install', { json: release() });
    const r = check();
    await installNow(r);
    assert.deepEqual(pick(await r), { error: 'install: Failed to install package', code: 'install' });
    const calls = tools.calls();
    assert.deepEqual(calls.map((c) => c.tool), ['pkexec', 'zenity', 'kdialog', 'sudo', 'sudo']);
    assert.deepEqual(calls[2].args, ['--password', 'Enter your password to install the update:']);
    assert.equal(calls[3].stdin, 'pw\n');
    const cmd = installCommand(calls[4].args);
    assert.deepEqual([cmd.before, cmd.tool, cmd.option], [[], 'dpkg', '-i']);
    assert.equal(calls[4].stdin, '');
    assert.ok(fs.readFileSync(copy.bin).equals(before));
    assert.deepEqual(pick(await ask('status')), { value: { available: true, auto: false } }, 'the old program answers');
  } finally {
    await shell.stop();
  }
});

test('sudo missing after pkexec fails: the system\'s text', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'fail' });
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/install`), copy, tools });
  try {
    await loaded(n);
    feed.route('/install', { json: release() });
    const r = check();
    await installNow(r);
    const got = await r;
    assert.equal(got.code, 'install');
    assert.notEqual(got.error, 'install: Failed to install package');
    assert.match(got.error, /sudo/i);
  } finally {
    await shell.stop();
  }
});

test('packages that must not install: each its "install: " text, and no tool runs', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'ok', sudo: 'ok' });
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/bad-pkg`), copy, tools });
  try {
    await loaded(n);
    const good = sign(DEB);
    const tampered = Buffer.from(DEB_BYTES);
    tampered[tampered.length - 5] ^= 1;
    feed.route('/tampered.deb', { body: tampered });
    const cases = [
      // What the signature says is known before the package: its errors come without a request
      // for /never.deb.
      ['another key', release({ url: `${feed.origin}/never.deb`, signature: sign(DEB, { key: 'other' }) }), /^install: The signature was made with another key/],
      ['signature no minisign file', release({ url: `${feed.origin}/never.deb`, signature: Buffer.from('hello\n').toString('base64') }), /^install: the signature is not a minisign signature file$/],
      ['tampered package', release({ url: `${feed.origin}/tampered.deb`, signature: good }), /^install: Signature verification failed/],
      ['signature not base64', release({ url: `${feed.origin}/never.deb`, signature: '%%%' }), /^install: the signature is not valid base64/],
      ['signed for another version', release({ signature: sign(DEB, { comment: 'version:0.6.0' }) }), /^install: The update was signed for version 0\.6\.0 but the update endpoint announced version 0\.5\.0\./],
      ['download 404', release({ url: `${feed.origin}/gone.deb` }), /^install: Download request failed with status: 404 Not Found$/],
      ['package over plain http', release({ url: `http://${WEBSITE_HOST}:${feed.port}/pkg.deb` }), /^install: /],
      ['rpm bytes for a deb build', release({ url: `${feed.origin}/pkg.rpm`, signature: sign(RPM) }), /^install: invalid updater binary format$/],
      ['an older package announced as newer', release({ url: `${feed.origin}/old.deb`, signature: sign(OLD_DEB, { comment: 'timestamp:1' }) }), /^install: the package's version 0\.3\.0 is not newer than the running version 0\.4\.0$/],
    ];
    for (const [name, rel, want] of cases) {
      feed.route('/bad-pkg', { json: rel });
      const r = check();
      await installNow(r);
      const got = await r;
      assert.equal(got.code, 'install', `${name}: ${JSON.stringify(got)}`);
      assert.match(got.error, want, name);
    }
    assert.deepEqual(tools.calls(), [], 'no tool ran');
    assert.equal(feed.requestsFor('/never.deb').length, 0, 'the package was asked for');
    assert.ok(feed.requestsFor('/tampered.deb').length > 0, 'the peer records package requests');
  } finally {
    await shell.stop();
  }
});
test('the automatic check prompts 30 seconds after start, never earlier, and a page check meanwhile is "busy"', async () => {
  const n = loadsBefore();
  let asked = 0;
  feed.route('/auto', (req) => {
    asked = req.time;
    return { json: release() };
  });
  const shell = start({ shellJson: feedConfig(`${feed.origin}/auto`, { auto: true }) });
  try {
    await loaded(n);
    await focusWindow('Update available', { timeout: 60000 });
    assert.ok(asked - shell.started >= 30000, `asked ${asked - shell.started} ms after start`);
    assert.deepEqual(pick(await check()), { value: 'busy' });
    await keys('Escape');
    // A page check answers for itself afterwards.
    feed.route('/auto', { status: 204 });
    await waitFor(async () => windowsTitled('Update available').length === 0, { what: 'the prompt to close' });
    assert.deepEqual(pick(await check()), { value: 'current' });
  } finally {
    await shell.stop();
  }
});

// A stand-in for a tool that waits, as a password prompt does, until the test lets it go (a
// FIFO, no time), then runs the real thing. It notes its arguments first.
function waitingTool(tools, name, then) {
  const go = path.join(tools.log, `${name}-go`);
  const waiting = path.join(tools.log, `${name}-waiting`);
  const args = path.join(tools.log, `${name}-args`);
  execFileSync('mkfifo', [go]);
  fs.writeFileSync(path.join(tools.dir, name),
    `#!/bin/sh\nprintf '%s\\n' "$@" > '${args}'\n: > '${waiting}'\nread x < '${go}'\n${then}\n`, { mode: 0o755 });
  return {
    waited: () => waitFor(() => fs.existsSync(waiting), { timeout: 60000, what: `${name} to wait` }),
    args: () => fs.readFileSync(args, 'utf8').trimEnd().split('\n'),
    release: () => fs.writeFileSync(go, 'go\n'),
  };
}

// What another program of the person's does meanwhile: every package file of the run's temporary
// folder, and every package the waiting tool was handed (a file there, or a descriptor of the
// shell's), overwritten with `bytes` where it can be.
function overwritePackages(bytes, handed = []) {
  const files = packageFolders().flatMap((d) => fs.readdirSync(path.join(os.tmpdir(), d)).map((f) => path.join(os.tmpdir(), d, f)));
  assert.ok(files.length > 0, 'a package file to overwrite');
  const packages = handed.filter((a) => a.startsWith(`${os.tmpdir()}/`) || /^\/proc\/\d+\/fd\/\d+$/.test(a));
  assert.ok(packages.length > 0, `a package among ${JSON.stringify(handed)}`);
  for (const f of [...files, ...packages]) {
    try {
      fs.writeFileSync(f, bytes);
    } catch (e) {
      assert.equal(e.code, 'EPERM', `${f}: ${e.message}`);  // the sealed bytes
    }
  }
}

test('the package swapped while the privileged prompt waits: root installs the verified bytes', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, {});
  // Root's dpkg here: it keeps what it was handed and puts the marker in the program's place.
  // The command looks its tools up on the system's own PATH: this pkexec hands it that dpkg by
  // its path instead.
  const priv = path.join(tools.dir, 'priv');
  fs.mkdirSync(priv);
  fs.writeFileSync(path.join(priv, 'dpkg'),
    `#!/bin/sh\nfor a; do f="$a"; done\ncp "$f" '${tools.log}/installed'\ncp '${tools.dir}/marker' '${copy.bin}.new' && chmod 755 '${copy.bin}.new' && mv '${copy.bin}.new' '${copy.bin}'\n`, { mode: 0o755 });
  const pkexec = waitingTool(tools, 'pkexec', `for a; do shift; [ "$p" = tamsic-install ] && a='${priv}/dpkg'; set -- "$@" "$a"; p=$a; done\nexec "$@"`);
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/install`), copy, tools });
  try {
    await loaded(n);
    feed.route('/install', { json: release() });
    const pending = check();
    await installNow(pending);
    await pkexec.waited();
    overwritePackages(fs.readFileSync(OLD_DEB), pkexec.args());
    pkexec.release();
    const end = await Promise.race([
      waitFor(() => fs.existsSync(path.join(tools.log, 'marker-args')), { timeout: 30000, what: 'the restarted program' }).then(() => 'restarted'),
      pending,
    ]);
    if (end === 'restarted') {
      assert.ok(fs.readFileSync(path.join(tools.log, 'installed')).equals(DEB_BYTES), 'root installed the verified bytes');
    } else {
      assert.equal(end.code, 'install', JSON.stringify(end));
      assert.ok(!fs.existsSync(path.join(tools.log, 'installed')), 'nothing was installed');
    }
  } finally {
    await shell.stop();
  }
});

test('the package swapped while its version is read: the check reads the verified bytes', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'ok' });
  const NEWER_DEB = makeDeb('0.9.0');
  const dpkgDeb = waitingTool(tools, 'dpkg-deb', `exec '${SYSTEM_TOOLS}/dpkg-deb' "$@"`);
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/older`), copy, tools });
  try {
    await loaded(n);
    // A signed older package announced as newer, its comment naming no version.
    feed.route('/old-signed.deb', { body: fs.readFileSync(OLD_DEB) });
    feed.route('/older', { json: release({ url: `${feed.origin}/old-signed.deb`, signature: sign(OLD_DEB, { comment: 'timestamp:1' }) }) });
    const r = check();
    await installNow(r);
    await dpkgDeb.waited();
    overwritePackages(fs.readFileSync(NEWER_DEB), dpkgDeb.args());
    dpkgDeb.release();
    assert.deepEqual(pick(await r), { error: 'install: the package\'s version 0.3.0 is not newer than the running version 0.4.0', code: 'install' });
    assert.deepEqual(tools.calls(), [], 'no install tool ran');
  } finally {
    await shell.stop();
  }
});

test('a signed program that cannot start: the old program starts again from its own file', async () => {
  const copy = installCopy(null);  // no kind: the program's file is replaced
  const original = fs.readFileSync(copy.bin);
  const tools = fakeTools(copy, {});
  const cases = [
    ['a missing interpreter', Buffer.from('#!/nonexistent/interpreter\n')],
    ['an ELF header and junk', Buffer.concat([Buffer.from([0x7f, 0x45, 0x4c, 0x46]), Buffer.from('junk'.repeat(25))])],
    ['a bare "#!"', Buffer.from('#!')],
  ];
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/broken`), copy, tools });
  try {
    await loaded(n);
    for (const [name, bytes] of cases) {
      const file = path.join(work, `broken-${cases.findIndex((c) => c[0] === name)}`);
      fs.writeFileSync(file, bytes);
      feed.route('/broken.bin', { body: bytes });
      feed.route('/broken', { json: release({ url: `${feed.origin}/broken.bin`, signature: sign(file) }) });
      const m = loadsBefore();
      const pending = check();
      pending.catch(() => {});  // answered by no one: the program restarts
      await installNow(pending);
      await loaded(m);
      assert.equal(shell.proc.exitCode, null, `${name}: ${shell.out.stderr.slice(-2000)}`);
      assert.equal(fs.readlinkSync(`/proc/${shell.pid}/exe`), copy.bin, name);
      assert.ok(fs.readFileSync(copy.bin).equals(original), `${name}: the old program's file`);
      assert.equal(fs.statSync(copy.bin).mode & 0o777, 0o755, name);
      assert.deepEqual(fs.readdirSync(path.dirname(copy.bin)), ['tamsic'], `${name}: nothing left beside it`);
      assert.deepEqual(pick(await ask('status')), { value: { available: true, auto: false } }, `${name}: the old program answers`);
    }
    assert.equal(shell.out.stderr.match(/Starting the previous .* again/g)?.length, cases.length);
  } finally {
    await shell.stop();
  }
});

// The processes that run `file`, by their executable.
function runningFrom(file) {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).filter((n) => {
    try {
      return fs.readlinkSync(`/proc/${n}/exe`) === file;
    } catch {
      return false;
    }
  }).map(Number);
}

test('a signed program that starts and then ends: the old program comes back from its own file', async () => {
  const copy = installCopy(null);  // no kind: the program's file is replaced
  const original = fs.readFileSync(copy.bin);
  const tools = fakeTools(copy, {});
  const cases = [
    ['exits 7 at once', '#!/bin/sh\nexit 7\n'],
    ['exits after 2 s', '#!/bin/sh\nPATH=/usr/bin:/bin\nsleep 2\nexit 1\n'],
  ];
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/ends`), copy, tools });
  try {
    await loaded(n);
    for (const [i, [name, text]] of cases.entries()) {
      const file = path.join(work, `ends-${i}`);
      fs.writeFileSync(file, text);
      feed.route(`/ends-${i}.bin`, { body: Buffer.from(text) });
      feed.route('/ends', { json: release({ url: `${feed.origin}/ends-${i}.bin`, signature: sign(file) }) });
      const before = runningFrom(copy.bin);
      const m = loadsBefore();
      const pending = check();
      pending.catch(() => {});  // answered by no one: the program restarts
      await installNow(pending);
      await loaded(m);
      assert.ok(fs.readFileSync(copy.bin).equals(original), `${name}: the old program's file`);
      assert.equal(fs.statSync(copy.bin).mode & 0o777, 0o755, name);
      assert.deepEqual(fs.readdirSync(path.dirname(copy.bin)), ['tamsic'], `${name}: nothing left beside it`);
      const now = runningFrom(copy.bin);
      assert.ok(now.length > 0 && now.every((pid) => !before.includes(pid)), `${name}: ran before as ${before}, now as ${now}`);
      assert.deepEqual(pick(await ask('status')), { value: { available: true, auto: false } }, `${name}: the old program answers`);
    }
    assert.notEqual(shell.proc.exitCode, null, 'the new program ended');
    await waitFor(() => shell.out.stderr.match(/Starting the previous .* again/g)?.length === cases.length,
      { what: 'the restarts said', seen: () => shell.out.stderr.slice(-2000) });
  } finally {
    await shell.stop();
    for (const pid of runningFrom(copy.bin)) process.kill(pid, 'SIGTERM');
    await waitFor(() => runningFrom(copy.bin).length === 0, { what: 'the old program to end' });
  }
});

test('a good replacement comes up in the same process, and then the old file is gone', async () => {
  const copy = installCopy(null);
  const fresh = Buffer.concat([fs.readFileSync(BIN), Buffer.from('\na newer build\n')]);
  const file = path.join(work, 'good-replacement');
  fs.writeFileSync(file, fresh);
  feed.route('/good.bin', { body: fresh });
  const tools = fakeTools(copy, {});
  const n = loadsBefore();
  const shell = start({ shellJson: feedConfig(`${feed.origin}/good`), copy, tools });
  const beside = () => fs.readdirSync(path.dirname(copy.bin)).sort().join(' ');
  try {
    await loaded(n);
    feed.route('/good', { json: release({ url: `${feed.origin}/good.bin`, signature: sign(file) }) });
    const m = loadsBefore();
    const pending = check();
    pending.catch(() => {});  // answered by no one: the program restarts
    await installNow(pending);
    await loaded(m);
    await waitFor(() => beside() === 'tamsic', { what: 'the old file to go', seen: beside });
    assert.ok(fs.readFileSync(copy.bin).equals(fresh), 'the new program\'s file');
    assert.equal(shell.proc.exitCode, null, shell.out.stderr.slice(-2000));
    assert.equal(fs.readlinkSync(`/proc/${shell.pid}/exe`), copy.bin);
    assert.deepEqual(runningFrom(copy.bin), [shell.pid]);
    assert.deepEqual(pick(await ask('status')), { value: { available: true, auto: false } }, 'the new program answers');
    assert.doesNotMatch(shell.out.stderr, /Starting the previous/);
  } finally {
    await shell.stop();
  }
});

test('a kill during a download leaves its package folder; the next start removes it', async () => {
  const copy = installCopy('deb');
  const tools = fakeTools(copy, { pkexec: 'ok' });
  feed.route('/stalled', { json: release({ url: `${feed.origin}/stalled.deb` }) });
  feed.route('/stalled.deb', { stall: true });
  const n = loadsBefore();
  const first = start({ shellJson: feedConfig(`${feed.origin}/stalled`), copy, tools });
  let left;
  try {
    await loaded(n);
    const pending = check();
    pending.catch(() => {});  // the program is killed before it answers
    await installNow(pending);
    await feed.next((r) => r.pathname === '/stalled.deb');
    left = await waitFor(() => packageFolders()[0], { what: 'the package folder' });
    first.proc.kill('SIGKILL');
    await first.exited;
  } finally {
    await first.stop();
  }
  assert.deepEqual(packageFolders(), [left], 'left behind by the kill');
  const m = loadsBefore();
  const second = start({ shellJson: feedConfig(`${feed.origin}/none`), copy, tools });
  try {
    await loaded(m);
    assert.deepEqual(packageFolders(), [], 'removed at the start');
  } finally {
    await second.stop();
  }
});
