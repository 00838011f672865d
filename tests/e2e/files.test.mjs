// File access from a real page: launch files, a second start's files, the four file commands on
// granted and refused paths, and a large write that must come back byte for byte.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  launch, makeHome, makeSite, reportServer, reportScript, waitForWindow, waitFor, tempDir, sleep, APP_ID,
  waitDrawn,
} from './harness.mjs';

const REFUSED = 'not_allowed: the app can reach only files you opened or saved, or folders you chose';

// Site files that pages offer as downloads: bytes that are no text, and a file of no known type.
const EXPORT = Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 7 + (i >> 8)) & 0xff));
const TABLE = Buffer.from('a\tb\n1\t2\n');

let server;
let shell;
let home;
let site;
let work;
let linked;
let outside;
let next = 0;

async function run(op) {
  const id = ++next;
  server.command(JSON.stringify({ ...op, id }));
  const r = await server.next((x) => x.kind === 'result' && x.id === id, 60000);
  return r.value;
}

before(async () => {
  server = await reportServer();
  site = makeSite('files', {
    files: { 'app/config.js': reportScript(server), 'app/export.bin': EXPORT, 'app/data/t\u00e4ble.dat': TABLE },
    shellJson: { name: 'Files App' },
  });
  home = makeHome();
  fs.mkdirSync(path.join(home.home, 'Downloads'));
  fs.writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  work = tempDir('tamsic-work-');
  fs.writeFileSync(path.join(work, 'b.txt'), 'bee');
  fs.writeFileSync(path.join(work, 'a.txt'), 'ay');
  fs.writeFileSync(path.join(work, 'secret.txt'), 'not granted');
  fs.mkdirSync(path.join(work, 'folder'));
  // A folder chosen earlier, holding links into it and out of it.
  linked = tempDir('tamsic-linked-');
  outside = tempDir('tamsic-outside-');
  fs.writeFileSync(path.join(linked, 'inner.txt'), 'inside');
  fs.writeFileSync(path.join(outside, 'secret.txt'), 'outside');
  fs.symlinkSync('inner.txt', path.join(linked, 'within'));
  fs.symlinkSync(outside, path.join(linked, 'outside'));
  fs.symlinkSync('/proc/self/environ', path.join(linked, 'environ'));
  const data = path.join(home.env.XDG_DATA_HOME, APP_ID);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'grants.json'), JSON.stringify({ files: [], dirs: [linked] }));
  // b before a: the page must get them in command-line order; options, folders and missing
  // files are dropped.
  shell = launch({
    site, home, cwd: work,
    args: ['--verbose', 'b.txt', path.join(work, 'a.txt'), 'folder', 'missing.txt'],
  });
  await waitForWindow(shell.pid, () => true);
  await server.next((x) => x.kind === 'ready');
});

after(async () => {
  await shell?.stop();
  server?.close();
});

test('command-line files reach the first launchFiles in order, once', async () => {
  const first = await run({ op: 'launch' });
  assert.deepEqual(first.ok, [path.join(work, 'b.txt'), path.join(work, 'a.txt')]);
  const second = await run({ op: 'launch' });
  assert.deepEqual(second.ok, []);
  // Granting them rewrote grants.json.
  const grants = JSON.parse(fs.readFileSync(path.join(home.env.XDG_DATA_HOME, APP_ID, 'grants.json'), 'utf8'));
  assert.ok(JSON.stringify(grants).includes(path.join(work, 'a.txt')));
});

test('granted files are read, written and stat-ed; others are refused', async () => {
  const a = path.join(work, 'a.txt');
  assert.deepEqual(await run({ op: 'read', path: a }), { ok: 'ay', isU8: true });
  assert.deepEqual(await run({ op: 'write', path: a, text: 'rewritten' }), {});
  assert.equal(fs.readFileSync(a, 'utf8'), 'rewritten');
  const st = await run({ op: 'stat', path: a });
  assert.equal(st.ok.size, 9);
  assert.deepEqual(Object.keys(st.ok), ['size', 'mtime']);
  assert.ok(Math.abs(st.ok.mtime - fs.statSync(a).mtimeMs) < 1);
  for (const op of ['read', 'stat', 'list']) {
    const r = await run({ op, path: path.join(work, 'secret.txt') });
    assert.equal(r.error, REFUSED, op);
    assert.equal(r.code, 'not_allowed');
  }
  const w = await run({ op: 'write', path: path.join(work, 'secret.txt'), text: 'x' });
  assert.equal(w.error, REFUSED);
  assert.equal(fs.readFileSync(path.join(work, 'secret.txt'), 'utf8'), 'not granted');
  const up = await run({ op: 'read', path: path.join(work, 'folder', '..', 'secret.txt') });
  assert.equal(up.code, 'not_allowed');
});

test('a chosen folder reaches through its links only what lies inside it', async () => {
  assert.deepEqual(await run({ op: 'read', path: path.join(linked, 'within') }), { ok: 'inside', isU8: true });
  for (const op of ['read', 'stat']) {
    for (const p of [path.join(linked, 'outside', 'secret.txt'), path.join(linked, 'environ')]) {
      const r = await run({ op, path: p });
      assert.equal(r.code, 'not_allowed', `${op} ${p}`);
      assert.equal(r.error, REFUSED);
    }
  }
  assert.equal((await run({ op: 'list', path: path.join(linked, 'outside') })).code, 'not_allowed');
  const w = await run({ op: 'write', path: path.join(linked, 'outside', 'planted.txt'), text: 'x' });
  assert.equal(w.code, 'not_allowed');
  assert.deepEqual(fs.readdirSync(outside), ['secret.txt']);
  // A write to the link itself replaces the link inside the folder and leaves its target alone.
  assert.deepEqual(await run({ op: 'write', path: path.join(linked, 'environ'), text: 'mine' }), {});
  assert.equal(fs.lstatSync(path.join(linked, 'environ')).isFile(), true);
  assert.deepEqual(await run({ op: 'read', path: path.join(linked, 'environ') }), { ok: 'mine', isU8: true });
});

test('writeFile keeps a private file private and leaves nothing beside it', async () => {
  // One reached through the folder chosen earlier, one granted on its own at launch.
  const inFolder = path.join(linked, 'private.txt');
  fs.writeFileSync(inFolder, 'mine');
  fs.chmodSync(inFolder, 0o600);
  const onItsOwn = path.join(work, 'b.txt');
  fs.chmodSync(onItsOwn, 0o600);
  for (const p of [inFolder, onItsOwn]) {
    assert.deepEqual(await run({ op: 'write', path: p, text: 'still mine' }), {}, p);
    assert.equal(fs.readFileSync(p, 'utf8'), 'still mine');
    assert.equal(fs.statSync(p).mode & 0o7777, 0o600, p);
  }
  // A new file gets the usual mode under the program's umask, which it has from this process.
  const fresh = path.join(linked, 'fresh.txt');
  assert.deepEqual(await run({ op: 'write', path: fresh, text: 'new' }), {});
  const umask = process.umask();
  assert.equal(fs.statSync(fresh).mode & 0o7777, 0o666 & ~umask);
  assert.deepEqual(fs.readdirSync(linked).filter((f) => f.endsWith('.tmp')), []);
});

test('a 64 MiB writeFile round-trips byte for byte', async () => {
  const a = path.join(work, 'a.txt');
  const r = await run({ op: 'write-big', path: a, size: 64 * 1024 * 1024 });
  assert.equal(r.ok?.equal, true, JSON.stringify(r));
  assert.equal(fs.statSync(a).size, 64 * 1024 * 1024);
  assert.deepEqual(fs.readdirSync(work).filter((f) => f.includes('.tmp') || f.startsWith('.a.txt')), []);
});

test('a second start hands its relative file over, resolved against its own folder', async () => {
  assert.deepEqual(await run({ op: 'listen' }), { ok: true });
  const other = tempDir('tamsic-other-');
  fs.writeFileSync(path.join(other, 'c.txt'), 'see');
  const second = launch({ site, home, cwd: other, args: ['-x', 'c.txt'] });
  const { code } = await second.exited;
  assert.equal(code, 0);
  const got = await server.next((x) => x.kind === 'open-files');
  assert.deepEqual(got.paths, [path.join(other, 'c.txt')]);
  assert.deepEqual(await run({ op: 'read', path: path.join(other, 'c.txt') }), { ok: 'see', isU8: true });
});

test('a hand-over carries its options to the running instance untouched by GLib', async () => {
  assert.deepEqual(await run({ op: 'listen' }), { ok: true });
  const other = tempDir('tamsic-other-');
  fs.writeFileSync(path.join(other, 'd.txt'), 'dee');
  fs.writeFileSync(path.join(other, '+e.txt'), 'ee');
  // GLib would take the first argument for its own and hand nothing over; a name that begins
  // with '+' must arrive as it was given.
  const second = launch({ site, home, cwd: other, args: ['--gapplication-service', 'd.txt', '--', '+e.txt'] });
  const { code } = await second.exited;
  assert.equal(code, 0, second.out.stderr);
  const got = await server.next((x) => x.kind === 'open-files' && x.paths.includes(path.join(other, 'd.txt')), 15000);
  assert.deepEqual(got.paths, [path.join(other, 'd.txt'), path.join(other, '+e.txt')]);
});

// Answers the dialog titled `title` the way a person at the keyboard would: once it is drawn,
// focus it, type the path into its location entry and press Return.
async function answerDialog(title, typed, { plain = false, keep = false } = {}) {
  // Poll without blocking: the page gets its command from this very process.
  const id = await waitFor(() => {
    try {
      return execFileSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8' })
        .split('\n').filter(Boolean)[0];
    } catch {
      return undefined;
    }
  }, { what: `the dialog ${title}` });
  const drawn = await waitDrawn(id, { what: `the dialog ${title} drawn` });
  // An activation the window manager refuses still leaves the focus request below.
  try {
    execFileSync('xdotool', ['windowactivate', '--sync', id], { stdio: 'ignore' });
  } catch {}
  execFileSync('xdotool', ['windowfocus', '--sync', id]);
  if (keep) {
    // The proposed name in the proposed folder.
  } else if (plain) {
    // A leading '/' opens the location entry; the rest goes into it.
    execFileSync('xdotool', ['type', '--delay', '20', typed.slice(0, 1)]);
    await waitDrawn(id, { from: drawn, what: `the location entry of ${title} open` });
    execFileSync('xdotool', ['type', '--delay', '20', typed.slice(1)]);
  } else {
    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+l']);
    await sleep(200);
    execFileSync('xdotool', ['key', '--clearmodifiers', 'ctrl+a']);
    execFileSync('xdotool', ['type', '--delay', '20', typed]);
  }
  await sleep(300);
  execFileSync('xdotool', ['key', '--clearmodifiers', 'Return']);
}

test('the open, save and folder dialogs grant what was picked', async () => {
  const pick = path.join(work, 'secret.txt');
  const open = run({ op: 'open-dialog', opts: {} });
  await answerDialog('Open File', pick);
  assert.deepEqual((await open).ok, [pick]);
  assert.deepEqual(await run({ op: 'read', path: pick }), { ok: 'not granted', isU8: true });

  const saved = path.join(work, 'saved.txt');
  const save = run({ op: 'save-dialog', opts: { defaultPath: 'saved.txt' } });
  await answerDialog('Save File', saved);
  assert.equal((await save).ok, saved);
  assert.deepEqual(await run({ op: 'write', path: saved, text: 'written after save' }), {});
  assert.equal(fs.readFileSync(saved, 'utf8'), 'written after save');

  const folder = path.join(work, 'folder');
  fs.writeFileSync(path.join(folder, 'inside.txt'), 'in');
  const pickFolder = run({ op: 'folder-dialog', opts: {} });
  await answerDialog('Select Folder', folder, { plain: true });
  assert.equal((await pickFolder).ok, folder);
  const list = await run({ op: 'list', path: folder });
  assert.deepEqual(list.ok, [{ name: 'inside.txt', dir: false }]);
  assert.deepEqual(await run({ op: 'read', path: path.join(folder, 'inside.txt') }), { ok: 'in', isU8: true });
});

test('a page download asks where to save, and the saved file becomes readable', async () => {
  const target = path.join(work, 'downloaded.txt');
  await run({ op: 'download' });
  await answerDialog('Save', target);
  await waitFor(() => fs.existsSync(target) && fs.readFileSync(target, 'utf8') === 'downloaded bytes\n', { what: 'the download' });
  assert.deepEqual(await run({ op: 'read', path: target }), { ok: 'downloaded bytes\n', isU8: true });
});

test('a site file offered for download is saved where the person says and granted', async () => {
  const downloads = path.join(home.home, 'Downloads');
  // A link with the download attribute: the prompt proposes the file's name in the download
  // folder, and the saved bytes are the site's.
  const proposed = path.join(downloads, 'export.bin');
  await run({ op: 'download-site', href: 'export.bin' });
  await answerDialog('Save', '', { keep: true });
  await waitFor(() => fs.existsSync(proposed) && fs.statSync(proposed).size === EXPORT.length, { what: 'the saved site file' });
  assert.ok(fs.readFileSync(proposed).equals(EXPORT));
  assert.equal((await run({ op: 'read', path: proposed })).isU8, true);

  // An escaped name of a file of no known type: the proposal is the decoded name.
  const table = path.join(downloads, 't\u00e4ble.dat');
  await run({ op: 'download-site', href: 'data/t%C3%A4ble.dat' });
  await answerDialog('Save', '', { keep: true });
  await waitFor(() => fs.existsSync(table), { what: 'the saved table' });
  assert.ok(fs.readFileSync(table).equals(TABLE));
  assert.deepEqual(await run({ op: 'read', path: table }), { ok: TABLE.toString(), isU8: true });

  // A file the site does not have: after the prompt, a line on stderr and nothing saved or granted.
  const missing = path.join(work, 'missing-copy.bin');
  await run({ op: 'download-site', href: 'nothing/here.bin' });
  await answerDialog('Save', missing);
  await waitFor(() => /download of ombrix:\/\/localhost\/nothing\/here\.bin .*failed: Not found/.test(shell.out.stderr), { what: 'the failure line' });
  assert.equal(fs.existsSync(missing), false);
  assert.equal((await run({ op: 'read', path: missing })).code, 'not_allowed');
  assert.deepEqual(fs.readdirSync(downloads).sort(), ['export.bin', 't\u00e4ble.dat']);
});
