// The dialog component and the download prompt on a real display with a window manager: the
// probe shows each dialog, xdotool answers it the way a person at the keyboard would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { once } from 'node:events';
import crypto from 'node:crypto';
import { makeHome, quietSockets, tempDir } from './harness.mjs';
import { startProbe, focusWindow, keys, pressForNewWindow, typePath, windowsTitled } from './probe.mjs';

// A probe that is ended with its test, also when the test fails half-way with a dialog open.
async function probeIn(t, home, args = []) {
  const p = startProbe({ home, args });
  t.after(() => p.kill());
  await p.ready();
  return p;
}

// Answers a save dialog's Return, then the question that follows, with `answer`.
async function saveThenAnswer(dialogId, answer) {
  await pressForNewWindow(dialogId, 'Return');
  await keys(answer);
}

function files(dir, names) {
  fs.mkdirSync(dir, { recursive: true });
  for (const n of names) fs.writeFileSync(path.join(dir, n), n);
  return dir;
}

test('open dialogs answer the typed path, the filtered selection, or null when dismissed', async (t) => {
  const home = makeHome();
  const dir = files(path.join(home.home, 'docs'), ['one.txt']);
  const p = await probeIn(t, home);

  let id = p.send({ cmd: 'pick', kind: 'open', parent: 'main' });
  await focusWindow('Open File');
  await typePath(path.join(dir, 'one.txt'));
  await keys('Return');
  assert.deepEqual((await p.answer(id)).picked, [path.join(dir, 'one.txt')]);

  id = p.send({ cmd: 'pick', kind: 'open', parent: 'main' });
  await focusWindow('Open File');
  await keys('Escape');
  assert.equal((await p.answer(id)).picked, null);

  // Selecting everything the filter shows: only the listed extensions, dots stripped, and an
  // all-empty filter left out (so it cannot become the chosen one).
  const images = files(path.join(home.home, 'images'), ['a.png', 'b.txt', 'c.jpg', 'd.webp']);
  id = p.send({
    cmd: 'pick',
    kind: 'open-many',
    title: 'Pick images',
    folder: images,
    parent: 'main',
    filters: [
      { name: 'Nothing', extensions: ['', '.', '..'] },
      { name: 'Images', extensions: ['.png', '..jpg', '', '.'] },
    ],
  });
  await focusWindow('Pick images');
  await keys('ctrl+a', 'Return');
  assert.deepEqual((await p.answer(id)).picked, [path.join(images, 'a.png'), path.join(images, 'c.jpg')]);
  await p.quit();
});

test('the save dialog proposes its name and folder and asks before replacing a file', async (t) => {
  const home = makeHome();
  const dir = files(path.join(home.home, 'out'), ['report.pdf']);
  const p = await probeIn(t, home);

  // A new name in the starting folder is taken at once.
  let id = p.send({ cmd: 'pick', kind: 'save', folder: dir, name: 'fresh.pdf', parent: 'main' });
  await focusWindow('Save File');
  await keys('Return');
  assert.deepEqual((await p.answer(id)).picked, [path.join(dir, 'fresh.pdf')]);

  // An existing file: the question comes first; Replace answers the path.
  id = p.send({ cmd: 'pick', kind: 'save', folder: dir, name: 'report.pdf', parent: 'main' });
  await saveThenAnswer(await focusWindow('Save File'), 'Return');
  assert.deepEqual((await p.answer(id)).picked, [path.join(dir, 'report.pdf')]);

  // Refusing the question goes back to the save dialog, where another name can be given.
  id = p.send({ cmd: 'pick', kind: 'save', folder: dir, name: 'report.pdf', parent: 'main' });
  const dialog = await focusWindow('Save File');
  await saveThenAnswer(dialog, 'Escape');
  await focusWindow('Save File', { again: true });
  assert.ok(windowsTitled('Save File').length > 0, 'the save dialog is still open');
  await keys('ctrl+a');
  await typePath(path.join(dir, 'other.pdf'));
  await keys('Return');
  assert.deepEqual((await p.answer(id)).picked, [path.join(dir, 'other.pdf')]);
  assert.equal(fs.readFileSync(path.join(dir, 'report.pdf'), 'utf8'), 'report.pdf');

  id = p.send({ cmd: 'pick', kind: 'save', title: 'Export', parent: 'main' });
  await focusWindow('Export');
  await keys('Escape');
  assert.equal((await p.answer(id)).picked, null);
  await p.quit();
});

test('the folder dialog answers the folder; the main thread stays free while a dialog is open', async (t) => {
  const home = makeHome();
  const dir = path.join(home.home, 'projects', 'one');
  fs.mkdirSync(dir, { recursive: true });
  const p = await probeIn(t, home);

  const id = p.send({ cmd: 'pick', kind: 'folder', parent: 'main' });
  await focusWindow('Select Folder');
  // Window operations still go through while the person decides.
  const g = await p.call({ cmd: 'geometry' }, 3000);
  assert.equal(g.visible, true);
  await typePath(dir);
  await keys('Return');
  assert.deepEqual((await p.answer(id)).picked, [dir]);
  await p.quit();
});

test('dialogs of two windows are each modal to their own window only', async (t) => {
  const home = makeHome();
  const dir = files(path.join(home.home, 'd'), ['first.txt', 'second.txt']);
  const p = await probeIn(t, home);
  assert.equal((await p.call({ cmd: 'window', label: 'second' })).built, 'second');

  const first = p.send({ cmd: 'pick', kind: 'open', title: 'For main', parent: 'main' });
  await focusWindow('For main');
  const second = p.send({ cmd: 'pick', kind: 'open', title: 'For second', parent: 'second' });
  await focusWindow('For second');
  // The earlier dialog still takes keys while the later one, of another window, is open.
  await focusWindow('For main', { again: true });
  await typePath(path.join(dir, 'first.txt'));
  await keys('Return');
  assert.deepEqual((await p.answer(first)).picked, [path.join(dir, 'first.txt')]);
  await focusWindow('For second', { again: true });
  await typePath(path.join(dir, 'second.txt'));
  await keys('Return');
  assert.deepEqual((await p.answer(second)).picked, [path.join(dir, 'second.txt')]);
  await p.quit();
});

test('a dialog whose window is destroyed goes with it and counts as dismissed', async (t) => {
  const home = makeHome();
  const p = await probeIn(t, home);
  assert.equal((await p.call({ cmd: 'window', label: 'second' })).built, 'second');
  const id = p.send({ cmd: 'pick', kind: 'save', title: 'Going away', parent: 'second' });
  await focusWindow('Going away');
  assert.equal((await p.call({ cmd: 'destroy', label: 'second' })).done, true);
  assert.equal((await p.answer(id)).picked, null);
  assert.deepEqual(windowsTitled('Going away'), []);
  await p.quit();
});

test('the callback form answers on the main thread, from another thread or from the main thread', async (t) => {
  const home = makeHome();
  const file = path.join(files(path.join(home.home, 'd'), ['x.txt']), 'x.txt');
  const p = await probeIn(t, home);
  for (const mode of ['callback', 'main']) {
    const id = p.send({ cmd: 'pick', kind: 'open', parent: 'main', mode });
    await focusWindow('Open File');
    await typePath(file);
    await keys('Return');
    const a = await p.answer(id);
    assert.deepEqual(a.picked, [file], mode);
    assert.equal(a.on_main, true, mode);
  }
  await p.quit();
});

test('message boxes close with OK; a question answers true only for its accept button', async (t) => {
  const home = makeHome();
  const p = await probeIn(t, home);

  let id = p.send({ cmd: 'message', title: 'No update', text: 'Probe 0.4.0 is the newest version.' });
  await focusWindow('No update');
  await keys('Return');
  assert.equal((await p.answer(id)).closed, true);

  // The box that returns at once tells when it closes.
  id = p.send({ cmd: 'message', title: 'Heads up', text: 'x', kind: 'warning', mode: 'callback' });
  assert.equal((await p.answer(id)).shown, true);
  await focusWindow('Heads up');
  await keys('Escape');
  assert.equal((await p.answer(id)).closed, true);

  const cases = [
    { keys: ['Escape'], expected: false, mode: 'wait' },
    { keys: ['Return'], expected: false, mode: 'callback' }, // the refuse button has the focus
    { keys: ['Tab', 'Return'], expected: true, mode: 'wait' },
    { keys: ['Right', 'space'], expected: true, mode: 'callback' },
  ];
  for (const c of cases) {
    id = p.send({
      cmd: 'ask',
      title: 'Update available',
      text: 'Install it now?',
      accept: 'Install now',
      refuse: 'Not now',
      mode: c.mode,
    });
    await focusWindow('Update available');
    await keys(...c.keys);
    assert.equal((await p.answer(id)).answer, c.expected, c.keys.join('+'));
  }
  await p.quit();
});

test('quitting while the replace question is open ends the program', async (t) => {
  const home = makeHome();
  const dir = files(path.join(home.home, 'out'), ['taken.txt']);
  const p = await probeIn(t, home);
  p.send({ cmd: 'pick', kind: 'save', folder: dir, name: 'taken.txt', parent: 'main' });
  await pressForNewWindow(await focusWindow('Save File'), 'Return');
  const ended = await p.quit();
  assert.equal(ended.signal, null, 'ended by itself, not killed');
  assert.equal(ended.code, 0);
});

async function fileServer(body) {
  // A cancelled download leaves mid-answer.
  const server = quietSockets(http.createServer());
  server.on('request', (req, res) => {
    res.writeHead(200, {
      'Content-Type': 'application/octet-stream',
      'Content-Disposition': 'attachment; filename="plan.pdf"',
      'Content-Length': body.length,
    });
    res.end(body);
  });
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  return { url: `http://127.0.0.1:${server.address().port}/files/plan.pdf`, close: () => server.close() };
}

test('a download asks where to save it, saves and grants the picked file, or is cancelled', async (t) => {
  const home = makeHome();
  const downloads = path.join(home.home, 'Downloads');
  fs.mkdirSync(downloads);
  fs.writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const body = crypto.randomBytes(256 * 1024);
  const server = await fileServer(body);
  t.after(() => server.close());
  const p = await probeIn(t, home);

  // A page navigates to an attachment: the dialog titled "Save" starts in the download folder
  // with the proposed name, and the window stays live meanwhile.
  await p.call({ cmd: 'navigate', url: server.url });
  await p.next((l) => l.download === 'started');
  await focusWindow('Save');
  assert.equal((await p.call({ cmd: 'geometry' }, 3000)).visible, true);
  await keys('Return');
  const saved = path.join(downloads, 'plan.pdf');
  assert.deepEqual(await p.next((l) => 'granted' in l), { granted: saved });
  const done = await p.next((l) => l.download === 'finished' || l.download === 'failed');
  assert.equal(done.download, 'finished');
  assert.ok(fs.readFileSync(saved).equals(body));

  // Into an existing file, after the question: the download replaces it.
  fs.writeFileSync(saved, 'old');
  await p.call({ cmd: 'download', url: server.url });
  await p.next((l) => l.download === 'started');
  await saveThenAnswer(await focusWindow('Save'), 'Return');
  assert.deepEqual(await p.next((l) => 'granted' in l), { granted: saved });
  assert.equal((await p.next((l) => l.download === 'finished' || l.download === 'failed')).download, 'finished');
  assert.ok(fs.readFileSync(saved).equals(body));

  // Another folder typed in full.
  const elsewhere = tempDir('tamsic-dl-');
  await p.call({ cmd: 'download', url: server.url });
  await p.next((l) => l.download === 'started');
  await focusWindow('Save');
  await keys('ctrl+a');
  await typePath(path.join(elsewhere, 'plan2.pdf'));
  await keys('Return');
  assert.deepEqual(await p.next((l) => 'granted' in l), { granted: path.join(elsewhere, 'plan2.pdf') });
  await p.next((l) => l.download === 'finished');
  assert.ok(fs.readFileSync(path.join(elsewhere, 'plan2.pdf')).equals(body));

  // Dismissed: cancelled, nothing granted, nothing written.
  await p.call({ cmd: 'download', url: server.url });
  await p.next((l) => l.download === 'started');
  await focusWindow('Save');
  await keys('Escape');
  const failed = await p.next((l) => l.download === 'failed' || l.download === 'finished');
  assert.equal(failed.download, 'failed');
  await p.next((l) => l.download === 'finished');
  assert.equal(p.lines.find((l) => 'granted' in l), undefined);
  assert.deepEqual(fs.readdirSync(downloads), ['plan.pdf']);
  await p.quit();
});
