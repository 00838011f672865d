// e2e: netns
// The outside peers that other end-to-end tests stand on, checked with the system's curl (which
// reads the same CA bundle as the program): the namespace's names and trust, the HTTPS fake's
// answers and records, tinyproxy, the keyring and the bus without a credential store; and the
// unchanged program, whose pages reach the fake website with the same trust.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { httpsPeer, WEBSITE_HOST, OTHER_HOST } from './https_peer.mjs';
import { startKeyring, noStoreBus, startTinyproxy } from './services.mjs';
import { BIN, launch, makeHome, makeSite, quietInput, reportServer, reportScript, tempDir, waitFor, waitForWindow } from './harness.mjs';
import fs from 'node:fs';
import path from 'node:path';

// curl without any proxy from the environment unless `env` names one.
function curl(args, { env = {}, limit } = {}) {
  return new Promise((resolve) => {
    const fullEnv = { ...process.env };
    for (const k of ['HTTPS_PROXY', 'https_proxy', 'HTTP_PROXY', 'http_proxy', 'ALL_PROXY', 'all_proxy', 'NO_PROXY', 'no_proxy']) delete fullEnv[k];
    Object.assign(fullEnv, env);
    const p = spawn('curl', ['-sS', ...args], { env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    const out = [];
    let got = 0;
    let stderr = '';
    p.stdout.on('data', (d) => {
      got += d.length;
      if (!limit) out.push(d);
      else if (got >= limit) p.kill('SIGTERM');
    });
    p.stderr.on('data', (d) => (stderr += d));
    p.on('close', (code, signal) => resolve({ code, signal, got, stdout: Buffer.concat(out).toString('utf8'), stderr }));
  });
}

test('the website host reaches the fake with the test CA trusted; it records the request as sent', async (t) => {
  const site = await httpsPeer({ cert: 'app', port: 443, t });
  try {
    assert.equal(site.origin, `https://${WEBSITE_HOST}`);
    site.route('POST /api/thing', { status: 201, headers: { 'X-Answer': 'yes' }, body: 'made' });
    const bodyFile = path.join(tempDir(), 'body');
    fs.writeFileSync(bodyFile, 'a\u0000b=c');
    const r = await curl(['-i', '-X', 'POST', '-H', 'X-First: 1', '-H', 'X-Second: 2', '--data-binary', `@${bodyFile}`,
      `${site.origin}/api/thing?q=%41&empty`]);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stdout, /^HTTP\/1\.1 201/);
    assert.match(r.stdout, /x-answer: yes/i);
    assert.match(r.stdout, /made$/);
    const req = await site.next((q) => q.pathname === '/api/thing');
    assert.equal(req.method, 'POST');
    assert.equal(req.path, '/api/thing?q=%41&empty');
    assert.equal(req.query.get('q'), 'A');
    assert.deepEqual(Buffer.from(req.body), Buffer.from('a\u0000b=c'));
    const names = req.headers.map(([k]) => k);
    assert.ok(names.indexOf('X-First') < names.indexOf('X-Second'), names.join(','));
    assert.equal(req.header('host'), WEBSITE_HOST);
    assert.equal(req.header('x-second'), '2');
    // No route: 404, still recorded.
    const miss = await curl(['-o', '/dev/null', '-w', '%{http_code}', `${site.origin}/nothing`]);
    assert.equal(miss.stdout, '404');
    assert.equal(site.requestsFor('/nothing').length, 1);
  } finally {
    await site.close();
  }
});

test('a certificate for another name or from an unknown CA is refused; loopback names work', async () => {
  const peers = {};
  try {
    for (const cert of ['wrong', 'untrusted', 'local']) {
      peers[cert] = await httpsPeer({ cert });
      peers[cert].route('*', { body: 'reached' });
    }
    const cases = [
      [`https://${WEBSITE_HOST}:${peers.wrong.port}/`, 60],
      [`https://${WEBSITE_HOST}:${peers.untrusted.port}/`, 60],
      [`https://127.0.0.1:${peers.untrusted.port}/`, 60],
      [`https://127.0.0.1:${peers.local.port}/`, 0],
      [`https://localhost:${peers.local.port}/`, 0],
      [`https://${WEBSITE_HOST}:${peers.local.port}/`, 60],
    ];
    for (const [url, code] of cases) {
      const r = await curl([url]);
      assert.equal(r.code, code, `${url}: ${r.stderr}`);
      assert.equal(r.stdout, code === 0 ? 'reached' : '', url);
    }
    assert.equal(peers.local.origin, `https://127.0.0.1:${peers.local.port}`);
  } finally {
    for (const p of Object.values(peers)) await p.close();
  }
});

test('answers: in turn, redirects to the second host and to plain HTTP, 204, chunks, large and endless bodies, stalls, raw bytes, CORS', async (t) => {
  const site = await httpsPeer({ cert: 'app', port: 443, t });
  const other = await httpsPeer({ cert: 'other', port: 443, t });
  const plain = await httpsPeer({ cert: 'other', port: 80, tls: false, t });
  try {
    assert.equal(other.origin, `https://${OTHER_HOST}`);
    assert.equal(plain.origin, `http://${OTHER_HOST}`);
    site.route('/turns', [{ status: 400, json: { error: 'authorization_pending' } }, { json: { ok: 1 } }]);
    site.route('/moved', { status: 302, headers: { Location: `${other.origin}/landing` } });
    other.route('/landing', (req) => ({ body: `landed from ${req.header('host')}` }));
    site.route('/empty', { status: 204 });
    site.route('/chunks', { chunks: ['one,', 'two,', 'three'] });
    site.route('/big', { stream: { size: 20 * 1024 * 1024 + 1 } });
    site.route('/declared', { headers: { 'Content-Length': String(3 * 65536) }, stream: { size: 3 * 65536, byte: 0x62 } });
    site.route('/endless', { stream: { size: Infinity } });
    site.route('/stall', { stall: true });
    site.route('/head-only', { status: 200, headers: { 'Content-Length': '10' }, body: 'abc', end: false });
    site.route('/raw', { raw: 'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncut' });

    const turns = [];
    for (let i = 0; i < 3; i++) turns.push((await curl(['-w', ' %{http_code}', `${site.origin}/turns`])).stdout);
    assert.deepEqual(turns, ['{"error":"authorization_pending"} 400', '{"ok":1} 200', '{"ok":1} 200']);

    const moved = await curl(['-L', `${site.origin}/moved`]);
    assert.equal(moved.stdout, `landed from ${OTHER_HOST}`);
    site.route('/to-http', { status: 301, headers: { Location: `${plain.origin}/plain?x=1` } });
    plain.route('/plain', { body: 'in the clear' });
    assert.equal((await curl(['-L', `${site.origin}/to-http`])).stdout, 'in the clear');
    assert.equal((await plain.next((q) => q.pathname === '/plain')).path, '/plain?x=1');

    const empty = await curl(['-w', '%{http_code}', `${site.origin}/empty`]);
    assert.equal(empty.stdout, '204');

    const chunks = await curl(['-i', `${site.origin}/chunks`]);
    assert.match(chunks.stdout, /transfer-encoding: chunked/i);
    assert.match(chunks.stdout, /one,two,three$/);

    const big = await curl(['-o', '/dev/null', '-w', '%{size_download}', `${site.origin}/big`]);
    assert.equal(big.stdout, String(20 * 1024 * 1024 + 1));
    const declared = await curl([`${site.origin}/declared`]);
    assert.equal(declared.stdout, 'b'.repeat(3 * 65536));

    const endless = await curl([`${site.origin}/endless`], { limit: 64 * 1024 * 1024 });
    assert.ok(endless.got >= 64 * 1024 * 1024, `got ${endless.got}`);

    // Nothing arrives: curl's own deadline ends it, with nothing received.
    for (const p of ['/stall', '/head-only']) {
      const r = await curl(['--max-time', '1', '-w', '%{size_download}', `${site.origin}${p}`]);
      assert.equal(r.code, 28, `${p}: ${r.stderr}`);
      assert.equal(r.stdout, p === '/stall' ? '0' : 'abc3');
    }
    const raw = await curl([`${site.origin}/raw`]);
    assert.equal(raw.code, 18, raw.stderr); // partial file
    assert.equal(raw.stdout, 'cut');

    // CORS on demand: headers on every answer, and preflights answered.
    assert.doesNotMatch((await curl(['-i', `${site.origin}/empty`])).stdout, /access-control-allow-origin/i);
    site.cors = 'ombrix://app';
    const pre = await curl(['-i', '-X', 'OPTIONS', '-H', 'Origin: ombrix://app', '-H', 'Access-Control-Request-Method: POST',
      `${site.origin}/turns`]);
    assert.match(pre.stdout, /^HTTP\/1\.1 204/);
    assert.match(pre.stdout, /access-control-allow-origin: ombrix:\/\/app/i);
    assert.match((await curl(['-i', `${site.origin}/empty`])).stdout, /access-control-allow-origin: ombrix:\/\/app/i);
    // The preflight took no turn.
    assert.equal((await curl([`${site.origin}/turns`])).stdout, '{"ok":1}');
  } finally {
    await site.close();
    await other.close();
    await plain.close();
  }
});

test('with HTTPS_PROXY set, curl tunnels through tinyproxy and the proxy logs the CONNECT', async (t) => {
  const site = await httpsPeer({ cert: 'app', port: 443, t });
  const proxy = await startTinyproxy();
  try {
    site.route('/via', { body: 'proxied' });
    const r = await curl([`${site.origin}/via`], { env: { HTTPS_PROXY: proxy.url } });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout, 'proxied');
    await waitFor(() => proxy.connects.includes(`${WEBSITE_HOST}:443`), { what: 'a CONNECT in the proxy log' });
    // Without it, no new CONNECT.
    const before = proxy.requests.length;
    assert.equal((await curl([`${site.origin}/via`])).stdout, 'proxied');
    assert.equal(proxy.requests.length, before);
    assert.equal(site.requestsFor('/via').length, 2);
  } finally {
    await proxy.stop();
    await site.close();
  }
});

test('the keyring stores and returns a secret, keeps it over a restart; a bus without a store has none', async () => {
  const attrs = { service: 'tamsic-harness', account: 'someone' };
  let keyring = await startKeyring();
  try {
    assert.equal(await keyring.lookup(attrs), null);
    await keyring.store(attrs, 'tok\u00e9n with spaces');
    assert.equal(await keyring.lookup(attrs), 'tok\u00e9n with spaces');
    const items = await keyring.search({ service: 'tamsic-harness' });
    assert.equal(items.length, 1);
    assert.equal(items[0].secret, 'tok\u00e9n with spaces');
    const home = keyring.home;
    await keyring.stop();
    keyring = await startKeyring({ home });
    assert.equal(await keyring.lookup(attrs), 'tok\u00e9n with spaces');
    await keyring.clear(attrs);
    assert.equal(await keyring.lookup(attrs), null);
  } finally {
    await keyring.stop();
  }

  const bus = await noStoreBus();
  try {
    // A keyring could be started for the test's own bus; on this one nothing can be.
    const r = await new Promise((resolve) => {
      // It may fail and end before the secret is written to it.
      const p = quietInput(spawn('secret-tool', ['store', '--label=x', 'service', 'tamsic-harness'], {
        env: { ...process.env, ...bus.env },
        stdio: ['pipe', 'ignore', 'pipe'],
      }));
      let err = '';
      p.stderr.on('data', (d) => (err += d));
      p.on('close', (code) => resolve({ code, err }));
      p.stdin.end('secret');
    });
    assert.notEqual(r.code, 0);
    assert.match(r.err, /org\.freedesktop\.secrets|ServiceUnknown|not provided/i);
  } finally {
    await bus.stop();
  }
});

test('a page of the unchanged program fetches from the fake website and refuses a wrong-name certificate', async (t) => {
  assert.ok(BIN, 'TAMSIC_BIN names the program');
  const server = await reportServer();
  const site = await httpsPeer({ cert: 'app', port: 443, cors: true, t });
  const wrong = await httpsPeer({ cert: 'wrong' });
  const home = makeHome();
  let shell;
  try {
    site.route('/ping', { body: 'pong' });
    wrong.route('*', { body: 'should not be read' });
    const targets = { good: `${site.origin}/ping`, wrong: `https://${WEBSITE_HOST}:${wrong.port}/ping` };
    const dir = makeSite(null, {
      files: {
        'app/config.js': `${reportScript(server)}\nwindow.TARGETS = ${JSON.stringify(targets)};`,
        'app/index.html': `<!doctype html><meta charset="utf-8"><title>Peers</title><script src="config.js"></script>
<script>
(async () => {
  const out = { kind: 'fetch' };
  for (const [k, u] of Object.entries(window.TARGETS)) {
    try { const r = await fetch(u); out[k] = { status: r.status, text: await r.text() }; }
    catch (e) { out[k] = { error: String(e) }; }
  }
  report(out);
})();
</script>`,
      },
    });
    shell = launch({ site: dir, home });
    await waitForWindow(shell.pid);
    const r = await server.next((x) => x.kind === 'fetch');
    assert.deepEqual(r.good, { status: 200, text: 'pong' });
    assert.ok(r.wrong.error, JSON.stringify(r.wrong));
    assert.equal(wrong.requests.length, 0, 'no request crosses a refused handshake');
    assert.equal((await site.next((q) => q.pathname === '/ping')).method, 'GET');
  } finally {
    await shell?.stop();
    await wrong.close();
    await site.close();
    server.close();
  }
});
