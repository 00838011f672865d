// The updater component on a 100 MiB package from a loopback HTTPS server, next to curl of the
// same file, sha256sum and cp with fsync, all in one run:
//   download + verify   (download_update: prehashed signatures hash as the bytes arrive,
//                        legacy ones map the whole file after it)
//   verify              (the same signature code alone, on the file on disk)
//   install             (install_update through a pkexec that copies the file and syncs it)
// Prints seconds (median of the rounds), the ratios to the baseline and the driver's peak memory
// growth over its resident size before the download.
//
// Runs inside the end-to-end network namespace, where the test CA is trusted by curl and the
// component alike:
//   ninja -C build update_driver
//   bash tests/e2e/netns.sh node bench/update_bench.mjs [--rounds 3] [--mib 100]
import { execFile, execFileSync } from 'node:child_process';
import { promisify } from 'node:util';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { httpsPeer, WEBSITE_HOST } from '../tests/e2e/https_peer.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const arg = (name, dflt) => {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 ? Number(process.argv[i + 1]) : dflt;
};
const ROUNDS = arg('rounds', 3);
const MIB = arg('mib', 100);
const DRIVER = process.env.UPDATE_DRIVER ?? path.resolve(here, '../build/bin/update_driver');
if (!fs.existsSync(DRIVER)) throw new Error(`no driver at ${DRIVER}: ninja -C build update_driver`);

const run = (cmd, args, opts = {}) => execFileSync(cmd, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...opts });
const median = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
// The server runs in this process, so everything timed runs as a child that is awaited.
const execAsync = promisify(execFile);
const runAsync = async (cmd, args, opts = {}) => (await execAsync(cmd, args, { encoding: 'utf8', maxBuffer: 1 << 20, ...opts })).stdout;
async function timed(fn) {
  const t = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - t) / 1e9;
}

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsic-update-bench-'));
try {
  // A real Debian package of the size asked for, stored uncompressed so that its size is the
  // payload's; random bytes, so nothing on the way can shrink them.
  const tree = path.join(dir, 'tree');
  fs.mkdirSync(path.join(tree, 'DEBIAN'), { recursive: true });
  fs.mkdirSync(path.join(tree, 'usr/share/bench'), { recursive: true });
  fs.writeFileSync(
    path.join(tree, 'DEBIAN/control'),
    'Package: bench-payload\nVersion: 9.0.0\nArchitecture: all\nMaintainer: bench <bench@example.invalid>\nDescription: payload\n',
  );
  const payload = fs.openSync(path.join(tree, 'usr/share/bench/payload'), 'w');
  for (let i = 0; i < MIB; i++) fs.writeSync(payload, crypto.randomBytes(1 << 20));
  fs.closeSync(payload);
  const deb = path.join(dir, 'bench-payload_9.0.0_all.deb');
  run('dpkg-deb', ['-Znone', '--root-owner-group', '-b', tree, deb]);
  fs.rmSync(tree, { recursive: true });
  const bytes = fs.readFileSync(deb);

  const pub = path.join(dir, 'key.pub');
  const sec = path.join(dir, 'key.sec');
  run('minisign', ['-G', '-W', '-p', pub, '-s', sec]);
  const pubkey = fs.readFileSync(pub).toString('base64');
  const signature = (legacy) => {
    const sig = path.join(dir, legacy ? 'legacy.minisig' : 'prehashed.minisig');
    run('minisign', ['-S', ...(legacy ? ['-l'] : []), '-s', sec, '-m', deb, '-x', sig, '-t', 'version:9.0.0']);
    return fs.readFileSync(sig).toString('base64');
  };
  const signatures = { prehashed: signature(false), legacy: signature(true) };

  const peer = await httpsPeer({ cert: 'app', port: 443, recordBodies: false });
  const pkgUrl = `https://${WEBSITE_HOST}/pkg/payload.deb`;
  peer.route('/pkg/payload.deb', { headers: { 'Content-Type': 'application/octet-stream' }, body: bytes });
  for (const [kind, sig] of Object.entries(signatures))
    peer.route(`/feed/${kind}`, { json: { version: '9.0.0', url: pkgUrl, signature: sig } });

  // The pkexec the component finds first: copies the package (the last argument) and syncs it.
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin);
  const copyTarget = path.join(dir, 'installed.deb');
  fs.writeFileSync(
    path.join(bin, 'pkexec'),
    `#!/bin/sh\nfor a in "$@"; do last=$a; done\ncp "$last" '${copyTarget}' && sync '${copyTarget}'\n`,
    { mode: 0o755 },
  );
  const env = { ...process.env, PATH: `${bin}:${process.env.PATH}`, TMPDIR: dir };

  const base = { curl: [], sha256sum: [], cp_fsync: [] };
  const comp = { prehashed: [], legacy: [] };
  const fetched = path.join(dir, 'curl.deb');
  const copied = path.join(dir, 'copy.deb');
  const expected = crypto.createHash('sha256').update(bytes).digest('hex');
  for (let round = 0; round < ROUNDS; round++) {
    base.curl.push(await timed(() => runAsync('curl', ['-sSf', '-H', 'Accept: application/octet-stream', '-o', fetched, pkgUrl])));
    let sum;
    base.sha256sum.push(await timed(async () => (sum = await runAsync('sha256sum', [fetched]))));
    if (!sum.startsWith(expected)) throw new Error('curl fetched other bytes');
    base.cp_fsync.push(await timed(() => runAsync('sh', ['-c', `cp "$0" "$1" && sync "$1"`, fetched, copied])));
    fs.rmSync(fetched);
    fs.rmSync(copied);

    for (const kind of Object.keys(comp)) {
      let out;
      try {
        out = await runAsync(DRIVER, [`https://${WEBSITE_HOST}/feed/${kind}`, pubkey, '0.4.0'], { env });
      } catch (e) {
        throw new Error(`driver (${kind}) failed: ${e.stderr}`);
      }
      const figures = JSON.parse(out);
      if (!fs.readFileSync(copyTarget).equals(bytes)) throw new Error('the installed copy differs');
      fs.rmSync(copyTarget);
      comp[kind].push(figures);
    }
  }
  await peer.close();

  const b = Object.fromEntries(Object.entries(base).map(([k, v]) => [k, median(v)]));
  const baseVerifyInstall = b.sha256sum + b.cp_fsync;
  const baseWhole = b.curl + b.sha256sum + b.cp_fsync;
  const f = (s) => s.toFixed(3).padStart(7);
  console.log(`update bench: ${MIB} MiB package, ${ROUNDS} rounds, medians in seconds`);
  console.log(`baseline: curl ${f(b.curl)}  sha256sum ${f(b.sha256sum)}  cp+fsync ${f(b.cp_fsync)}`);
  for (const [kind, runs] of Object.entries(comp)) {
    const m = (key) => median(runs.map((r) => r[key]));
    const dl = m('download_verify_s');
    const verify = m('verify_s');
    const install = m('install_s');
    const growth = (key) => median(runs.map((r) => (r[key] - r.rss_before_kib) / 1024));
    console.log(`${kind}:`);
    console.log(`  download+verify ${f(dl)}   vs curl+sha256sum ${f(b.curl + b.sha256sum)}   ratio ${(dl / (b.curl + b.sha256sum)).toFixed(2)}`);
    console.log(`  verify          ${f(verify)}   vs sha256sum      ${f(b.sha256sum)}   ratio ${(verify / b.sha256sum).toFixed(2)}`);
    console.log(`  install         ${f(install)}   vs cp+fsync       ${f(b.cp_fsync)}   ratio ${(install / b.cp_fsync).toFixed(2)}`);
    console.log(`  verify+install  ${f(verify + install)}   vs sha256sum+cp   ${f(baseVerifyInstall)}   ratio ${((verify + install) / baseVerifyInstall).toFixed(2)}`);
    console.log(`  whole (download+verify+install) ${f(dl + install)}   vs curl+sha256sum+cp ${f(baseWhole)}   ratio ${((dl + install) / baseWhole).toFixed(2)}`);
    console.log(`  peak memory growth over ${(median(runs.map((r) => r.rss_before_kib)) / 1024).toFixed(1)} MiB resident: download ${growth('hwm_download_kib').toFixed(1)} MiB, verify ${growth('hwm_verify_kib').toFixed(1)} MiB, install ${growth('hwm_install_kib').toFixed(1)} MiB`);
  }
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
