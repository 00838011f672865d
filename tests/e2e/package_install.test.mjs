// e2e: private-root
// The installed package runs. dpkg installs it for real in a private root (overlays on /usr,
// /etc and /var that vanish with the run) and removes it again; unpacked into a folder, the
// program found there uses its own resource folder and web-process extension. No site is named
// by the environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  launch, makeHome, reportServer, reportScript, tempDir, waitForWindow, windowsOf,
} from './harness.mjs';

const DEB = process.env.OBX_DEB;
const PROGRAM = 'tamsic';
const cfg = JSON.parse(fs.readFileSync(path.join(process.env.OBX_SOURCE_DIR, 'config/build.json'), 'utf8'));

function unpack() {
  assert.ok(DEB && fs.existsSync(DEB), `package at ${DEB}`);
  const root = tempDir('tamsic-root-');
  execFileSync('dpkg-deb', ['-x', DEB, root]);
  return { root, bin: path.join(root, 'usr/bin', PROGRAM), lib: path.join(root, 'usr/lib', PROGRAM) };
}

// The environment's site must play no part.
const noSite = { OMBRIX_DESKTOP_ROOT: undefined };

const dpkg = (...args) => execFileSync('dpkg', args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

test('dpkg installs the package; /usr/bin/tamsic opens the packaged site; dpkg removes it all', async () => {
  // Never on the host's own system.
  assert.ok(process.env.OBX_PRIVATE_ROOT, 'runs in a private root');
  for (const top of ['/usr', '/var']) {
    assert.equal(execFileSync('findmnt', ['-n', '-o', 'FSTYPE', top], { encoding: 'utf8' }).trim(), 'overlay', top);
  }
  assert.ok(DEB && fs.existsSync(DEB), `package at ${DEB}`);
  const name = cfg.package.package_name;
  dpkg('-i', DEB);
  assert.match(dpkg('-s', name), /^Status: install ok installed$/m);
  const bin = `/usr/bin/${PROGRAM}`;
  const lib = `/usr/lib/${PROGRAM}`;
  assert.equal(fs.readFileSync(`${lib}/bundle-type`, 'utf8'), 'deb\n');
  const shellJson = JSON.parse(fs.readFileSync(`${lib}/shell.json`, 'utf8'));
  const shell = launch({ bin, home: makeHome(), env: noSite });
  try {
    await waitForWindow(shell.pid, (title) => title === shellJson.name);
    assert.equal(shell.proc.exitCode, null, shell.out.stderr);
  } finally {
    await shell.stop();
  }
  dpkg('-r', name);
  assert.ok(!fs.existsSync(bin) && !fs.existsSync(lib), 'nothing of it is left');
  assert.doesNotMatch(dpkg('-l'), new RegExp(`^ii\\s+${name}\\s`, 'm'));
});

test('a page served from the installed resource folder reaches the shell through the installed extension', async () => {
  const server = await reportServer();
  const { root, bin, lib } = unpack();
  try {
    // The packaged site swapped for a probe page: the program still finds it only by its own place.
    fs.rmSync(path.join(lib, 'app'), { recursive: true });
    fs.mkdirSync(path.join(lib, 'app'));
    fs.writeFileSync(path.join(lib, 'shell.json'), JSON.stringify({ name: 'Installed probe' }));
    fs.writeFileSync(path.join(lib, 'app/config.js'), reportScript(server));
    fs.writeFileSync(
      path.join(lib, 'app/index.html'),
      `<!doctype html><meta charset="utf-8"><title>probe</title><script src="config.js"></script>
<script>
(async () => {
  let info;
  try { info = await window.ombrixDesktop.info(); } catch (e) { info = { error: String(e) }; }
  report({ kind: 'installed', href: location.href, info });
})();
</script>`,
    );
    const shell = launch({ bin, home: makeHome(), env: noSite });
    try {
      await waitForWindow(shell.pid, (name) => name === 'Installed probe');
      const r = await server.next((x) => x.kind === 'installed');
      assert.equal(r.href, 'ombrix://localhost/index.html');
      assert.equal(r.info.shell, cfg.shell_version);
      assert.equal(r.info.windowId, 'main');
    } finally {
      await shell.stop();
    }

    // Without the extension beside it the installed program does not start.
    fs.rmSync(path.join(lib, 'libtamsic-webext.so'));
    const broken = launch({ bin, home: makeHome(), env: noSite });
    let timer;
    const end = await Promise.race([
      broken.exited,
      new Promise((r) => (timer = setTimeout(() => r('still running'), 30000))),
    ]);
    clearTimeout(timer);
    if (end === 'still running') await broken.stop();
    assert.notEqual(end, 'still running', 'it ended by itself');
    assert.notEqual(end.code, 0);
    assert.deepEqual(windowsOf(broken.pid), []);
  } finally {
    server.close();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
