// e2e: netns
// Device-code sign-in against a fake of the website over real TLS, with gnome-keyring as the
// credential store: the whole sign-in with its polls, the browser, the keyring's entry and a
// restart; refusals, outages, cancel and sign-out; no credential store; foreign verification
// addresses; sign-in switched off; a foreign page in a popup.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { httpsPeer, WEBSITE_HOST } from './https_peer.mjs';
import { startKeyring, noStoreBus, startTinyproxy } from './services.mjs';
import { APP_ID, launch, makeHome, makeSite, reportServer, reportScript, sleep, tempDir, waitFor } from './harness.mjs';

const ENTRY = { service: APP_ID, account: WEBSITE_HOST };
// The version the build names everywhere, from the build's own configuration.
const SHELL_VERSION = JSON.parse(fs.readFileSync(path.join(process.env.OBX_SOURCE_DIR, 'config/build.json'), 'utf8')).shell_version;
const STORE_REFUSED = 'This computer\'s credential store refused the sign-in (';

let keyring;

before(async () => {
  keyring = await startKeyring();
});

after(async () => {
  await keyring?.stop();
});

// Points the desktop's https handler at a script that logs what it was given.
function installOpener(home) {
  const dir = tempDir('tamsic-opener-');
  const log = path.join(dir, 'opened.log');
  const script = path.join(dir, 'opener.sh');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`, { mode: 0o755 });
  const apps = path.join(home.env.XDG_DATA_HOME, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(path.join(apps, 'obx-opener.desktop'), [
    '[Desktop Entry]', 'Type=Application', 'Name=Opener probe', `Exec=${script} %u`,
    'MimeType=x-scheme-handler/https;', 'NoDisplay=true', '',
  ].join('\n'));
  fs.writeFileSync(path.join(home.env.XDG_CONFIG_HOME, 'mimeapps.list'),
    ['[Default Applications]', 'x-scheme-handler/https=obx-opener.desktop', ''].join('\n'));
  return () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean) : []);
}

// The program with the account fixture page; `call(op)` runs an account call in "main".
async function startShell({ shellJson = { name: 'Drawing App' }, env = {}, home } = {}) {
  const server = await reportServer();
  server.routes['/foreign.html'] = {
    body: `<!doctype html><title>Foreign</title><script>
      const post = (v) => fetch('${server.url}/report', { method: 'POST', body: JSON.stringify(v) });
      // Take the hook where it is free, else listen through the page API where one exists.
      let listening = false;
      try {
        Object.defineProperty(window, '__obxDesktopAccount', { value: (s) => post({ kind: 'leak', status: s }) });
        listening = true;
      } catch (e) {}
      try {
        window.ombrixDesktop.account.onChange((s) => post({ kind: 'leak', status: s }));
        listening = true;
      } catch (e) {}
      post({ kind: 'foreign-ready', listening, api: typeof window.ombrixDesktop, href: location.href });
    </script>`,
  };
  const site = makeSite('account', { files: { 'app/config.js': reportScript(server) }, shellJson });
  home ??= makeHome();
  const opened = installOpener(home);
  const shell = launch({ site, home, env: { HOSTNAME: 'test-box', ...env } });
  // A start that never gets ready is ended here: left running, it would hold the application's
  // name on the bus, and every later start would hand over to it and end at once.
  await server.next((r) => r.kind === 'ready', 90000).catch(async (e) => {
    await shell.stop();
    server.close();
    throw new Error(`${e.message}\n${shell.out.stderr}`);
  });
  let id = 0;
  return {
    server,
    shell,
    home,
    opened,
    async call(op, extra = {}) {
      const my = ++id;
      server.command(JSON.stringify({ id: my, op, ...extra }));
      return (await server.next((r) => r.kind === 'result' && r.id === my, 90000)).value;
    },
    // The pushed statuses so far.
    changes: () => server.reports.filter((r) => r.kind === 'change').map((r) => r.status),
    // The first pushed status from the `from`-th on for which `pred` holds.
    async nextChange(pred, from = 0) {
      const changes = () => server.reports.filter((r) => r.kind === 'change');
      await waitFor(() => changes().slice(from).some((r) => pred(r.status)), { timeout: 60000, what: 'a pushed status' });
      return changes().slice(from).find((r) => pred(r.status)).status;
    },
    async stop() {
      await shell.stop();
      server.close();
    },
  };
}

const status = (state, fields = {}) => ({
  state, user: null, code: null, verificationUri: null, expiresAt: null, reason: null, message: null, ...fields,
});

function startAnswer(fields = {}) {
  return {
    json: {
      data: {
        device_code: 'dev-code-1', user_code: 'AB C-12', verification_uri: `https://${WEBSITE_HOST}/device`,
        verification_uri_complete: `https://${WEBSITE_HOST}/device?code=ABC-12`, expires_in: 60, interval: 1, ...fields,
      },
    },
  };
}

const pending = { status: 400, json: { code: 'authorization_pending' } };
const profile = { json: { data: { user: { name: 'Ada Lovelace', email: 'ada@example.test', id: 7 } } } };

// The website on port 443 for test `t`, closed when the test ends however it ends.
async function withWebsite(t, fn) {
  const site = await httpsPeer({ cert: 'app', port: 443, t });
  try {
    await keyring.clear(ENTRY);
    await fn(site);
  } finally {
    await site.close();
  }
}

test('a whole sign-in: pending and slow_down polls spaced as asked, the token only in the keyring, signed in with the user, again after a restart', async (t) => {
  await withWebsite(t, async (site) => {
    site.route('POST /api/v1/device/code', startAnswer());
    site.route('POST /api/v1/device/token', [
      pending,
      { status: 400, json: { code: 'slow_down', interval: 2 } },
      pending,
      { json: { data: { access_token: 'obx_tok-1' } } },
    ]);
    site.route('GET /api/v1/me', profile);
    const app = await startShell();
    try {
      assert.deepEqual(await app.call('status'), { ok: status('signed_out') });
      const started = Date.now();
      const r = await app.call('signIn');
      assert.ok(r.ok, JSON.stringify(r));
      assert.equal(r.ok.state, 'waiting');
      assert.equal(r.ok.code, 'AB C-12');
      assert.equal(r.ok.verificationUri, `https://${WEBSITE_HOST}/device`);
      // Sixty seconds from when the shell had the answer, some time between the call and its result.
      const now = Math.floor(Date.now() / 1000);
      const asked = Math.floor(started / 1000);
      assert.ok(r.ok.expiresAt >= asked + 59 && r.ok.expiresAt <= now + 61, `${r.ok.expiresAt} for ${asked}..${now}`);

      const start = site.requestsFor('/api/v1/device/code')[0];
      assert.equal(start.header('user-agent'), `Ombrix-desktop/${SHELL_VERSION}`);
      assert.equal(start.header('content-type'), 'application/json; charset=utf-8');
      assert.equal(start.header('authorization'), undefined);
      assert.deepEqual(JSON.parse(start.body), { client_name: 'Drawing App (test-box)', platform: 'linux' });
      assert.deepEqual(Object.keys(JSON.parse(start.body)), ['client_name', 'platform']);

      const signedIn = await app.nextChange((s) => s.state === 'signed_in');
      assert.deepEqual(signedIn, status('signed_in', { user: { name: 'Ada Lovelace', email: 'ada@example.test' } }));
      const polls = site.requestsFor('/api/v1/device/token');
      assert.equal(polls.length, 4);
      for (const p of polls) assert.deepEqual(JSON.parse(p.body), { device_code: 'dev-code-1' });
      // One interval before the first poll; two seconds after slow_down asked for them.
      assert.ok(polls[0].time - started >= 900, `first poll after ${polls[0].time - started} ms`);
      assert.ok(polls[1].time - polls[0].time >= 900);
      assert.ok(polls[2].time - polls[1].time >= 1900, `after slow_down: ${polls[2].time - polls[1].time} ms`);
      assert.ok(polls[3].time - polls[2].time >= 1900);

      const me = site.requestsFor('/api/v1/me')[0];
      assert.equal(me.header('authorization'), 'Bearer obx_tok-1');
      assert.deepEqual(app.opened(), [`https://${WEBSITE_HOST}/device?code=ABC-12`]);
      const entries = await keyring.search(ENTRY);
      assert.equal(entries.length, 1);
      assert.equal(await keyring.lookup(ENTRY), 'obx_tok-1');
      // The pushes went waiting, then signed in.
      assert.deepEqual(app.changes().map((s) => s.state), ['waiting', 'signed_in']);
      // Nothing the page saw holds the token.
      assert.ok(!JSON.stringify(app.server.reports).includes('obx_tok-1'));
    } finally {
      await app.stop();
    }

    const again = await startShell();
    try {
      const s = await again.call('status');
      assert.deepEqual(s, { ok: status('signed_in', { user: { name: 'Ada Lovelace', email: 'ada@example.test' } }) });
      assert.equal(site.requestsFor('/api/v1/me').length, 2);
    } finally {
      await again.stop();
    }
  });
});

test('refusals end the sign-in with the exact texts; the approval page opens with the cleaned code', async (t) => {
  await withWebsite(t, async (site) => {
    const app = await startShell();
    try {
      const cases = [
        [{ status: 400, json: { code: 'access_denied' } }, 'denied', 'The sign-in was turned down on the website.'],
        [{ status: 400, json: { code: 'expired_token' } }, 'expired', 'The code ran out before it was approved. Ask for a new one.'],
        [{ status: 500 }, 'error', 'The sign-in did not work. Try again.'],
        [{ status: 400, json: { code: 'banned', message: 'This account is closed.' } }, 'error', 'This account is closed.'],
        [{ json: { data: { access_token: 'obx_a b' } } }, 'error', 'The website\'s answer had no token.'],
      ];
      site.route('POST /api/v1/device/code', startAnswer());
      for (const [answer, reason, message] of cases) {
        site.route('POST /api/v1/device/token', [pending, answer]);
        const before = app.changes().length;
        assert.equal((await app.call('signIn')).ok?.state, 'waiting');
        if (reason === 'denied') {
          assert.deepEqual(await app.call('openDevicePage'), { ok: null });
          await waitFor(() => app.opened().includes(`https://${WEBSITE_HOST}/device?code=ABC-12`) && app.opened().length >= 2,
            { what: 'the approval page opened again', seen: () => JSON.stringify(app.opened()) });
        }
        const end = await app.nextChange((s) => s.state === 'signed_out', before);
        assert.deepEqual(end, status('signed_out', { reason, message }));
      }
      assert.equal(await keyring.lookup(ENTRY), null);
      assert.deepEqual(await app.call('openDevicePage'), { error: 'no code is waiting', code: 'error' });

      // The code runs out while the website keeps saying pending.
      site.route('POST /api/v1/device/code', startAnswer({ expires_in: 2 }));
      site.route('POST /api/v1/device/token', pending);
      const from = app.changes().length;
      await app.call('signIn');
      assert.deepEqual(await app.nextChange((s) => s.state === 'signed_out', from),
        status('signed_out', { reason: 'expired', message: 'The code ran out before it was approved. Ask for a new one.' }));
    } finally {
      await app.stop();
    }
  });
});

test('a start the website refuses or cannot answer: throttled, error, network', async (t) => {
  await withWebsite(t, async (site) => {
    const app = await startShell();
    try {
      site.route('POST /api/v1/device/code', { status: 429, json: { message: 'Too many sign-ins. Wait a minute.' } });
      assert.deepEqual(await app.call('signIn'), { error: 'Too many sign-ins. Wait a minute.', code: 'error' });
      assert.deepEqual(await app.call('status'),
        { ok: status('signed_out', { reason: 'throttled', message: 'Too many sign-ins. Wait a minute.' }) });

      site.route('POST /api/v1/device/code', { status: 200, body: 'not json' });
      const noCode = 'The website did not give a code. Try again in a minute.';
      assert.deepEqual(await app.call('signIn'), { error: noCode, code: 'error' });
      assert.deepEqual(await app.call('status'), { ok: status('signed_out', { reason: 'error', message: noCode }) });

      // Poll answers of 429 slow the polling by five seconds and do not end it.
      site.route('POST /api/v1/device/code', startAnswer());
      site.route('POST /api/v1/device/token', [{ status: 429 }, { status: 400, json: { code: 'access_denied' } }]);
      await app.call('signIn');
      await app.nextChange((s) => s.reason === 'denied');
      const polls = site.requestsFor('/api/v1/device/token');
      assert.ok(polls[1].time - polls[0].time >= 5900, `after 429: ${polls[1].time - polls[0].time} ms`);
    } finally {
      await app.stop();
    }
  });
});

test('a website that is down: a network error, and the status stays as it was', async () => {
  const down = await startShell();
  try {
    const r = await down.call('signIn');
    assert.equal(r.code, 'network');
    assert.match(r.error, /^network: .+/);
    assert.deepEqual(await down.call('status'), { ok: status('signed_out') });
    assert.deepEqual(down.changes(), []);
  } finally {
    await down.stop();
  }
});

test('verification addresses of another origin are never opened; the sign-in still waits', async (t) => {
  await withWebsite(t, async (site) => {
    const app = await startShell();
    try {
      site.route('POST /api/v1/device/token', pending);
      for (const address of [
        `https://${WEBSITE_HOST}.evil.test/device`,
        `https://${WEBSITE_HOST}@other.ombrix.example/device`,
        `http://${WEBSITE_HOST}/device`,
        `https://${WEBSITE_HOST}:8443/device`,
      ]) {
        site.route('POST /api/v1/device/code', startAnswer({ verification_uri_complete: address }));
        assert.equal((await app.call('signIn')).ok?.state, 'waiting', address);
      }
      await sleep(1500);
      assert.deepEqual(app.opened(), []);
      assert.equal((await app.call('status')).ok.state, 'waiting');
      // Only the last attempt polls: the earlier ones stopped when a newer one began.
      const before = site.requestsFor('/api/v1/device/token').length;
      await sleep(2500);
      const after = site.requestsFor('/api/v1/device/token').length;
      assert.ok(after - before <= 3, `polls in 2.5 s: ${after - before}`);
      assert.deepEqual(await app.call('cancel'), { ok: status('signed_out') });
    } finally {
      await app.stop();
    }
  });
});

test('cancel keeps a stored token; sign-out revokes it and says so when the website could not be told', async (t) => {
  await withWebsite(t, async (site) => {
    const app = await startShell();
    try {
      site.route('POST /api/v1/device/code', startAnswer());
      site.route('POST /api/v1/device/token', pending);
      for (const [revocation, message] of [
        [{ status: 204 }, null],
        [{ status: 401 }, null],
        [{ status: 500 }, `Signed out on this computer. The website could not be reached: the sign-in is also listed on ${WEBSITE_HOST}/account/security, where you can remove it.`],
      ]) {
        await keyring.store(ENTRY, 'obx_stored');
        site.route('POST /api/v1/logout', revocation);
        assert.equal((await app.call('signIn')).ok?.state, 'waiting');
        assert.deepEqual(await app.call('cancel'), { ok: status('signed_in') });
        assert.equal(await keyring.lookup(ENTRY), 'obx_stored');
        const before = site.requestsFor('/api/v1/logout').length;
        assert.deepEqual(await app.call('signOut'), { ok: status('signed_out', { message }) });
        const logout = site.requestsFor('/api/v1/logout');
        assert.equal(logout.length, before + 1);
        assert.equal(logout.at(-1).header('authorization'), 'Bearer obx_stored');
        assert.equal(await keyring.lookup(ENTRY), null);
      }
      // A stored secret without the prefix is removed without being sent anywhere.
      await keyring.store(ENTRY, 'not-a-token');
      const before = site.requests.length;
      assert.deepEqual(await app.call('signOut'), { ok: status('signed_out') });
      assert.equal(site.requests.length, before);
      assert.equal(await keyring.lookup(ENTRY), null);
    } finally {
      await app.stop();
    }
  });
});

test('with no credential store the new token is revoked and the person told why', async (t) => {
  await withWebsite(t, async (site) => {
    const bus = await noStoreBus();
    const app = await startShell({ env: bus.env });
    try {
      site.route('POST /api/v1/device/code', startAnswer());
      site.route('POST /api/v1/device/token', { json: { data: { access_token: 'obx_fresh' } } });
      site.route('POST /api/v1/logout', { status: 204 });
      assert.deepEqual(await app.call('status'), { ok: status('signed_out') });
      await app.call('signIn');
      const end = await app.nextChange((s) => s.state === 'signed_out');
      assert.equal(end.reason, 'error');
      assert.ok(end.message.startsWith(`${STORE_REFUSED}credential store: `), end.message);
      assert.ok(end.message.endsWith(').'));
      const logout = await site.next((r) => r.pathname === '/api/v1/logout');
      assert.equal(logout.header('authorization'), 'Bearer obx_fresh');
      assert.equal(site.requestsFor('/api/v1/me').length, 0);
    } finally {
      await app.stop();
      await bus.stop();
    }
  });
});

test('sign-in switched off: the status is off and stays so, sign-in answers off', async () => {
  const app = await startShell({ shellJson: { name: 'Drawing App', account: false } });
  try {
    const members = (await app.call('members')).ok;
    assert.ok(!members.includes('account') && !members.includes('cloud'), members.join(','));
    assert.deepEqual(await app.call('status'), { ok: status('off') });
    // Without the page API's account group the raw command answers.
    assert.deepEqual(await app.call('signIn'), { error: 'off: this build has no sign-in' });
    assert.deepEqual(await app.call('openDevicePage'), { error: 'off: this build has no sign-in' });
    assert.deepEqual(await app.call('status'), { ok: status('off') });
  } finally {
    await app.stop();
  }
});

test('a foreign page in a popup that defines the hook receives no status', async (t) => {
  await withWebsite(t, async (site) => {
    site.route('POST /api/v1/device/code', startAnswer());
    site.route('POST /api/v1/device/token', pending);
    const app = await startShell();
    try {
      await app.call('foreignPopup', { url: `${app.server.url}/foreign.html` });
      const ready = await app.server.next((r) => r.kind === 'foreign-ready');
      assert.equal(ready.listening, true, JSON.stringify(ready));
      assert.equal((await app.call('signIn')).ok?.state, 'waiting');
      await app.nextChange((s) => s.state === 'waiting');
      assert.deepEqual(await app.call('cancel'), { ok: status('signed_out') });
      await app.nextChange((s) => s.state === 'signed_out');
      await sleep(1000);
      assert.deepEqual(app.server.reports.filter((r) => r.kind === 'leak'), []);
    } finally {
      await app.stop();
    }
  });
});

test('the website is reached through the proxy the environment names; an invalid one is passed over, NO_PROXY is kept', async (t) => {
  await withWebsite(t, async (site) => {
    site.route('POST /api/v1/device/code', { status: 429, json: { message: 'Busy.' } });
    const proxy = await startTinyproxy();
    try {
      // The pages' own fetches to the report server stay off the proxy.
      const base = { ALL_PROXY: 'not a proxy', HTTPS_PROXY: proxy.url, NO_PROXY: '127.0.0.1,localhost' };
      const app = await startShell({ env: base });
      try {
        assert.deepEqual(await app.call('signIn'), { error: 'Busy.', code: 'error' });
        assert.deepEqual(proxy.connects, [`${WEBSITE_HOST}:443`]);
      } finally {
        await app.stop();
      }
      const direct = await startShell({ env: { ...base, NO_PROXY: `127.0.0.1,${WEBSITE_HOST}` } });
      try {
        assert.deepEqual(await direct.call('signIn'), { error: 'Busy.', code: 'error' });
        assert.equal(site.requestsFor('/api/v1/device/code').length, 2);
        assert.deepEqual(proxy.connects, [`${WEBSITE_HOST}:443`]);
      } finally {
        await direct.stop();
      }
    } finally {
      await proxy.stop();
    }
  });
});

test('a keyring that stops mid-run gives signed-out statuses', async (t) => {
  await withWebsite(t, async (site) => {
    site.route('GET /api/v1/me', profile);
    // A bus of its own, where nothing starts a new keyring once this one has gone.
    const bus = await noStoreBus();
    const own = await startKeyring({ bus: bus.address });
    const app = await startShell({ env: bus.env });
    try {
      await own.store(ENTRY, 'obx_kept');
      assert.deepEqual(await app.call('status'),
        { ok: status('signed_in', { user: { name: 'Ada Lovelace', email: 'ada@example.test' } }) });
      await own.stop();
      assert.deepEqual(await app.call('cancel'), { ok: status('signed_out') });
      assert.deepEqual(await app.call('signOut'), { ok: status('signed_out') });
      // Without a readable token nothing was sent to be revoked.
      assert.equal(site.requestsFor('/api/v1/logout').length, 0);
    } finally {
      await app.stop();
      await own.stop();
      await bus.stop();
    }
  });
});

test('an answer that arrives after a cancel is dropped, even one that carries a token', async (t) => {
  await withWebsite(t, async (site) => {
    site.route('POST /api/v1/device/code', startAnswer());
    // The answer is held until the cancel has been answered, however long that takes.
    let release;
    const cancelled = new Promise((r) => (release = r));
    site.route('POST /api/v1/device/token', async () => {
      await cancelled;
      return { json: { data: { access_token: 'obx_late' } } };
    });
    const app = await startShell();
    try {
      await app.call('signIn');
      await site.next((r) => r.pathname === '/api/v1/device/token');
      assert.deepEqual(await app.call('cancel'), { ok: status('signed_out') });
      release();
      // Time for the dropped answer to have come, had it been taken.
      await sleep(4000);
      assert.equal(await keyring.lookup(ENTRY), null);
      assert.deepEqual(app.changes().map((c) => c.state), ['waiting', 'signed_out']);
      assert.equal(site.requestsFor('/api/v1/me').length, 0);
      // The cancelled poll asked once and then stopped.
      assert.equal(site.requestsFor('/api/v1/device/token').length, 1);
    } finally {
      await app.stop();
    }
  });
});

test('bad answers to the start: clear network errors or the default text, never a hang', async (t) => {
  const noCode = 'The website did not give a code. Try again in a minute.';
  await withWebsite(t, async (site) => {
    const app = await startShell();
    try {
      const cases = [
        [{ body: '{"data": {"device_code": "cut' }, { error: noCode, code: 'error' }],
        [{ raw: 'HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{"data":' }, { error: noCode, code: 'error' }],
        [{ stream: { size: 11 * 1024 * 1024 } }, { error: noCode, code: 'error' }],
        [{ headers: { 'X-Big': 'a'.repeat(70 * 1024) }, json: {} }, { error: 'network: the answer\'s header block is larger than 64 KiB', code: 'network' }],
      ];
      for (const [answer, expected] of cases) {
        site.route('POST /api/v1/device/code', answer);
        assert.deepEqual(await app.call('signIn'), expected, JSON.stringify(answer).slice(0, 80));
      }
    } finally {
      await app.stop();
    }
  });
  // A certificate for another name on the website's address.
  const wrong = await httpsPeer({ cert: 'wrong', port: 443, t });
  const app = await startShell();
  try {
    wrong.route('*', startAnswer());
    const r = await app.call('signIn');
    assert.equal(r.code, 'network', JSON.stringify(r));
    assert.deepEqual(wrong.requests, []);
  } finally {
    await app.stop();
    await wrong.close();
  }
});
