// e2e: private-root
// e2e: netns
// One real update, nothing faked but the password prompt's tool: the shell's own 0.4.0 package
// is installed with dpkg, starts, finds 0.5.0 on an HTTPS feed (the per-run test CA, TLS checks
// on), asks, downloads, verifies the minisign signature, installs through a pkexec that only
// passes its arguments on, and starts again as the new package. The host's /usr and dpkg
// database stay as they were.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { launch, makeHome, reportServer, reportScript, tempDir, waitFor, windowsOf } from './harness.mjs';
import { httpsPeer, WEBSITE_HOST } from './https_peer.mjs';
import { focusWindow, keys } from './probe.mjs';

const DEB = process.env.OBX_DEB;
const PROGRAM = 'tamsic';
const cfg = JSON.parse(fs.readFileSync(path.join(process.env.OBX_SOURCE_DIR, 'config/build.json'), 'utf8'));
const NAME = cfg.package.package_name;
const NEW_VERSION = '0.5.0';

const run = (cmd, args, opts = {}) =>
  execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });

// What a test can see of the host's own system through the private root's read-only view.
function hostState() {
  const host = process.env.OBX_HOST_VIEW;
  const status = fs.readFileSync(path.join(host, 'var/lib/dpkg/status'));
  return {
    dpkgStatus: crypto.createHash('sha256').update(status).digest('hex'),
    infoFiles: fs.readdirSync(path.join(host, 'var/lib/dpkg/info')).filter((f) => f.startsWith(`${NAME}.`)),
    program: fs.existsSync(path.join(host, 'usr/bin', PROGRAM)),
    resources: fs.existsSync(path.join(host, 'usr/lib', PROGRAM)),
  };
}

// The 0.5.0 release: the 0.4.0 package taken apart, its control Version raised and its site
// swapped for a marker page that reports where it runs; the checksums made again. The program
// inside is the same build, so the page, dpkg and the files on disk are what show the new
// version.
function buildRelease(dir, server) {
  const tree = path.join(dir, 'tree');
  run('dpkg-deb', ['-R', DEB, tree]);
  const control = path.join(tree, 'DEBIAN/control');
  const text = fs.readFileSync(control, 'utf8');
  assert.match(text, new RegExp(`^Version: ${cfg.shell_version.replace(/\./g, '\\.')}$`, 'm'));
  fs.writeFileSync(control, text.replace(/^Version: .*$/m, `Version: ${NEW_VERSION}`));

  const lib = path.join(tree, 'usr/lib', PROGRAM);
  fs.rmSync(path.join(lib, 'app'), { recursive: true });
  fs.mkdirSync(path.join(lib, 'app'));
  fs.writeFileSync(path.join(lib, 'shell.json'), JSON.stringify({ name: `Marker ${NEW_VERSION}` }));
  fs.writeFileSync(path.join(lib, 'app/config.js'), reportScript(server));
  fs.writeFileSync(
    path.join(lib, 'app/index.html'),
    `<!doctype html><meta charset="utf-8"><title>marker</title><script src="config.js"></script>
<script>
(async () => {
  let info, status;
  try { info = await window.ombrixDesktop.info(); } catch (e) { info = { error: String(e) }; }
  try { status = await window.ombrixDesktop.updates.status(); } catch (e) { status = { error: String(e) }; }
  report({ kind: 'marker', version: ${JSON.stringify(NEW_VERSION)}, href: location.href, info, status });
})();
</script>`,
  );

  const sums = [];
  const walk = (rel) => {
    for (const e of fs.readdirSync(path.join(tree, rel), { withFileTypes: true })) {
      const r = path.join(rel, e.name);
      if (e.isDirectory()) walk(r);
      else if (e.isFile()) {
        const h = crypto.createHash('md5').update(fs.readFileSync(path.join(tree, r))).digest('hex');
        sums.push(`${h}  ${r}`);
      }
    }
  };
  walk('usr');
  fs.writeFileSync(path.join(tree, 'DEBIAN/md5sums'), sums.sort().join('\n') + '\n');
  const deb = path.join(dir, `${NAME}_${NEW_VERSION}_amd64.deb`);
  run('dpkg-deb', ['-Zgzip', '--root-owner-group', '-b', tree, deb]);
  return deb;
}

// A minisign key pair made for this run; the signature and key as the feed and shell.json carry
// them: base64 of the whole files.
function signer(dir) {
  const pub = path.join(dir, 'key.pub');
  const sec = path.join(dir, 'key.sec');
  run('minisign', ['-G', '-W', '-p', pub, '-s', sec]);
  return {
    pubkey: fs.readFileSync(pub).toString('base64'),
    sign(file, trusted) {
      const sig = `${file}.minisig`;
      run('minisign', ['-S', '-s', sec, '-m', file, '-x', sig, '-t', trusted]);
      run('minisign', ['-V', '-p', pub, '-m', file, '-x', sig, '-q']);
      return fs.readFileSync(sig).toString('base64');
    },
  };
}

// A pkexec that runs its arguments as the caller (root here), noting them (NUL-separated), and
// a dpkg in front of the real one that notes the file it installs and that file's folder. The
// command finds its tools on the system's own PATH: the pkexec hands it that dpkg by its path.
function passThroughPkexec(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const log = path.join(dir, 'pkexec.log');
  const dpkgLog = path.join(dir, 'dpkg.log');
  fs.writeFileSync(
    path.join(bin, 'pkexec'),
    `#!/bin/sh
printf '%s\\0' "$@" >>'${log}'
for a; do shift; [ "$p" = tamsic-install ] && a='${bin}/dpkg'; set -- "$@" "$a"; p=$a; done
exec "$@"
`,
    { mode: 0o755 },
  );
  fs.writeFileSync(
    path.join(bin, 'dpkg'),
    `#!/bin/sh
if [ "$1" = -i ]; then
  { printf '%s\\n' "$*"; stat -c '%a %U' "$(dirname "$2")"; b2sum "$2"; } >>'${dpkgLog}'
fi
exec /usr/bin/dpkg "$@"
`,
    { mode: 0o755 },
  );
  return { bin, log, dpkgLog };
}

test('the installed 0.4.0 package updates itself to 0.5.0 through the feed, dpkg and a restart', async (t) => {
  assert.ok(process.env.OBX_PRIVATE_ROOT && process.env.OBX_HOST_VIEW, 'runs in a private root');
  for (const top of ['/usr', '/var']) assert.equal(run('findmnt', ['-n', '-o', 'FSTYPE', top]).trim(), 'overlay', top);
  assert.ok(DEB && fs.existsSync(DEB), `package at ${DEB}`);
  const hostBefore = hostState();
  assert.equal(hostBefore.program, false, 'the host has no program of this name to begin with');

  const dir = tempDir('tamsic-update-real-');
  const server = await reportServer();
  const peer = await httpsPeer({ cert: 'app', port: 443 });
  t.after(async () => {
    server.close();
    await peer.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  // Installed as a person would, then given a feed and this run's key.
  run('dpkg', ['-i', DEB]);
  assert.match(run('dpkg-query', ['-W', '-f', '${Version} ${Status}', NAME]), new RegExp(`^${cfg.shell_version} install ok installed$`));
  const lib = `/usr/lib/${PROGRAM}`;
  const signing = signer(dir);
  const shellJsonFile = path.join(lib, 'shell.json');
  const shellJson = JSON.parse(fs.readFileSync(shellJsonFile, 'utf8'));
  shellJson.updates = {
    endpoint: `https://${WEBSITE_HOST}/feed/{{target}}-{{arch}}?current={{current_version}}&kind={{bundle_type}}`,
    pubkey: signing.pubkey,
    auto: true,
  };
  fs.writeFileSync(shellJsonFile, JSON.stringify(shellJson));

  const release = buildRelease(dir, server);
  const releaseBytes = fs.readFileSync(release);
  const signature = signing.sign(release, `timestamp:${Math.floor(Date.now() / 1000)}\tfile:${path.basename(release)}\tversion:${NEW_VERSION}`);
  peer.route('/feed/linux-x86_64', {
    json: { version: `v${NEW_VERSION}`, notes: 'marker', pub_date: '2026-12-16T01:00:00Z', url: `https://${WEBSITE_HOST}/pkg/${path.basename(release)}`, signature },
  });
  peer.route(`/pkg/${path.basename(release)}`, { headers: { 'Content-Type': 'application/vnd.debian.binary-package' }, body: releaseBytes });

  const pkexec = passThroughPkexec(dir);
  const started = Date.now();
  const shell = launch({
    bin: `/usr/bin/${PROGRAM}`,
    home: makeHome(),
    env: { OMBRIX_DESKTOP_ROOT: undefined, PATH: `${pkexec.bin}:${process.env.PATH}` },
  });
  t.after(() => shell.stop());
  const pid = shell.pid;
  const cmdline = () => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
  const argsBefore = await waitFor(() => windowsOf(pid).length > 0 && cmdline(), { timeout: 30000, what: 'the installed shell' });

  // The automatic check, about 30 s after start, asks first.
  let prompt;
  try {
    prompt = await focusWindow('Update available', { timeout: 60000 });
  } catch (e) {
    throw new Error(`${e.message}; feed requests: ${JSON.stringify(peer.requests.map((r) => r.path))}; stderr: ${shell.out.stderr.slice(-2000)}`);
  }
  assert.ok(Date.now() - started >= 29000, 'not before the automatic check is due');
  assert.ok(windowsOf(pid).includes(prompt), 'the prompt is the shell\'s');
  const feedRequest = await peer.next((r) => r.pathname === '/feed/linux-x86_64');
  assert.equal(feedRequest.query.get('current'), cfg.shell_version);
  assert.equal(feedRequest.query.get('kind'), 'deb', 'the installed package records its kind');
  assert.equal(feedRequest.header('accept'), 'application/json');
  assert.match(feedRequest.header('user-agent'), /updater/);

  // "Not now" has the focus; Tab moves to "Install now".
  await keys('Tab', 'Return');

  const marker = await server.next((r) => r.kind === 'marker', 120000);
  assert.equal(marker.version, NEW_VERSION);
  assert.equal(marker.href, 'ombrix://localhost/index.html');
  assert.equal(marker.info.windowId, 'main');
  assert.deepEqual(marker.status, { available: false, auto: false }, 'the new package carries no feed');

  // The same process image started again from the installed path, with the same arguments.
  assert.equal(shell.proc.exitCode, null, shell.out.stderr);
  assert.equal(fs.readlinkSync(`/proc/${pid}/exe`), `/usr/bin/${PROGRAM}`);
  assert.equal(cmdline(), argsBefore);
  assert.match(fs.readFileSync(path.join(lib, 'app/index.html'), 'utf8'), /kind: 'marker'/);
  assert.match(run('dpkg-query', ['-W', '-f', '${Version} ${Status}', NAME]), new RegExp(`^${NEW_VERSION} install ok installed$`));
  assert.equal(run('dpkg', ['--verify', NAME]).trim(), '', 'the installed files are the package\'s');

  // One download of the signed bytes; root copied them from the shell's sealed copy into a
  // folder of its own, checked their digest there and handed that copy to dpkg. Both folders
  // are gone now.
  const pkgRequests = peer.requests.filter((r) => r.pathname.startsWith('/pkg/'));
  assert.equal(pkgRequests.length, 1);
  assert.equal(pkgRequests[0].header('accept'), 'application/octet-stream');
  const digest = crypto.createHash('blake2b512').update(releaseBytes).digest('hex');
  const call = fs.readFileSync(pkexec.log, 'utf8').split('\0').slice(0, -1);
  assert.equal(call.length, 9, JSON.stringify(call));
  assert.deepEqual([call[0], call[1], ...call.slice(3, 8)],
    ['/bin/sh', '-c', 'tamsic-install', 'dpkg', '-i', digest, String(releaseBytes.length)]);
  assert.match(call[8], new RegExp(`^/proc/${pid}/fd/\\d+$`));
  const [installCall, folder, sum] = fs.readFileSync(pkexec.dpkgLog, 'utf8').trim().split('\n');
  const m = installCall.match(/^-i (\/tmp\/tamsic-install-\w+)\/package$/);
  assert.ok(m, installCall);
  assert.equal(folder, '700 root');
  assert.equal(sum.split(' ')[0], digest, 'dpkg got the signed bytes');
  assert.equal(fs.existsSync(m[1]), false, 'root\'s folder is removed');

  assert.deepEqual(hostState(), hostBefore, 'the host\'s /usr and dpkg database are untouched');
  await shell.stop();
  run('dpkg', ['-r', NAME]);
});
