// The Debian package as dpkg sees it: its control fields against config/build.json, dependencies
// that this machine satisfies, and exactly the files an installation needs, with their owners,
// modes and bytes. OBX_DEB names the package, OBX_PACKAGE_SITE the site folder it was made from.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const DEB = process.env.OBX_DEB;
const SOURCE_DIR = process.env.OBX_SOURCE_DIR;
const SITE = process.env.OBX_PACKAGE_SITE;
const cfg = JSON.parse(fs.readFileSync(path.join(SOURCE_DIR, 'config/build.json'), 'utf8'));
const prog = cfg.program_name;
const res = `./usr/lib/${prog}`;

const sh = (cmd, args) => execFileSync(cmd, args, { encoding: 'utf8' });

function field(name) {
  return sh('dpkg-deb', ['-f', DEB, name]).trim();
}

// Every file below `dir`, relative, with a leading "./".
function filesBelow(dir, prefix) {
  const out = [];
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${e.name}`;
    if (e.isDirectory()) out.push(`${rel}/`, ...filesBelow(path.join(dir, e.name), rel));
    else out.push(rel);
  }
  return out;
}

test('control fields come from the build configuration', () => {
  assert.ok(DEB && fs.existsSync(DEB), `package at ${DEB}`);
  assert.equal(field('Package'), cfg.package.package_name);
  assert.equal(field('Version'), cfg.shell_version);
  assert.equal(field('Architecture'), sh('dpkg', ['--print-architecture']).trim());
  assert.equal(field('Description'), cfg.package.description);
  assert.equal(field('Maintainer'), cfg.package.authors || `${cfg.product_name} developers`);
  // dpkg-deb -I shows the whole control record and the members of the control archive.
  const info = sh('dpkg-deb', ['-I', DEB]);
  assert.match(info, /^ new Debian package, version 2\.0\./m);
  assert.match(info, /\bcontrol\b/);
});

test('every dependency names a package that is installed here, and the web engine is among them', () => {
  const depends = field('Depends');
  const names = depends.split(',').map((alt) => alt.trim().split('|').map((d) => d.trim().split(/[\s(]/)[0]));
  const flat = names.flat();
  for (const lib of ['libc6', 'libgtk-3-0', 'libwebkit2gtk-4.1-0']) assert.ok(flat.includes(lib), `${lib} in ${depends}`);
  for (const alts of names) {
    const installed = alts.some((n) => {
      try {
        return sh('dpkg-query', ['-W', '-f=${Status}', n]).includes('install ok installed');
      } catch {
        return false;
      }
    });
    assert.ok(installed, `no package of ${alts.join(' | ')} is installed`);
  }
});

test('it holds the program, the extension, the site, shell.json and the package-kind record, and nothing else', () => {
  const listing = sh('dpkg-deb', ['-c', DEB]).trim().split('\n');
  const entries = new Map();
  for (const line of listing) {
    const [mode, owner, , , , ...rest] = line.split(/\s+/);
    entries.set(rest.join(' '), { mode, owner });
  }
  const expected = [
    './usr/', './usr/bin/', `./usr/bin/${prog}`, './usr/lib/', `${res}/`,
    `${res}/libtamsic-webext.so`, `${res}/shell.json`, `${res}/bundle-type`, `${res}/app/`,
    ...filesBelow(path.join(SITE, 'app'), `${res}/app`),
  ];
  assert.deepEqual([...entries.keys()].sort(), expected.sort());
  for (const [name, { mode, owner }] of entries) {
    assert.equal(owner, 'root/root', name);
    if (name.endsWith('/')) assert.equal(mode, 'drwxr-xr-x', name);
    else if (name === `./usr/bin/${prog}`) assert.equal(mode, '-rwxr-xr-x', name);
    else assert.equal(mode, '-rw-r--r--', name);
  }
});

test('the unpacked files: "deb" as the package kind, the site byte for byte, no path into the build', () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tamsic-deb-'));
  try {
    sh('dpkg-deb', ['-x', DEB, root]);
    const lib = path.join(root, 'usr/lib', prog);
    assert.equal(fs.readFileSync(path.join(lib, 'bundle-type'), 'utf8'), 'deb\n');
    assert.deepEqual(fs.readFileSync(path.join(lib, 'shell.json')), fs.readFileSync(path.join(SITE, 'shell.json')));
    for (const rel of filesBelow(path.join(SITE, 'app'), '.').filter((f) => !f.endsWith('/'))) {
      assert.deepEqual(fs.readFileSync(path.join(lib, 'app', rel)), fs.readFileSync(path.join(SITE, 'app', rel)), rel);
    }
    for (const elf of [path.join(root, 'usr/bin', prog), path.join(lib, 'libtamsic-webext.so')]) {
      const dyn = sh('readelf', ['-d', elf]);
      assert.doesNotMatch(dyn, /RPATH|RUNPATH/, `${elf} looks for libraries in a fixed folder`);
      const sections = sh('readelf', ['-S', '-W', elf]);
      assert.doesNotMatch(sections, /\.debug_info/, `${elf} is stripped`);
    }
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});
