// What a hostile page, file system or session can do to the shell must not crash it, hang it or
// lose what it keeps: special files in a granted folder, state files that are no files, a flood
// of reads under a low descriptor limit, a full disk and a web process that dies.
import { test, after, before } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  BIN, APP_ID, launch, makeHome, makeSite, reportServer, reportScript, waitForWindow, waitFor, tempDir,
} from './harness.mjs';

const server = await reportServer();
after(() => server.close());

let next = 0;
async function run(op, timeout = 60000) {
  const id = ++next;
  server.command(JSON.stringify({ ...op, id }));
  const r = await server.next((x) => x.kind === 'result' && x.id === id, timeout);
  return r.value;
}

function filesSite(shellJson = { name: 'Resilience' }) {
  return makeSite('files', { files: { 'app/config.js': reportScript(server) }, shellJson });
}

// A home whose grants.json already grants `dirs` (and `files`).
function grantedHome({ dirs = [], files = [] } = {}) {
  const home = makeHome();
  const data = path.join(home.env.XDG_DATA_HOME, APP_ID);
  fs.mkdirSync(data, { recursive: true });
  fs.writeFileSync(path.join(data, 'grants.json'), JSON.stringify({ files, dirs }));
  return home;
}

async function started(opts) {
  const mark = server.reports.length;
  const shell = launch(opts);
  try {
    await waitForWindow(shell.pid, () => true);
    await server.next((x) => x.kind === 'ready' && server.reports.indexOf(x) >= mark);
  } catch (e) {
    // Its page would take the next test's commands.
    await shell.stop();
    throw e;
  }
  return shell;
}

function threads(pid) {
  return Number(/Threads:\s*(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

test('reads of devices, FIFOs and sockets in a granted folder fail at once and leave nothing behind', async () => {
  const work = tempDir('tamsic-special-');
  fs.symlinkSync('/dev/zero', path.join(work, 'zero'));
  fs.symlinkSync('/dev/urandom', path.join(work, 'random'));
  execFileSync('mkfifo', [path.join(work, 'fifo')]);
  const sock = net.createServer().listen(path.join(work, 'sock'));
  fs.writeFileSync(path.join(work, 'plain.txt'), 'plain');
  // The device links are granted on their own too: through the folder alone they would be refused
  // as leaving it, before any read.
  const devices = ['zero', 'random'].map((n) => path.join(work, n));
  const shell = await started({ site: filesSite(), home: grantedHome({ dirs: [work], files: devices }) });
  try {
    const cases = [
      ['zero', 'not a regular file'],
      ['random', 'not a regular file'],
      ['fifo', 'not a regular file'],
      ['sock', 'No such device or address (os error 6)'],
    ];
    for (const [name, error] of cases) {
      assert.deepEqual(await run({ op: 'read', path: path.join(work, name) }, 20000), { error, code: 'error' }, name);
    }
    // Each blocked read used to keep two threads for good. A flood grows the pool as far as the
    // machine's pace makes it; once idle, the pool's threads end, and the count falls back.
    const before = threads(shell.pid);
    const flood = () => run({ op: 'flood', paths: [path.join(work, 'fifo'), path.join(work, 'zero')], count: 100 });
    const failed = { whole: 0, failed: { error: 'not a regular file', code: 'error' } };
    assert.deepEqual(await flood(), failed);
    assert.deepEqual(await flood(), failed);
    await waitFor(() => threads(shell.pid) <= before + 20, {
      timeout: 120000,
      what: `the shell's threads to fall back to about ${before} after the floods`,
      seen: () => `${threads(shell.pid)} threads`,
    });
    assert.deepEqual(await run({ op: 'read', path: path.join(work, 'plain.txt') }), { ok: 'plain', isU8: true });
  } finally {
    await shell.stop();
    sock.close();
  }
});

test('state files that are FIFOs or endless devices start the shell with defaults; main is always shown', async () => {
  const stateFiles = (home, site) => [
    path.join(site, 'shell.json'),
    ...['grants.json', 'places.json', 'updates.json'].map((f) => path.join(home.env.XDG_DATA_HOME, APP_ID, f)),
    path.join(home.env.XDG_CONFIG_HOME, APP_ID, '.window-state.json'),
  ];
  const kinds = {
    fifo: (p) => execFileSync('mkfifo', [p]),
    zero: (p) => fs.symlinkSync('/dev/zero', p),
    hidden: (p) => p.endsWith('.window-state.json') &&
      fs.writeFileSync(p, JSON.stringify({ main: { width: 1000, height: 700, x: 10, y: 10, visible: false } })),
  };
  for (const [kind, make] of Object.entries(kinds)) {
    const home = makeHome();
    const site = filesSite(null);
    fs.rmSync(path.join(site, 'shell.json'), { force: true });
    for (const p of stateFiles(home, site)) {
      fs.mkdirSync(path.dirname(p), { recursive: true });
      make(p);
    }
    // waitForWindow looks for a visible window only.
    const shell = await started({ site, home });
    try {
      assert.equal((await run({ op: 'launch' })).ok.length, 0, kind);
    } finally {
      await shell.stop();
    }
  }
});

test('thousands of concurrent reads under a low descriptor limit all answer, and the page stays alive', async () => {
  const work = tempDir('tamsic-flood-');
  fs.writeFileSync(path.join(work, 'small.txt'), 'six b!');
  fs.writeFileSync(path.join(work, 'large.bin'), Buffer.alloc(200 * 1024, 7));
  const shell = await started({
    site: filesSite(),
    home: grantedHome({ dirs: [work] }),
    bin: 'bash',
    args: ['-c', 'ulimit -n 1024 && exec "$0"', BIN],
  });
  try {
    // A sanitizer build on a machine that is busy besides takes minutes for the flood: the waits
    // are for the answers, and only bound how long a hung one is waited for.
    const small = await run({ op: 'flood', paths: [path.join(work, 'small.txt')], count: 5000 }, 300000);
    assert.deepEqual(small, { whole: 5000 });
    const large = await run({ op: 'flood', paths: [path.join(work, 'large.bin')], count: 300 }, 300000);
    assert.deepEqual(large, { whole: 300 });
    assert.doesNotMatch(shell.out.stderr, /crashed|ran out of memory/);

    // A web process that dies anyway: one line on stderr, and the page comes back.
    const web = fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p)).find((p) => {
      try {
        const stat = fs.readFileSync(`/proc/${p}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === shell.pid &&
          fs.readFileSync(`/proc/${p}/comm`, 'utf8').startsWith('WebKitWebProces');
      } catch {
        return false;
      }
    });
    assert.ok(web, 'the page has a web process');
    const mark = server.reports.length;
    process.kill(Number(web), 'SIGKILL');
    await server.next((x) => x.kind === 'ready' && server.reports.indexOf(x) >= mark);
    assert.match(shell.out.stderr, /the page of window main crashed; reloading it\n/);
    assert.deepEqual(await run({ op: 'read', path: path.join(work, 'small.txt') }), { ok: 'six b!', isU8: true });
  } finally {
    await shell.stop();
  }
});

// Mounting the small file system needs root.
test('a grant saved on a full disk keeps every earlier grant', { skip: process.getuid() !== 0 && 'needs root' }, async () => {
  const home = makeHome();
  const work = tempDir('tamsic-full-');
  const files = Array.from({ length: 900 }, (_, i) => path.join(work, `granted-${String(i).padStart(4, '0')}.txt`));
  const saved = path.join(tempDir('tamsic-grants-'), 'grants.json');
  fs.writeFileSync(saved, JSON.stringify({ files, dirs: [] }));
  // The new grant is long, so its list no longer fits where the old one was.
  let deep = work;
  for (let i = 0; i < 12; i += 1) deep = path.join(deep, 'd'.repeat(200));
  fs.mkdirSync(deep, { recursive: true });
  const late = path.join(deep, 'late.txt');
  fs.writeFileSync(late, 'late');

  const data = path.join(home.env.XDG_DATA_HOME, APP_ID);
  fs.mkdirSync(data, { recursive: true });
  // A small file system of its own for the data folder, filled up, in a mount namespace that ends
  // with the shell.
  const script = [
    `mount -t tmpfs -o size=256k tmpfs "${data}"`,
    `cp "${saved}" "${data}/grants.json"`,
    `cat /dev/zero > "${data}/filler" 2>/dev/null || true`,
    'exec "$0"',
  ].join(' && ');
  const site = filesSite();
  const shell = await started({ site, home, bin: 'unshare', args: ['--mount', 'sh', '-c', script, BIN] });
  const inside = `/proc/${shell.pid}/root${data}`;
  try {
    // Once the page took its launch files, a second start's files reach it at once.
    assert.deepEqual(await run({ op: 'launch' }), { ok: [] });
    assert.deepEqual(await run({ op: 'listen' }), { ok: true });
    const second = launch({ site, home, args: [late] });
    assert.equal((await second.exited).code, 0);
    await server.next((x) => x.kind === 'open-files' && x.paths[0] === late);
    // The grant holds for this run, though it could not be saved.
    assert.deepEqual(await run({ op: 'read', path: late }), { ok: 'late', isU8: true });
    const kept = JSON.parse(fs.readFileSync(`${inside}/grants.json`, 'utf8'));
    assert.deepEqual(kept, { files, dirs: [] });
    assert.deepEqual(fs.readdirSync(inside).filter((n) => n.includes('grants')), ['grants.json']);
  } finally {
    await shell.stop();
  }
});
