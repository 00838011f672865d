// Real local services for end-to-end tests, each started by the test and ended by its pid:
//   startKeyring()   gnome-keyring's Secret Service on the test's session bus, unlocked, with a
//                    home of its own; store/lookup/search/clear entries through secret-tool
//   noStoreBus()     a second session bus that can start no service, so no credential store
//                    exists on it; pass its `env` to launch()
//   startTinyproxy() an HTTP proxy on 127.0.0.1 that logs every request it relays (CONNECTs)
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { once } from 'node:events';
import { promisify } from 'node:util';
import { quietInput, tempDir, waitFor } from './harness.mjs';

const run = promisify(execFile);

function exitedPromise(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) resolve({ code: proc.exitCode, signal: proc.signalCode });
    else proc.on('exit', (code, signal) => resolve({ code, signal }));
  });
}

async function stopProcess(proc, exited) {
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGTERM');
    const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(t);
  }
}

function busEnv(bus) {
  const env = { ...process.env };
  if (bus) env.DBUS_SESSION_BUS_ADDRESS = bus;
  return env;
}

async function nameHasOwner(name, bus) {
  const { stdout } = await run(
    'dbus-send',
    ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', `string:${name}`],
    { env: busEnv(bus) },
  );
  return /boolean true/.test(stdout);
}

function attrArgs(attrs) {
  return Object.entries(attrs).flatMap(([k, v]) => [k, String(v)]);
}

// Starts the Secret Service of gnome-keyring on the session bus (`bus`: an address, by default
// the test's own) and waits until its default collection is there. Giving the `home` of an
// earlier keyring starts it again on the same stored entries.
export async function startKeyring({ password = 'tamsic-test', home, bus } = {}) {
  home ??= tempDir('tamsic-keyring-');
  const env = busEnv(bus);
  delete env.DISPLAY; // a prompt must fail, not wait for someone
  Object.assign(env, {
    HOME: home,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime'),
  });
  for (const d of ['data', 'config', 'cache', 'runtime']) fs.mkdirSync(path.join(home, d), { recursive: true, mode: 0o700 });
  if (await nameHasOwner('org.freedesktop.secrets', bus)) {
    throw new Error('a Secret Service already runs on this bus');
  }
  const proc = quietInput(spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env,
    stdio: ['pipe', 'pipe', 'pipe'],
  }));
  const log = { text: '' };
  proc.stdout.on('data', (d) => (log.text += d));
  proc.stderr.on('data', (d) => (log.text += d));
  proc.stdin.end(password);
  const exited = exitedPromise(proc);
  let gone = false;
  exited.then(() => (gone = true));
  // Only once the name has an owner may we call it: a call before would make D-Bus start a
  // keyring of its own.
  await waitFor(
    async () => {
      if (gone) throw new Error(`gnome-keyring-daemon ended: ${log.text}`);
      return nameHasOwner('org.freedesktop.secrets', bus);
    },
    { timeout: 15000, interval: 50, what: 'the keyring on the bus' },
  );
  await waitFor(
    async () => {
      const { stdout } = await run(
        'dbus-send',
        ['--session', '--print-reply', '--dest=org.freedesktop.secrets', '/org/freedesktop/secrets',
          'org.freedesktop.Secret.Service.ReadAlias', 'string:default'],
        { env: busEnv(bus) },
      );
      return /object path "\/org\/freedesktop\/secrets\/collection\//.test(stdout);
    },
    { timeout: 15000, interval: 50, what: 'the keyring default collection' },
  );

  const tool = (args, input) =>
    new Promise((resolve, reject) => {
      // Only store reads its input: the others may be gone before the empty one is written.
      const p = quietInput(spawn('secret-tool', args, { env: busEnv(bus), stdio: ['pipe', 'pipe', 'pipe'] }));
      const out = [];
      const err = [];
      p.stdout.on('data', (d) => out.push(d));
      p.stderr.on('data', (d) => err.push(d));
      p.on('error', reject);
      p.on('close', (code) => resolve({ code, stdout: Buffer.concat(out), stderr: Buffer.concat(err).toString() }));
      p.stdin.end(input ?? '');
    });

  return {
    pid: proc.pid,
    home,
    proc,
    exited,
    log,
    async store(attrs, secret, label = 'tamsic test entry') {
      const r = await tool(['store', `--label=${label}`, ...attrArgs(attrs)], secret);
      if (r.code !== 0) throw new Error(`secret-tool store failed: ${r.stderr}`);
    },
    // The secret stored under `attrs` as a string, or null when there is none.
    async lookup(attrs) {
      const r = await tool(['lookup', ...attrArgs(attrs)]);
      return r.code === 0 ? r.stdout.toString('utf8') : null;
    },
    // Every entry matching `attrs`: [{ path, label, secret, created, modified }].
    async search(attrs) {
      const r = await tool(['search', '--all', '--unlock', ...attrArgs(attrs)]);
      const items = [];
      for (const line of r.stdout.toString('utf8').split('\n')) {
        const head = /^\[(.*)\]$/.exec(line);
        if (head) items.push({ path: head[1] });
        const kv = /^(\w+) = (.*)$/.exec(line);
        if (kv && items.length) items[items.length - 1][kv[1]] = kv[2];
      }
      return items;
    },
    async clear(attrs) {
      await tool(['clear', ...attrArgs(attrs)]);
    },
    // Ends the keyring and waits until the bus has let go of its name.
    async stop() {
      await stopProcess(proc, exited);
      await waitFor(async () => !(await nameHasOwner('org.freedesktop.secrets', bus)), {
        timeout: 10000,
        interval: 50,
        what: 'the keyring to leave the bus',
      });
    },
  };
}

// A session bus with an empty service folder: no credential store can be started on it.
// `env` holds its address for launch(); stop() ends it.
export async function noStoreBus() {
  const dir = tempDir('tamsic-bus-');
  fs.mkdirSync(path.join(dir, 'services'));
  const config = path.join(dir, 'bus.conf');
  fs.writeFileSync(
    config,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${path.join(dir, 'services')}</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const proc = spawn('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address'], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const exited = exitedPromise(proc);
  let text = '';
  proc.stdout.on('data', (d) => (text += d));
  let errText = '';
  proc.stderr.on('data', (d) => (errText += d));
  const address = await waitFor(
    () => {
      if (proc.exitCode !== null) throw new Error(`dbus-daemon ended: ${errText}`);
      return text.includes('\n') && text.split('\n')[0];
    },
    { timeout: 10000, interval: 20, what: 'the bus address' },
  );
  return {
    pid: proc.pid,
    address,
    config,
    env: { DBUS_SESSION_BUS_ADDRESS: address },
    async stop() {
      await stopProcess(proc, exited);
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

async function freePort() {
  const s = net.createServer();
  s.listen(0, '127.0.0.1');
  await once(s, 'listening');
  const { port } = s.address();
  s.close();
  await once(s, 'close');
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.on('connect', () => {
      s.destroy();
      resolve(true);
    });
    s.on('error', () => resolve(false));
  });
}

// tinyproxy on 127.0.0.1. `requests` fills with { method, target } for each request it relays
// (a CONNECT's target is host:port); `connects` lists the CONNECT targets.
export async function startTinyproxy() {
  const dir = tempDir('tamsic-proxy-');
  for (let attempt = 0; ; attempt++) {
    const port = await freePort();
    const config = path.join(dir, 'tinyproxy.conf');
    fs.writeFileSync(
      config,
      `Port ${port}\nListen 127.0.0.1\nTimeout 600\nMaxClients 100\nAllow 127.0.0.1\nLogLevel Connect\n`,
    );
    // In the foreground it logs to its standard output.
    const proc = spawn('tinyproxy', ['-d', '-c', config], { stdio: ['ignore', 'pipe', 'pipe'] });
    const exited = exitedPromise(proc);
    const requests = [];
    const log = { text: '' };
    let pending = '';
    proc.stderr.on('data', (d) => (log.text += d));
    proc.stdout.on('data', (d) => {
      log.text += d;
      pending += d;
      const lines = pending.split('\n');
      pending = lines.pop();
      for (const line of lines) {
        const m = /Request \(file descriptor \d+\): (\S+) (\S+) HTTP\//.exec(line);
        if (m) requests.push({ method: m[1], target: m[2] });
      }
    });
    const up = await waitFor(
      async () => (proc.exitCode !== null || proc.signalCode !== null ? 'ended' : (await canConnect(port)) && 'up'),
      { timeout: 10000, interval: 30, what: 'tinyproxy listening' },
    );
    if (up === 'ended') {
      if (attempt < 4) continue; // the port was taken meanwhile
      throw new Error(`tinyproxy did not start: ${log.text}`);
    }
    return {
      pid: proc.pid,
      port,
      url: `http://127.0.0.1:${port}`,
      requests,
      log,
      get connects() {
        return requests.filter((r) => r.method === 'CONNECT').map((r) => r.target);
      },
      async stop() {
        await stopProcess(proc, exited);
        fs.rmSync(dir, { recursive: true, force: true });
      },
    };
  }
}
