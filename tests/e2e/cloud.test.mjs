// e2e: netns
// Cloud requests from the page through the shell to a fake website: the path rule, the methods,
// the token (seeded in a real keyring) sent only as Authorization and never shown to the page,
// the sign-out on a refused token, redirects and the body cap. The hub page of the suite
// fixture runs the agent, which evaluates what the test hands it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { APP_ID, makeHome, makeSite, reportServer } from './harness.mjs';
import { startAgents } from './agent.mjs';
import { httpsPeer, WEBSITE_HOST, OTHER_HOST } from './https_peer.mjs';
import { startKeyring } from './services.mjs';

// The website's fixed token prefix, which the shell checks before it uses a stored token.
const TOKEN_PREFIX = 'obx_';
const TOKEN = `${TOKEN_PREFIX}cloud-secret-7Hq2`;
const ENTRY = { service: APP_ID, account: WEBSITE_HOST };
const SIGNED_OUT_MESSAGE = `This computer was signed out on ${WEBSITE_HOST}. Sign in again to use ` +
  'your cloud drawings; nothing on this computer was lost.';

const routes = {};
let server;
let site;
let other;
let keyring;
let agents;

// Evaluates `expr` in the hub page; gives the agent's report.
const call = (expr) => agents.call('main', expr);

// A cloud request whose answer comes back as plain data: status, headers and the body's text.
function cloud(options) {
  return call(`(async () => {
    const r = await ombrixDesktop.cloud.request(${JSON.stringify(options)});
    return {status: r.status, headers: r.headers, size: r.body.length,
            text: r.body.length < 65536 ? new TextDecoder().decode(r.body) : ''};
  })()`);
}

before(async () => {
  server = await reportServer(routes);
  site = await httpsPeer({ cert: 'app', port: 443 });
  other = await httpsPeer({ cert: 'other', port: 443 });
  keyring = await startKeyring();
  const dir = makeSite('suite', { shellJson: { name: 'Cloud Fixture' } });
  agents = await startAgents(server, routes, { site: dir, home: makeHome() });
  const listen = await call(`(ombrixDesktop.account.onChange((s) => report({run: ${JSON.stringify(agents.run)}, account: s})), 1)`);
  assert.ok(listen.ok, listen.message);
});

after(async () => {
  await agents?.shell.stop();
  await site?.close();
  await other?.close();
  await keyring?.stop();
  server?.close();
});

test('the path rule and the checks come before anything is sent, the token before the method', async () => {
  await keyring.clear(ENTRY);
  const seen = site.requests.length;
  // Without a token: the path checks first, then the token, and only then the method.
  const cases = [
    [{ path: '/api/v1/logout' }, 'not_allowed', 'not_allowed: only the sync API'],
    [{ method: 'PUT', path: '/api/v1/sync/x' }, 'signed_out', `signed_out: sign in to ${WEBSITE_HOST} first`],
    [{ path: '/api/v1/me' }, 'signed_out', `signed_out: sign in to ${WEBSITE_HOST} first`],
  ];
  for (const [options, code, message] of cases) {
    const r = await cloud(options);
    assert.equal(r.ok, false, JSON.stringify(options));
    assert.deepEqual([r.code, r.message], [code, message], JSON.stringify(options));
  }

  await keyring.store(ENTRY, TOKEN);
  const refused = [
    '/api/v1/me/', '/api/v1/mex', '/api/v1/sync', '/api/v1/logout', '', '/api/v1/sync/../logout',
    '/api/v1/sync/%2E%2e/x', '/api/v1/sync/a%2fb', '/api/v1/sync/a%5Cb', '/api/v1/sync/a#b',
    '/api/v1/sync/a\\b', '/api/v1/sync/a b', '/api/v1/sync/a\tb',
  ];
  for (const p of refused) {
    const r = await cloud({ path: p });
    assert.equal(r.ok, false, p);
    assert.equal(r.message, 'not_allowed: only the sync API', p);
  }
  // A byte outside printable ASCII makes the path header unusable before the path rule looks.
  const accent = await cloud({ path: '/api/v1/sync/caf\u00e9' });
  assert.equal(accent.message, 'missing path');
  const put = await cloud({ method: 'PUT', path: '/api/v1/sync/x' });
  assert.equal(put.message, 'only GET and POST');
  // Raw invoke calls: no path header at all, and a method with a byte above 0x7E (sent as GET).
  const noPath = await call(`window.__ombrixInvoke('obx_cloud_request', new Uint8Array(0), {headers: {}})`);
  assert.equal(noPath.message, 'missing path');
  assert.equal(site.requests.length, seen, 'nothing refused reached the website');
});

test('allowed paths go as written with the token only in Authorization; the page sees the frame', async () => {
  await keyring.store(ENTRY, TOKEN);
  site.route('/api/v1/me', (req) => ({
    headers: {
      'Content-Type': 'application/json; charset=utf-8',
      'X-Ombrix-Version': '12',
      'Retry-After': '30',
      'Set-Cookie': 'session=1',
      'X-Echo-Authorization': req.header('authorization'),
    },
    json: { data: { user: { name: 'Ada', email: 'ada@example.org' } } },
  }));
  site.route('/api/v1/sync/drawings/7', (req) => ({
    status: req.method === 'POST' ? 201 : 200,
    headers: { 'Content-Type': 'text/plain', 'X-Ombrix-Sha256': 'ab12' },
    body: `${req.method} ${req.bodyLength}`,
  }));

  const me = await cloud({ path: '/api/v1/me?fields=name' });
  assert.ok(me.ok, me.message);
  assert.equal(me.value.status, 200);
  assert.deepEqual(me.value.headers, {
    'content-type': 'application/json; charset=utf-8', 'retry-after': '30', 'x-ombrix-version': '12',
  });
  assert.deepEqual(Object.keys(me.value.headers), ['content-type', 'retry-after', 'x-ombrix-version']);
  assert.deepEqual(JSON.parse(me.value.text), { data: { user: { name: 'Ada', email: 'ada@example.org' } } });
  assert.ok(!JSON.stringify(me.value).includes(TOKEN), 'the page never sees the token');
  const meReq = await site.next((q) => q.path === '/api/v1/me?fields=name');
  assert.equal(meReq.header('authorization'), `Bearer ${TOKEN}`);
  assert.equal(meReq.header('user-agent'), 'Ombrix-desktop/0.4.0');
  assert.equal(meReq.header('content-type'), undefined);
  // The token is in Authorization and nowhere else of the request.
  const elsewhere = meReq.headers.filter(([name, v]) => name.toLowerCase() !== 'authorization' && v.includes(TOKEN));
  assert.deepEqual(elsewhere, []);
  assert.ok(!meReq.path.includes(TOKEN_PREFIX));

  // GET with a body sends none; lower-case post is POST with the page's content type.
  const get = await cloud({ method: 'get', path: '/api/v1/sync/drawings/7', body: 'ignored' });
  assert.deepEqual([get.value.status, get.value.text], [200, 'GET 0']);
  const getReq = site.requests.filter((q) => q.path === '/api/v1/sync/drawings/7').at(-1);
  assert.equal(getReq.header('content-type'), undefined);
  assert.equal(getReq.header('content-length'), undefined);
  assert.equal(getReq.bodyLength, 0);

  const post = await cloud({ method: 'post', path: '/api/v1/sync/drawings/7', body: 'a\u00e9b', contentType: 'text/x-sketch' });
  assert.deepEqual([post.value.status, post.value.text], [201, 'POST 4']);
  assert.deepEqual(post.value.headers, { 'content-type': 'text/plain', 'x-ombrix-sha256': 'ab12' });
  const postReq = site.requests.filter((q) => q.method === 'POST' && q.pathname === '/api/v1/sync/drawings/7').at(-1);
  assert.equal(postReq.header('content-type'), 'text/x-sketch');
  assert.equal(Buffer.from(postReq.body).toString('utf8'), 'a\u00e9b');

  // A JSON value, bytes, and no body at all.
  await cloud({ method: 'POST', path: '/api/v1/sync/drawings/7', body: { b: [1, 'x'] } });
  const jsonReq = site.requests.filter((q) => q.method === 'POST').at(-1);
  assert.equal(jsonReq.header('content-type'), 'application/json');
  assert.equal(Buffer.from(jsonReq.body).toString('utf8'), '{"b":[1,"x"]}');
  const none = await cloud({ method: 'POST', path: '/api/v1/sync/drawings/7' });
  assert.equal(none.value.text, 'POST 0');
  assert.equal(site.requests.filter((q) => q.method === 'POST').at(-1).header('content-type'), 'application/octet-stream');

  // A method header with a byte above 0x7E counts as GET, so its body stays home.
  const odd = await call(`(async () => {
    const bytes = await window.__ombrixInvoke('obx_cloud_request', new TextEncoder().encode('body'),
        {headers: {'x-obx-method': 'P\\u00d6ST', 'x-obx-path': '/api/v1/sync/drawings/7'}});
    const n = new DataView(bytes).getUint32(2);
    return new TextDecoder().decode(new Uint8Array(bytes).subarray(6 + n));
  })()`);
  assert.ok(odd.ok, odd.message);
  assert.equal(odd.value, 'GET 0');
  assert.equal(site.requests.at(-1).method, 'GET');

  // An error status is an answer; none of the four headers gives {} (N = 2).
  site.route('/api/v1/sync/empty', { status: 404, body: 'no such drawing' });
  const miss = await call(`(async () => {
    const bytes = await window.__ombrixInvoke('obx_cloud_request', new Uint8Array(0),
        {headers: {'x-obx-method': 'GET', 'x-obx-path': '/api/v1/sync/empty', 'x-obx-content-type': 'x'}});
    return Array.from(new Uint8Array(bytes));
  })()`);
  assert.ok(miss.ok, miss.message);
  const frame = Buffer.from(miss.value);
  assert.equal(frame.readUInt16BE(0), 404);
  assert.equal(frame.readUInt32BE(2), 2);
  assert.equal(frame.subarray(6).toString('utf8'), '{}no such drawing');
});

test('a 401 token error from the website signs out and deletes the token; others do not', async () => {
  const signedOut = () => server.reports.filter((r) => r && r.account && r.account.reason === 'revoked');
  await keyring.store(ENTRY, TOKEN);
  site.route('/api/v1/sync/other401', { status: 401, json: { code: 'rate_limited' } });
  site.route('/api/v1/sync/notjson', { status: 401, body: 'token_expired' });
  for (const p of ['/api/v1/sync/other401', '/api/v1/sync/notjson']) {
    const r = await cloud({ path: p });
    assert.equal(r.value.status, 401, p);
  }
  assert.equal(await keyring.lookup(ENTRY), TOKEN);

  // Redirected to another origin, which answers with a token error: not the website's verdict,
  // and the token does not travel there.
  site.route('/api/v1/sync/away', { status: 307, headers: { Location: `https://${OTHER_HOST}/gone` } });
  other.route('/gone', { status: 401, json: { code: 'token_revoked' } });
  const away = await cloud({ path: '/api/v1/sync/away' });
  assert.equal(away.value.status, 401);
  assert.equal(await keyring.lookup(ENTRY), TOKEN);
  const otherReq = await other.next((q) => q.pathname === '/gone');
  assert.equal(otherReq.header('authorization'), undefined);
  assert.equal(signedOut().length, 0);

  // To plain http: not followed at all.
  site.route('/api/v1/sync/plain', { status: 302, headers: { Location: `http://${OTHER_HOST}/plain` } });
  const plain = await cloud({ path: '/api/v1/sync/plain' });
  assert.equal(plain.ok, false);
  assert.equal(plain.code, 'network');

  site.route('/api/v1/sync/revoked', { status: 401, json: { code: 'token_expired' } });
  const revoked = await cloud({ path: '/api/v1/sync/revoked' });
  assert.equal(revoked.value.status, 401);
  assert.deepEqual(JSON.parse(revoked.value.text), { code: 'token_expired' });
  assert.equal(await keyring.lookup(ENTRY), null);
  const pushed = await server.next((r) => r && r.account && r.account.reason === 'revoked');
  assert.deepEqual(pushed.account, {
    state: 'signed_out', user: null, code: null, verificationUri: null, expiresAt: null,
    reason: 'revoked', message: SIGNED_OUT_MESSAGE,
  });
  const after = await cloud({ path: '/api/v1/me' });
  assert.equal(after.code, 'signed_out');
});

test('an answer of 200 MiB and one byte fails as a network error', async () => {
  await keyring.store(ENTRY, TOKEN);
  site.route('/api/v1/sync/huge', { stream: { size: 200 * 1024 * 1024 + 1 } });
  const r = await cloud({ path: '/api/v1/sync/huge' });
  assert.equal(r.ok, false);
  assert.equal(r.code, 'network');
  assert.match(r.message, /^network: \S/);
  assert.equal(await keyring.lookup(ENTRY), TOKEN);
});

test('broken answers and a certificate for another name give network errors, nothing else', async (t) => {
  await keyring.store(ENTRY, TOKEN);
  site.route('/api/v1/sync/headers', { headers: { 'X-Filler': 'f'.repeat(70 * 1024) }, body: 'x' });
  site.route('/api/v1/sync/cut', { raw: 'HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this' });
  for (const p of ['/api/v1/sync/headers', '/api/v1/sync/cut']) {
    const r = await cloud({ path: p });
    assert.equal(r.ok, false, p);
    assert.equal(r.code, 'network', `${p}: ${r.message}`);
    assert.match(r.message, /^network: \S/);
  }
  // The website's name answered by a certificate made for another one.
  await site.close();
  const wrong = await httpsPeer({ cert: 'wrong', port: 443, t });
  try {
    wrong.route('*', { body: 'must not be read' });
    const r = await cloud({ path: '/api/v1/me' });
    assert.equal(r.code, 'network', r.message);
    assert.equal(wrong.requests.length, 0);
  } finally {
    await wrong.close();
  }
  assert.equal(await keyring.lookup(ENTRY), TOKEN);
});
