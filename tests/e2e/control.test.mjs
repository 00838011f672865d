// e2e: netns
// The control endpoint for local tools: the hub page starts it, the real MCP SDK client talks
// to the fixture hub page's small MCP server through it, and raw requests check the refusals,
// sessions, stops and faults from outside. It runs in a network of its own: its twenty fixed ports
// lie in the machine's range of local ports for outgoing connections, which any other run may be
// using at the moment.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { LATEST_PROTOCOL_VERSION, McpError } from '@modelcontextprotocol/sdk/types.js';
import { makeHome, makeSite, reportServer, sleep, waitFor, SITES } from './harness.mjs';
import { startAgents } from './agent.mjs';

const routes = {};
const server = await reportServer(routes);
after(() => server.close());
// The page agent and the app page are the suite fixture's own.
const shared = Object.fromEntries(['app/agent.js', 'app/apps/a/index.html']
  .map((rel) => [rel, fs.readFileSync(path.join(SITES, 'suite', rel))]));

// One run of the program on a copy of the control fixture.
function start({ shellJson, files = {}, wrap } = {}) {
  const site = makeSite('control', { shellJson, files: { ...shared, ...files } });
  return startAgents(server, routes, { site, home: makeHome(), wrap });
}

function procStatus(pid, key) {
  return Number(new RegExp(`${key}:\\s*(\\d+)`).exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}
const threads = (pid) => procStatus(pid, 'Threads');
const rssKiB = (pid) => procStatus(pid, 'VmRSS');
// Connections that a process holds on its listening `port` (from the kernel's table; sockets
// closed by their process no longer count).
function heldConnections(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  return fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1).filter((line) => {
    const f = line.trim().split(/\s+/);
    return f.length > 9 && f[1].endsWith(`:${hex}`) && f[3] !== '0A' && f[9] !== '0';
  }).length;
}
// Waits until `check` gives nothing; when the time runs out, says what it gave last.
function settled(what, check, timeout = 20000) {
  return waitFor(() => {
    const seen = check();
    if (seen) throw new Error(seen);
    return true;
  }, { timeout, what });
}
// Connections to `port` that its listener has not handed over yet: half-open ones and those in
// the queue of the listening socket.
function notTaken(port) {
  const hex = port.toString(16).toUpperCase().padStart(4, '0');
  let n = 0;
  for (const line of fs.readFileSync('/proc/net/tcp', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length <= 9 || !f[1].endsWith(`:${hex}`)) continue;
    if (f[3] === '03') n += 1;
    if (f[3] === '0A') n += parseInt(f[4].split(':')[1], 16);
  }
  return n;
}
function openDescriptors(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).length;
  } catch {
    return 'no'; // the program is gone
  }
}
// The soft and hard limits of open descriptors of a process.
function descriptorLimits(pid) {
  const line = fs.readFileSync(`/proc/${pid}/limits`, 'utf8').split('\n').find((l) => l.startsWith('Max open files'));
  return line.split(/\s+/).slice(3, 5).map(Number);
}

// One HTTP exchange over a socket of its own, bytes exactly as given. Resolves with the status,
// the headers in order and the body; or with {closed: true} when the server closed first.
function raw(port, bytes, { timeout = 10000, keep = false } = {}) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    let buf = Buffer.alloc(0);
    let done = false;
    const finish = (v) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (!keep) sock.destroy();
      resolve(v);
    };
    const timer = setTimeout(() => { sock.destroy(); reject(new Error('no answer in time')); }, timeout);
    sock.on('error', (e) => finish({ closed: true, error: e.code ?? String(e) }));
    sock.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        const end = buf.indexOf('\r\n\r\n');
        if (end < 0) return;
        const head = buf.subarray(0, end).toString('latin1').split('\r\n');
        const status = Number(head[0].split(' ')[1]);
        if (status === 100) {
          buf = buf.subarray(end + 4);
          continue;
        }
        const headers = head.slice(1).map((l) => [l.slice(0, l.indexOf(':')), l.slice(l.indexOf(':') + 1).trim()]);
        const len = Number(headers.find(([k]) => k.toLowerCase() === 'content-length')?.[1] ?? 0);
        if (buf.length < end + 4 + len) return;
        const text = buf.subarray(end + 4, end + 4 + len).toString('utf8');
        const get = (name) => headers.find(([k]) => k.toLowerCase() === name.toLowerCase())?.[1];
        finish({ status, headers, get, text, body: text ? JSON.parse(text) : undefined, sock });
        return;
      }
    });
    sock.on('close', () => finish({ closed: true }));
    sock.write(bytes);
  });
}

function request(port, { method = 'POST', target = '/control', host, token, headers = {}, body = '' } = {}) {
  const lines = [`${method} ${target} HTTP/1.1`];
  lines.push(`Host: ${host ?? `127.0.0.1:${port}`}`);
  if (token !== undefined) lines.push(`Authorization: Bearer ${token}`);
  const h = { 'Content-Type': 'application/json', ...headers };
  for (const [k, v] of Object.entries(h)) if (v !== null) lines.push(`${k}: ${v}`);
  const b = Buffer.isBuffer(body) ? body : Buffer.from(body);
  lines.push(`Content-Length: ${b.length}`);
  return Buffer.concat([Buffer.from(lines.join('\r\n') + '\r\n\r\n', 'utf8'), b]);
}

function rpc(port, token, message, extra = {}) {
  return raw(port, request(port, { token, body: JSON.stringify(message), ...extra }), { timeout: extra.timeout ?? 10000 });
}

function sdkClient(url, token, name = 'e2e') {
  const transport = new StreamableHTTPClientTransport(new URL(url), {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
  });
  const client = new Client({ name, version: '1.0.0' });
  return { client, transport };
}

const errorOf = (r) => r.body && r.body.error && [r.body.error.code, r.body.error.message];

test('the MCP SDK client talks to the hub page through the endpoint', async () => {
  const s = await start();
  try {
    const status = await s.value('main', 'ombrixDesktop.control.start()');
    assert.deepEqual(Object.keys(status), ['port', 'running', 'token', 'url']);
    assert.equal(status.running, true);
    assert.equal(status.port, 47615);
    assert.match(status.token, /^[A-Za-z0-9_-]{43}$/);
    assert.equal(status.url, 'http://127.0.0.1:47615/mcp');
    assert.deepEqual(await s.value('main', 'ombrixDesktop.control.start()'), status, 'a second start changes nothing');
    assert.deepEqual(await s.value('main', 'ombrixDesktop.control.server()'), status);
    const { port, token } = status;

    // Two requests the page never answers run while the rest goes on: one the listener keeps,
    // one handed to a page that then reloads. Both end in "Internal error" after the wait.
    const t0 = Date.now();
    const never = rpc(port, token, { jsonrpc: '2.0', id: 'never', method: 'never' }, { timeout: 140000 });
    await waitFor(async () => (await s.value('main', 'window.controlLog.some((e) => e.id === "never")')), { what: 'the page holding a request' });
    const since = server.reports.length;
    const reloaded = rpc(port, token, { jsonrpc: '2.0', id: 'reload', method: 'never' }, { timeout: 140000 });
    await waitFor(async () => (await s.value('main', 'window.controlLog.some((e) => e.id === "reload")')), { what: 'the page holding the second' });
    s.send('main', 'location.reload()');
    await s.ready('main', since);
    s.restart('main', since);

    const { client, transport } = sdkClient(status.url, token);
    await client.connect(transport);
    assert.equal(transport.protocolVersion, LATEST_PROTOCOL_VERSION, 'the page echoed the version');
    assert.equal(client.getServerVersion().name, 'control fixture hub');
    assert.match(transport.sessionId, /^[0-9a-f]{32}$/);
    const init = (await s.value('main', 'window.controlLog')).filter((e) => e.method === 'initialize' || e.method === 'notifications/initialized');
    assert.deepEqual(init.map((e) => e.method), ['initialize', 'notifications/initialized'], 'the notification reached the page');
    assert.equal(init[0].session, transport.sessionId);

    const names = (await client.listTools()).tools.map((t) => t.name);
    assert.deepEqual(names, ['echo', 'fail', 'expire', 'late', 'never']);
    const echoed = await client.callTool({ name: 'echo', arguments: { text: 'héllo', n: [1, 2] } });
    assert.deepEqual(JSON.parse(echoed.content[0].text), { args: { text: 'héllo', n: [1, 2] }, session: transport.sessionId });
    const late = await client.callTool({ name: 'late', arguments: { ms: 1500 } });
    assert.equal(late.content[0].text, 'late');

    await assert.rejects(client.callTool({ name: 'fail', arguments: {} }), (e) => {
      assert.ok(e instanceof McpError, String(e));
      assert.equal(e.code, -32050);
      assert.match(e.message, /the fixture tool failed/);
      return true;
    });

    // A wrong token is refused before the page hears of it.
    const wrong = sdkClient(status.url, token.slice(0, -1) + (token.endsWith('A') ? 'B' : 'A'));
    await assert.rejects(wrong.client.connect(wrong.transport), (e) => e.code === 401);

    // After the session ends, its id gets 404.
    const ended = transport.sessionId;
    await transport.terminateSession();
    const stale = new StreamableHTTPClientTransport(new URL(status.url), {
      sessionId: ended, requestInit: { headers: { Authorization: `Bearer ${token}` } },
    });
    await stale.start();
    await assert.rejects(stale.send({ jsonrpc: '2.0', id: 9, method: 'tools/list' }), (e) => e.code === 404);
    await client.close();

    // -32002 ends the session: the tool error comes through, then the id is gone.
    const exp = sdkClient(status.url, token);
    await exp.client.connect(exp.transport);
    await assert.rejects(exp.client.callTool({ name: 'expire', arguments: {} }), (e) => e instanceof McpError && e.code === -32002);
    await assert.rejects(exp.client.listTools(), (e) => e.code === 404);
    await exp.client.close();

    // A new token: the old one is refused and every session has ended.
    const keep = sdkClient(status.url, token);
    await keep.client.connect(keep.transport);
    const fresh = await s.value('main', 'ombrixDesktop.control.newToken()');
    assert.match(fresh, /^[A-Za-z0-9_-]{43}$/);
    assert.notEqual(fresh, token);
    assert.equal((await rpc(port, token, { jsonrpc: '2.0', id: 1, method: 'echo' })).status, 401);
    await assert.rejects(keep.client.listTools(), (e) => e.code === 401);
    const keptId = keep.transport.sessionId;
    const again = new StreamableHTTPClientTransport(new URL(status.url), {
      sessionId: keptId, requestInit: { headers: { Authorization: `Bearer ${fresh}` } },
    });
    await again.start();
    await assert.rejects(again.send({ jsonrpc: '2.0', id: 9, method: 'tools/list' }), (e) => e.code === 404);
    assert.equal((await s.value('main', 'ombrixDesktop.control.server()')).token, fresh);

    // 40 clients: 32 sessions fit; each further initialize evicts the least recently used.
    const clients = [];
    for (let i = 0; i < 32; i++) {
      const c = sdkClient(status.url, fresh, `c${i}`);
      await c.client.connect(c.transport);
      clients.push(c);
    }
    // The first four are used again, so the next eight evict clients 4 to 11.
    for (let i = 0; i < 4; i++) await clients[i].client.ping();
    for (let i = 32; i < 40; i++) {
      const c = sdkClient(status.url, fresh, `c${i}`);
      await c.client.connect(c.transport);
      clients.push(c);
    }
    const outcomes = await Promise.all(clients.map(async (c) => {
      try {
        await c.client.listTools();
        return 'ok';
      } catch (e) {
        return e.code;
      }
    }));
    assert.deepEqual(outcomes, clients.map((_, i) => (i >= 4 && i < 12 ? 404 : 'ok')));
    for (const c of clients) await c.client.close().catch(() => {});

    // 200 concurrent /control calls, answered by the page in shuffled order.
    const calls = await Promise.all(Array.from({ length: 200 }, (_, i) =>
      rpc(port, fresh, { jsonrpc: '2.0', id: i, method: 'collect', params: { count: 200, n: i } },
        { headers: { 'X-Ombrix-Session': `tool-${i % 7}` }, timeout: 60000 })));
    calls.forEach((r, i) => {
      assert.equal(r.status, 200, `call ${i}: ${JSON.stringify({ closed: r.closed, error: r.error })}`);
      assert.deepEqual(r.body, { id: i, jsonrpc: '2.0', result: { params: { count: 200, n: i }, session: `control:tool-${i % 7}` } });
    });

    // The two held requests end once, at the wait's end, with their own ids.
    for (const [p, id] of [[never, 'never'], [reloaded, 'reload']]) {
      const r = await p;
      assert.equal(r.status, 200, `${id} after ${Date.now() - t0} ms: ${JSON.stringify({ closed: r.closed, error: r.error })}`);
      assert.deepEqual(r.body, { error: { code: -32603, message: 'Internal error' }, id, jsonrpc: '2.0' });
    }
    assert.ok(Date.now() - t0 >= 119000, `waited ${Date.now() - t0} ms`);
  } finally {
    await s.shell.stop();
  }
});

test('raw requests: refusals, sessions and answers exactly as sent', async () => {
  const s = await start();
  try {
    const { port, token } = await s.value('main', 'ombrixDesktop.control.start()');
    const init = await rpc(port, token, { jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: 'x' } }, { target: '/mcp' });
    assert.equal(init.status, 200);
    const sid = init.get('Mcp-Session-Id');
    assert.deepEqual(init.headers.map(([k]) => k).filter((k) => !['Date', 'Content-Length'].includes(k)),
      ['Cache-Control', 'X-Content-Type-Options', 'Content-Type', 'Mcp-Session-Id']);
    assert.equal(init.get('Cache-Control'), 'no-store');
    assert.equal(init.body.result.protocolVersion, 'x');

    const tooLarge = Buffer.alloc(4194305, 0x20);
    const exact = Buffer.concat([Buffer.from('{"id":1,"method":"echo"}'), Buffer.alloc(4194304 - 24, 0x20)]);
    const msg = JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'echo' });
    const deep = '['.repeat(100000) + ']'.repeat(100000);
    const cases = [
      ['HTTP/1.0 without Host', Buffer.from(`POST /control HTTP/1.0\r\nAuthorization: Bearer ${token}\r\nContent-Type: application/json\r\nContent-Length: ${msg.length}\r\n\r\n${msg}`), 403, 'Forbidden host'],
      ['LOCALHOST in upper case', request(port, { token, host: `LOCALHOST:${port}`, body: msg }), 200, null],
      ['127.0.0.1 without port', request(port, { token, host: '127.0.0.1', body: msg }), 403, 'Forbidden host'],
      ['IPv6 loopback', request(port, { token, host: `[::1]:${port}`, body: msg }), 403, 'Forbidden host'],
      ['Origin null', request(port, { token, headers: { Origin: 'null' }, body: msg }), 403, 'Requests from web pages are refused'],
      ['trailing slash', request(port, { token, target: '/mcp/', body: msg }), 404, 'Not found'],
      ['upper case', request(port, { token, target: '/MCP', body: msg }), 404, 'Not found'],
      ['encoded slash', request(port, { token, target: '/mcp%2F', body: msg }), 404, 'Not found'],
      ['encoded letter', request(port, { token, target: '/%6Dcp', body: msg }), 404, 'Not found'],
      ['dot segment', request(port, { token, target: '/mcp/../mcp', body: msg }), 404, 'Not found'],
      ['absolute form', request(port, { token, target: `http://127.0.0.1:${port}/mcp`, body: msg }), 404, 'Not found'],
      ['scheme word in lower case', Buffer.from(request(port, { body: msg, headers: { Authorization: `bearer ${token}` } })), 401, null],
      ['bare ? with a bad token', request(port, { token: 'x', target: '/mcp?', body: msg }), 401, null],
      ['bare ? with the token', request(port, { token, target: '/mcp?', body: msg }), 400, 'No query strings'],
      ['one byte over the limit, no token', request(port, { headers: { 'Content-Type': 'text/plain' }, body: tooLarge }), 413, 'Too large'],
      ['json-seq', request(port, { token, headers: { 'Content-Type': 'application/json-seq' }, body: msg }), 415, 'Content-Type must be application/json'],
      ['no Content-Type', request(port, { token, headers: { 'Content-Type': null }, body: msg }), 415, 'Content-Type must be application/json'],
      ['mixed-case type with charset', request(port, { token, headers: { 'Content-Type': 'Application/JSON; charset=utf-8' }, body: msg }), 200, null],
      ['empty array', request(port, { token, body: '[]' }), 400, 'Batches are not supported'],
      ['a number', request(port, { token, body: '7' }), 400, 'Invalid request'],
      ['lone brace', request(port, { token, body: '{' }), 400, 'Parse error'],
      ['100,000 nested arrays', request(port, { token, body: deep }), 400, 'Parse error'],
      ['GET on /mcp', request(port, { token, method: 'GET', target: '/mcp' }), 405, 'No event stream here: POST JSON-RPC messages'],
      ['DELETE on /control', request(port, { token, method: 'DELETE' }), 405, 'POST only'],
      ['PUT on /mcp', request(port, { token, method: 'PUT', target: '/mcp' }), 405, 'POST only'],
      ['DELETE without a session', request(port, { token, method: 'DELETE', target: '/mcp' }), 404, 'No such session'],
      ['a control key on /mcp', request(port, { token, target: '/mcp', headers: { 'Mcp-Session-Id': 'control:control' }, body: msg }), 404, 'This session has ended; initialize again'],
      ['no session id on /mcp', request(port, { token, target: '/mcp', body: msg }), 400, 'Mcp-Session-Id is required (initialize first)'],
      // The HTTP layer's own refusals, before the handler: the request's extent is in doubt.
      ['two Host headers', request(port, { token, headers: { Host: 'evil.example' }, body: msg }), 400, null],
      ['Content-Length and chunked', request(port, { token, headers: { 'Transfer-Encoding': 'chunked' }, body: `${msg.length.toString(16)}\r\n${msg}\r\n0\r\n\r\n` }), 400, null],
      ['two different lengths', request(port, { token, headers: { 'Content-Length': '1' }, body: msg }), 400, null],
    ];
    for (const [name, bytes, status, text] of cases) {
      const r = await raw(port, bytes, { timeout: 20000 });
      assert.equal(r.status, status, `${name}: ${r.text}`);
      const code = text === 'Parse error' ? -32700 : ['Batches are not supported', 'Invalid request'].includes(text) ? -32600 : -32000;
      if (text) assert.deepEqual(errorOf(r), [code, text], name);
      if (status === 401) {
        assert.equal(r.body.error.message, 'A valid token is needed (Authorization: Bearer \u2026)', name);
        assert.equal(r.get('WWW-Authenticate'), 'Bearer realm="Ombrix Vantrel"', name);
      }
      if (status === 413) assert.equal(r.get('Connection'), 'close', name);
      if (status === 405) assert.equal(r.get('Allow'), name.includes('/mcp') ? 'POST, DELETE' : 'POST', name);
    }
    const big = await raw(port, request(port, { token, body: exact }), { timeout: 30000 });
    assert.equal(big.status, 200, 'a body of exactly 4 MiB is accepted');

    // An oversized chunked body that never ends still gets its 413.
    const chunked = Buffer.concat([Buffer.from(`POST /control HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nTransfer-Encoding: chunked\r\nContent-Type: application/json\r\n\r\n`),
      Buffer.from(`${(4194305).toString(16)}\r\n`), tooLarge]);
    const r413 = await raw(port, chunked, { timeout: 20000 });
    assert.equal(r413.status, 413);

    // "__proto__" reaches the page as an own key and sets no method.
    const proto = await rpc(port, token, JSON.parse('{"jsonrpc":"2.0","id":"p","method":"echo","params":{"__proto__":{"method":"x"}}}'));
    assert.equal(proto.status, 200);
    const sneaky = await raw(port, request(port, { token, body: '{"__proto__":{"method":"x"},"jsonrpc":"2.0"}' }));
    assert.equal(sneaky.status, 202);
    const last = (await s.value('main', 'window.controlLog')).at(-1);
    assert.equal(last.protoMethod, 'undefined');
    assert.deepEqual(last.ownKeys, ['__proto__', 'jsonrpc']);

    // Page outcomes: null, a throwing listener, a notification, -32002 on /control.
    assert.deepEqual(errorOf(await rpc(port, token, { jsonrpc: '2.0', id: 3, method: 'null' })), [-32603, 'No answer']);
    const threw = await rpc(port, token, { jsonrpc: '2.0', id: 4, method: 'throw' });
    assert.deepEqual(threw.body, { error: { code: -32603, message: 'Internal error' }, id: 4, jsonrpc: '2.0' });
    const note = await rpc(port, token, { jsonrpc: '2.0', method: 'notifications/x' });
    assert.equal(note.status, 202);
    assert.equal(note.text, '');
    const both = await rpc(port, token, { jsonrpc: '2.0', id: null, method: null });
    assert.equal(both.status, 200);
    assert.deepEqual(errorOf(await rpc(port, token, { jsonrpc: '2.0', id: 5, method: 'expire' }, { headers: { 'X-Ombrix-Session': 'Zoë’s tool' } })), [-32002, 'session expired']);
    assert.equal(await s.value('main', 'ombrixDesktop.control.dropSession("control:Zostool")'), false, 'the key went with -32002');
    await rpc(port, token, { jsonrpc: '2.0', id: 6, method: 'echo' }, { headers: { 'X-Ombrix-Session': 'Zoë’s tool' } });
    assert.equal(await s.value('main', 'ombrixDesktop.control.dropSession("control:Zostool")'), true, 'the next message made it again');
    assert.equal(await s.value('main', `ombrixDesktop.control.dropSession(${JSON.stringify(sid)})`), true);
    assert.equal(await s.value('main', `ombrixDesktop.control.dropSession(${JSON.stringify(sid)})`), false);

    // A half-sent request and a client that leaves while waiting touch only their own
    // connections; a later answer to the one that left is dropped quietly.
    const half = net.connect(port, '127.0.0.1');
    half.write(`POST /control HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Length: 100\r\n\r\n{"id"`);
    const leaving = net.connect(port, '127.0.0.1');
    const collect = { jsonrpc: '2.0', id: 'gone', method: 'collect', params: { count: 2 } };
    leaving.write(request(port, { token, body: JSON.stringify(collect) }));
    await waitFor(async () => (await s.value('main', 'window.heldReplies.length')) === 1, { what: 'one held reply' });
    leaving.destroy();
    await sleep(300);
    const second = await rpc(port, token, { ...collect, id: 'stays' });
    assert.equal(second.status, 200);
    assert.equal(second.body.id, 'stays');
    assert.equal((await rpc(port, token, { jsonrpc: '2.0', id: 7, method: 'echo' })).status, 200, 'the shell lives on');
    half.destroy();

    // Windows other than the hub are refused, the reply command too.
    const opened = await s.value('main', 'ombrixDesktop.windows.open({app: "a", paths: [], search: ""})');
    await s.ready(opened.id);
    for (const expr of ['ombrixDesktop.control.start()', 'ombrixDesktop.control.stop()', 'ombrixDesktop.control.server()',
      'ombrixDesktop.control.newToken()', 'ombrixDesktop.control.dropSession("x")']) {
      assert.deepEqual(await s.refusal(opened.id, expr), { message: 'not_allowed: only the hub', code: 'not_allowed' }, expr);
    }
    const reply = await s.refusal(opened.id, "window.__ombrixInvoke('obx_control_reply', {id: 1, answer: null})");
    assert.match(reply.message, /not_allowed: only the hub/);
  } finally {
    await s.shell.stop();
  }
});

test('start, stop and ports: the token survives, a stop still answers a waiting request', async () => {
  // The first port busy: the endpoint takes the next.
  const blocker = net.createServer().listen(47615, '127.0.0.1');
  await new Promise((r) => blocker.on('listening', r));
  // Started with the usual soft limit of 1,024 descriptors, the shell raises it to the hard one.
  const hard = descriptorLimits(process.pid)[1];
  const limit = Number.isFinite(hard) ? hard : 65536;
  const s = await start({ wrap: ['prlimit', `--nofile=1024:${limit}`, '--'] });
  const blockers = [];
  try {
    assert.deepEqual(descriptorLimits(s.shell.pid), [limit, limit]);
    const first = await s.value('main', 'ombrixDesktop.control.start()');
    assert.equal(first.port, 47616);
    const { port, token } = first;

    // A stop during a wait still answers that request, with Connection: close; the port closes.
    const waiting = rpc(port, token, { jsonrpc: '2.0', id: 'w', method: 'tools/call', params: { name: 'late', arguments: { ms: 1500 } } });
    await waitFor(async () => (await s.value('main', 'window.controlLog.some((e) => e.id === "w")')), { what: 'the request at the page' });
    assert.equal(await s.value('main', 'ombrixDesktop.control.stop()'), null);
    assert.deepEqual(await s.value('main', 'ombrixDesktop.control.server()'), { running: false });
    const refused = await raw(port, request(port, { token, body: '{}' })).catch((e) => ({ closed: true, e }));
    assert.ok(refused.closed, 'the port is closed at once');
    const answered = await waiting;
    assert.equal(answered.status, 200);
    assert.equal(answered.body.result.content[0].text, 'late');
    assert.equal(answered.get('Connection'), 'close');
    assert.equal(await s.value('main', 'ombrixDesktop.control.stop()'), null, 'stopping a stopped endpoint');

    const second = await s.value('main', 'ombrixDesktop.control.start()');
    assert.deepEqual(second, first, 'same port and token after a restart');
    assert.equal((await rpc(port, token, { jsonrpc: '2.0', id: 1, method: 'echo' })).status, 200);

    // A new token while stopped is the next start's token.
    await s.value('main', 'ombrixDesktop.control.stop()');
    const fresh = await s.value('main', 'ombrixDesktop.control.newToken()');
    assert.equal((await s.value('main', 'ombrixDesktop.control.start()')).token, fresh);
    await s.value('main', 'ombrixDesktop.control.stop()');

    // All twenty ports busy.
    blocker.close();
    for (let p = 47615; p <= 47634; p++) {
      const b = net.createServer().listen(p, '127.0.0.1');
      // A port that another socket on this machine holds already (an outgoing connection may
      // have it as its local port) is just as busy for the shell.
      const held = await new Promise((r, j) => {
        b.on('listening', () => r(true));
        b.on('error', (e) => (e.code === 'EADDRINUSE' ? r(false) : j(e)));
      });
      if (held) blockers.push(b);
    }
    assert.deepEqual(await s.refusal('main', 'ombrixDesktop.control.start()'), { message: 'no free port near 47615', code: 'error' });
    assert.deepEqual(await s.value('main', 'ombrixDesktop.control.server()'), { running: false });
    for (const b of blockers.splice(0)) b.close();
    await sleep(200);
    assert.equal((await s.value('main', 'ombrixDesktop.control.start()')).port, 47615);

    // Quitting while a request waits ends the program cleanly; the client sees the connection go.
    const pending = rpc(47615, fresh, { jsonrpc: '2.0', id: 'q', method: 'never' }, { timeout: 30000 });
    await waitFor(async () => (await s.value('main', 'window.controlLog.some((e) => e.id === "q")')), { what: 'the request at the page' });
    await s.shell.stop();
    const exit = await s.shell.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, s.shell.out.stderr);
    const gone = await pending;
    assert.ok(gone.closed || gone.status === 500, JSON.stringify(gone.status));
  } finally {
    blocker.close();
    for (const b of blockers) b.close();
    await s.shell.stop();
  }
});

test('a hub without a listener, a closed hub, and outside suite mode', async () => {
  const s = await start({ files: { 'app/mcp.js': '' } });
  try {
    const { port, token, url } = await s.value('main', 'ombrixDesktop.control.start()');
    // "At once" is anything well short of the page's 120 s wait, however busy the machine.
    const t0 = Date.now();
    const r = await rpc(port, token, { jsonrpc: '2.0', id: 12, method: 'ping' }, { timeout: 60000 });
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { error: { code: -32603, message: "Vantrel's hub is not listening" }, id: 12, jsonrpc: '2.0' });
    assert.ok(Date.now() - t0 < 60000, `answered after ${Date.now() - t0} ms`);
    assert.equal((await rpc(port, token, { jsonrpc: '2.0', method: 'n' })).status, 202);
    // The SDK client gets the error with its code.
    const c = sdkClient(url, token);
    await assert.rejects(c.client.connect(c.transport), (e) => e instanceof McpError && e.code === -32603);

    // The hub window closes while an app window keeps the shell running.
    const opened = await s.value('main', 'ombrixDesktop.windows.open({app: "a", paths: [], search: ""})');
    await s.ready(opened.id);
    s.send('main', 'window.close()');
    await waitFor(async () => !(await s.value(opened.id, 'ombrixDesktop.windows.list()')).some((w) => w.id === 'main'), { what: 'the hub closed' });
    const t1 = Date.now();
    const closed = await rpc(port, token, { jsonrpc: '2.0', id: 13, method: 'ping' }, { timeout: 60000 });
    assert.deepEqual(closed.body, { error: { code: -32603, message: 'Internal error' }, id: 13, jsonrpc: '2.0' });
    assert.ok(Date.now() - t1 < 60000, `at once, not after the page's wait: ${Date.now() - t1} ms`);
  } finally {
    await s.shell.stop();
  }

  const off = await start({ shellJson: { name: 'Off', suite: false } });
  try {
    assert.equal(await off.value('main', '"control" in ombrixDesktop'), false);
    for (const cmd of ['obx_control_start', 'obx_control_stop', 'obx_control_server', 'obx_control_new_token']) {
      const r = await off.refusal('main', `window.__ombrixInvoke('${cmd}', {})`);
      assert.match(r.message, /off: not the suite/, cmd);
    }
  } finally {
    await off.shell.stop();
  }
});

// A program on this machine without the token, and one with it that never reads, try to take
// the endpoint from everyone; the shell runs with 1,024 descriptors and cannot raise the limit.
test('idle connections, hoarded bodies and unread answers leave the endpoint and the page working', async (t) => {
  const s = await start({ wrap: ['prlimit', '--nofile=1024:1024', '--'] });
  const { pid } = s.shell;
  const sockets = [];
  try {
    const { port, token } = await s.value('main', 'ombrixDesktop.control.start()');
    let pings = 0;
    const pingAnswered = async (what) => {
      // Answered within the head limit and a few seconds, whatever else is going on.
      const r = await rpc(port, token, { jsonrpc: '2.0', id: ++pings, method: 'ping' }, { timeout: 15000 })
        .catch((e) => { throw new Error(`${what}: ${e.message}`); });
      assert.equal(r.status, 200, `${what}: ${JSON.stringify({ closed: r.closed, error: r.error, text: r.text })}`);
      assert.deepEqual(r.body, { id: pings, jsonrpc: '2.0', result: {} }, what);
    };
    await pingAnswered('at first');
    const siteAnswers = () => s.value('main', 'fetch("mcp.js").then(async (r) => [r.status, (await r.text()).includes("controlLog")])');
    assert.deepEqual(await siteAnswers(), [200, true]);
    const baseThreads = threads(pid);

    // 250 clients declare 4 MiB bodies and send all but the last KiB; every other one has the
    // token. The bodies of those without it are thrown away as they arrive; those with it share
    // the budget.
    const baseRss = rssKiB(pid);
    let peakRss = baseRss;
    const sampler = setInterval(() => { peakRss = Math.max(peakRss, rssKiB(pid)); }, 50);
    const bulk = Buffer.alloc(4194304 - 1024, 0x20);
    const hoarders = Array.from({ length: 250 }, (_, i) => {
      const sock = net.connect(port, '127.0.0.1');
      sockets.push(sock);
      const h = { sock, answer: '', token: i % 2 === 0 };
      const auth = h.token ? `Authorization: Bearer ${token}\r\n` : '';
      sock.on('data', (d) => (h.answer += d.toString('latin1')));
      sock.on('error', () => {});
      h.settled = new Promise((resolve) => {
        sock.on('close', resolve);
        sock.write(`POST /control HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n${auth}Content-Type: application/json\r\nContent-Length: 4194304\r\n\r\n`);
        sock.write(bulk, resolve);  // all of it taken by the server, or refused
      });
      return h;
    });
    await Promise.all(hoarders.map((h) => h.settled));
    await pingAnswered('while bodies are hoarded');
    clearInterval(sampler);
    const grownMiB = (peakRss - baseRss) / 1024;
    t.diagnostic(`the shell grew by ${grownMiB.toFixed(1)} MiB at most while bodies were hoarded`);
    // The bodies' budget of 32 MiB and a margin; a sanitizer build's own bookkeeping (shadow
    // memory, a quarantine of freed blocks, and a good deal for each of the connection threads
    // that stay while the bodies without the token are thrown away) comes on top.
    const margin = process.env.OBX_E2E_PRELOAD ? 112 : 24;
    assert.ok(grownMiB < 32 + margin, `the shell grew by ${grownMiB.toFixed(1)} MiB while bodies were hoarded`);
    const refused = hoarders.filter((h) => h.answer.startsWith('HTTP/1.1 503'));
    assert.ok(refused.length >= 100, `${refused.length} of 125 with the token refused`);
    assert.deepEqual(refused.filter((h) => !h.token), [], 'a body without the token is not held against the budget');
    for (const h of refused) assert.match(h.answer, /\r\nRetry-After: \d+\r\n/);
    for (const h of hoarders) h.sock.destroy();

    // 10 clients with the token ask for 8 MiB answers and read none of them; a body stops
    // arriving. Both are given up on by the shell's clock while the rest goes on.
    const unread = Array.from({ length: 10 }, (_, i) => {
      const sock = net.connect(port, '127.0.0.1');
      sockets.push(sock);
      sock.pause();
      const u = { sock, bytes: 0, closed: false };
      sock.on('data', (d) => (u.bytes += d.length));
      sock.on('error', () => {});
      sock.on('close', () => (u.closed = true));
      u.sent = new Promise((resolve) => sock.write(request(port, { token, body: JSON.stringify({ jsonrpc: '2.0', id: i, method: 'big', params: { bytes: 8 << 20 } }) }), resolve));
      return u;
    });
    const stalled = { sock: net.connect(port, '127.0.0.1'), answer: '', closed: false };
    sockets.push(stalled.sock);
    stalled.sock.on('data', (d) => (stalled.answer += d));
    stalled.sock.on('close', () => (stalled.closed = true));
    stalled.sock.on('error', () => {});
    await new Promise((resolve) => stalled.sock.write(request(port, { token, body: '{"jsonrpc":"2.0","id":"stalled","method":"ping"}' }).subarray(0, -10), resolve));
    await Promise.all(unread.map((u) => u.sent));
    await waitFor(async () => (await s.value('main', 'window.controlLog.filter((e) => e.method === "big").length')) === unread.length, { what: 'the page to have the requests for big answers' });

    // 1,100 connections that send nothing, opened a hundred at a time, each hundred taken by the
    // shell before the next (so that none waits in the kernel's queues).
    const idle = [];
    for (let round = 0; round < 11; round++) {
      for (let i = 0; i < 100; i++) {
        const sock = net.connect(port, '127.0.0.1');
        sockets.push(sock);
        const c = { sock, closed: false };
        sock.on('error', () => {});
        sock.on('close', () => (c.closed = true));
        idle.push(c);
      }
      await settled('the shell to take the idle connections', () => {
        const connecting = idle.filter((c) => !c.closed && c.sock.readyState !== 'open').length;
        const waiting = notTaken(port);
        return (connecting || waiting) && `${idle.length} opened: ${connecting} connecting, ` +
          `${waiting} not taken, ${heldConnections(port)} held; the shell has ${openDescriptors(pid)} descriptors open`;
      }, 30000);
    }
    await pingAnswered('with 1,100 idle connections open');
    assert.deepEqual(await siteAnswers(), [200, true], 'the site scheme answers with 1,100 idle connections open');
    for (const c of idle) c.sock.destroy();

    // The shell closes a connection that sends nothing on its own, and one kept alive after an
    // answer. (Of a flood, those it never took from the kernel's queue it cannot close.)
    const lone = net.connect(port, '127.0.0.1');
    const kept = net.connect(port, '127.0.0.1');
    sockets.push(lone, kept);
    const ends = [lone, kept].map((sock) => {
      const e = { answer: '', closed: false };
      sock.on('data', (d) => (e.answer += d));
      sock.on('error', () => {});
      sock.on('close', () => (e.closed = true));
      return e;
    });
    kept.write(request(port, { token, body: '{"jsonrpc":"2.0","id":"kept","method":"ping"}' }));
    await settled('the shell to close idle connections', () => !ends.every((e) => e.closed) && JSON.stringify(ends), 30000);
    assert.match(ends[0].answer, /^$/);
    assert.match(ends[1].answer, /^HTTP\/1\.1 200 /);

    // The unread answers are given up on, the stalled body answered: the shell holds nothing.
    await settled('the shell to let go of every connection', () => heldConnections(port) && `holds ${heldConnections(port)}`, 60000);
    await settled(`the shell's threads to fall back to ${baseThreads}`, () => threads(pid) > baseThreads + 10 && `${threads(pid)} threads`, 30000);
    assert.ok(stalled.closed, 'the stalled body was answered and closed');
    assert.match(stalled.answer, /^HTTP\/1\.1 500 [^\r]*\r\n/);
    assert.match(stalled.answer, /\r\nContent-Length: 0\r\n\r\n$/);
    for (const u of unread) u.sock.resume();
    await settled('the unread answers to end', () => {
      const open = unread.filter((u) => !u.closed).length;
      return open && `${open} open`;
    });
    for (const u of unread) assert.ok(u.bytes < 8 << 20, `an unread answer was cut off, ${u.bytes} bytes came`);
    await pingAnswered('at the end');
    assert.deepEqual(await siteAnswers(), [200, true]);
  } finally {
    for (const sock of sockets) sock.destroy();
    await s.shell.stop();
  }
});

// Pings with the token on a fresh connection each, as a tool would; each must be answered 200.
function pinger(port, token) {
  let pings = 0;
  return async (what) => {
    const id = ++pings;
    const r = await rpc(port(), token, { jsonrpc: '2.0', id, method: 'ping' }, { timeout: 15000 })
      .catch((e) => { throw new Error(`${what}: ${e.message}`); });
    assert.equal(r.status, 200, `${what}: ${JSON.stringify({ closed: r.closed, error: r.error, text: r.text })}`);
    assert.deepEqual(r.body, { id, jsonrpc: '2.0', result: {} }, what);
  };
}

// A connection without the token that declares a body of `size` bytes; `trickle()` sends one
// byte of it.
function tokenless(port, size, sockets) {
  const sock = net.connect(port, '127.0.0.1');
  sockets.add(sock);
  const c = { sock, closed: false, answer: '', size, sent: 0 };
  sock.on('data', (d) => (c.answer += d.toString('latin1')));
  sock.on('error', () => {});
  sock.on('close', () => {
    c.closed = true;
    sockets.delete(sock);
  });
  c.trickle = () => {
    if (c.closed) return;
    sock.write(' ');
    c.sent += 1;
  };
  sock.write(`POST /control HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\nContent-Length: ${size}\r\n\r\n`);
  return c;
}

// Waits until each of `conns` is connected (or closed) and the shell has taken every connection
// made to `port` from the kernel's queues.
const allTaken = (port, conns) => settled('the shell to take the connections', () => {
  const connecting = conns.filter((c) => !c.closed && c.sock.readyState !== 'open').length;
  const waiting = notTaken(port);
  return (connecting || waiting) && `${conns.length} opened: ${connecting} connecting, ${waiting} not taken, ${heldConnections(port)} held`;
}, 30000);

// Bodies without the token, declared to fill the bodies' budget of 32 MiB by its own rule (each
// at most half of what is left) and trickled: the token holder's requests are let in all along.
test('bodies without the token take none of the budget', async () => {
  const s = await start({ wrap: ['prlimit', '--nofile=1024:1024', '--'] });
  const sockets = new Set();
  try {
    const { port, token } = await s.value('main', 'ombrixDesktop.control.start()');
    const ping = pinger(() => port, token);
    await ping('at first');
    const trickled = [];
    let left = 32 << 20;
    for (let i = 0; i < 30; i++) {
      const size = Math.max(1, Math.min(4194304, Math.floor(left / 2)));
      left -= size;
      trickled.push(tokenless(port, size, sockets));
      await allTaken(port, trickled);
    }
    // A byte of each every two seconds, well under the limit on a silent body; pings between
    // the bytes. (That this goes on past the limit on a silent body is the server's unit test.)
    let fed = 0;
    const timer = setInterval(() => {
      trickled.forEach((c) => c.trickle());
      fed += 1;
    }, 2000);
    try {
      for (let i = 0; i < 4; i++) {
        const since = fed;
        for (let j = 0; j < 3; j++) await ping(`ping ${j} after ${i} bytes of 30 trickled bodies`);
        await waitFor(() => fed > since, { what: 'the next byte of each body' });
      }
    } finally {
      clearInterval(timer);
    }
    // A body short of its length still arrives; the smallest are whole by now, and got their
    // refusal, which ends the connection.
    assert.deepEqual(trickled.filter((c) => c.closed && c.sent < c.size).map((c) => c.answer), [], 'the trickled bodies still arrive');
    await settled('the whole bodies to be refused', () => {
      const unanswered = trickled.filter((c) => c.sent >= c.size && !/^HTTP\/1\.1 401 /.test(c.answer));
      return unanswered.length && `${unanswered.length} whole bodies without their 401: ${JSON.stringify(unanswered.map((c) => c.answer))}`;
    });
  } finally {
    for (const sock of sockets) sock.destroy();
    await s.shell.stop();
  }
});

// With 1,024 descriptors (a cap of 256 connections), more fresh bodies without the token than
// the cap: each newcomer closes one of them, so the token holder gets in however young they are.
test('fresh bodies without the token make room for the token holder', async () => {
  const s = await start({ wrap: ['prlimit', '--nofile=1024:1024', '--'] });
  const sockets = new Set();
  try {
    const { port, token } = await s.value('main', 'ombrixDesktop.control.start()');
    const ping = pinger(() => port, token);
    await ping('at first');
    const fresh = [];
    for (let round = 0; round < 3; round++) {
      for (let i = 0; i < 100; i++) fresh.push(tokenless(port, 1000, sockets));
      await allTaken(port, fresh);
    }
    for (let i = 0; i < 5; i++) await ping(`ping ${i} beside 300 fresh bodies`);
    assert.ok(fresh.filter((c) => !c.closed).length >= 200, `${fresh.filter((c) => !c.closed).length} fresh bodies are held`);
  } finally {
    for (const sock of sockets) sock.destroy();
    await s.shell.stop();
  }
});

// The hub stops and starts the endpoint every few seconds while a program without the token
// keeps adding connections that trickle bodies: each stop ends them, every start works, the
// token holder is answered, and the shell's threads and descriptors stay within one cap and come
// back once the program leaves.
test('a stop ends the bodies still arriving; one cap holds across stops and starts', async (t) => {
  const s = await start({ wrap: ['prlimit', '--nofile=1024:1024', '--'] });
  const { pid } = s.shell;
  const sockets = new Set();
  let timer;
  try {
    const { port, token } = await s.value('main', 'ombrixDesktop.control.start()');
    const ping = pinger(() => port, token);
    await ping('at first');
    const baseThreads = threads(pid);
    const baseDescriptors = openDescriptors(pid);
    let peakThreads = baseThreads;
    let peakDescriptors = baseDescriptors;
    const sample = () => {
      peakThreads = Math.max(peakThreads, threads(pid));
      peakDescriptors = Math.max(peakDescriptors, openDescriptors(pid));
    };
    const attackers = [];
    timer = setInterval(() => attackers.forEach((c) => c.trickle()), 1000);
    for (let cycle = 0; cycle < 6; cycle++) {
      if (cycle > 0) {
        assert.equal(await s.value('main', 'ombrixDesktop.control.stop()'), null);
        const status = await s.value('main', 'ombrixDesktop.control.start()').catch((e) => e);
        assert.equal(status.port, port, `start ${cycle}: ${status.message ?? JSON.stringify(status)}`);
      }
      for (let round = 0; round < 3; round++) {
        // Small bodies: all of them fit the budget as well.
        for (let i = 0; i < 100; i++) attackers.push(tokenless(port, 1000, sockets));
        await allTaken(port, attackers);
        sample();
      }
      await ping(`after start ${cycle}`);
      sample();
    }
    clearInterval(timer);
    t.diagnostic(`at most ${peakThreads} threads (${baseThreads} at first) and ${peakDescriptors} descriptors (${baseDescriptors})`);
    // Each connection is a thread and a descriptor of the shell, and its request a thread more:
    // one cap's worth of them (256), and some winding down.
    assert.ok(peakThreads < baseThreads + 800, `threads ${baseThreads} -> ${peakThreads} at most`);
    assert.ok(peakDescriptors < baseDescriptors + 400, `descriptors ${baseDescriptors} -> ${peakDescriptors} at most`);
    for (const sock of sockets) sock.destroy();
    await settled(`the shell's threads to fall back to ${baseThreads}`, () => threads(pid) > baseThreads + 20 && `${threads(pid)} threads`, 60000);
    await settled(`the shell's descriptors to fall back to ${baseDescriptors}`, () => openDescriptors(pid) > baseDescriptors + 20 && `${openDescriptors(pid)} descriptors`, 60000);
    await ping('at the end');
  } finally {
    clearInterval(timer);
    for (const sock of sockets) sock.destroy();
    await s.shell.stop();
  }
});

// The namespace's default socket buffers, made small for what `run` opens (node cannot set a
// socket's own), and set back after. The endpoint's listener keeps the buffers it was made with.
async function withSmallBuffers(t, run) {
  const files = ['tcp_rmem', 'tcp_wmem'].map((f) => `/proc/sys/net/ipv4/${f}`);
  const before = files.map((f) => fs.readFileSync(f, 'utf8'));
  try {
    fs.writeFileSync(files[0], '4096 4096 4096');
    fs.writeFileSync(files[1], '4096 16384 65536');
  } catch (e) {
    t.diagnostic(`the socket buffers stay as they were: ${e.message}`);
  }
  try {
    return await run();
  } finally {
    files.forEach((f, i) => { try { fs.writeFileSync(f, before[i]); } catch {} });
  }
}

// A program without the token that pipelines refused heads on `count` connections, as fast as
// the shell takes them, and reads 1 KiB of the answers of each every `every` ms; a connection the
// shell closes is opened again at once. `rounds` counts the reads.
function pipeliner(port, count, every, sockets) {
  const heads = Buffer.from(`GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`.repeat(200));
  const a = { slots: [], rounds: 0, running: true };
  const open = (slot) => {
    const sock = net.connect(port, '127.0.0.1');
    sockets.add(sock);
    const c = a.slots[slot] ?? (a.slots[slot] = { answered: false, closed: 0 });
    c.sock = sock;
    const push = () => {
      while (a.running && !sock.destroyed && sock.write(heads));
    };
    sock.on('connect', push);
    sock.on('drain', push);
    sock.on('error', () => {});
    sock.on('close', () => {
      sockets.delete(sock);
      c.closed += 1;
      if (a.running) open(slot);
    });
  };
  for (let i = 0; i < count; i++) open(i);
  a.timer = setInterval(() => {
    for (const c of a.slots) {
      if (c.sock.readableLength > 0) c.answered = true;
      if (c.sock.read(1024)) c.answered = true;
    }
    a.rounds += 1;
  }, every);
  a.stop = () => {
    a.running = false;
    clearInterval(a.timer);
  };
  return a;
}

// A program without the token gets one answer per connection however many requests it sends
// behind the first, so reading them slowly holds no connection: the token holder is let in.
test('pipelined requests without the token, read slowly, leave room for the token holder', async (t) => {
  const s = await start({ wrap: ['prlimit', '--nofile=1024:1024', '--'] });
  const sockets = new Set();
  let attack;
  try {
    const { port, token } = await s.value('main', 'ombrixDesktop.control.start()');
    const ping = pinger(() => port, token);
    await ping('at first');

    // Refused at its head (no token, another host, another path): one answer, which closes
    // the connection, and nothing of what was sent behind it is answered.
    const cases = [
      ['no token', `GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`, 401],
      ['another host', `GET /mcp HTTP/1.1\r\nHost: example.com\r\nAuthorization: Bearer ${token}\r\n\r\n`, 403],
      ['another path', `GET /other HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nAuthorization: Bearer ${token}\r\n\r\n`, 404],
    ];
    for (const [name, head, status] of cases) {
      const all = await new Promise((resolve) => {
        const sock = net.connect(port, '127.0.0.1');
        let got = '';
        sock.on('data', (d) => (got += d.toString('latin1')));
        sock.on('error', () => {});
        sock.on('close', () => resolve(got));
        sock.write(head.repeat(3));
      });
      assert.equal(all.split('HTTP/1.1 ').length - 1, 1, `${name}: ${all}`);
      assert.ok(all.startsWith(`HTTP/1.1 ${status} `), `${name}: ${all}`);
      assert.match(all, /\r\nConnection: close\r\n/i, name);
    }

    await withSmallBuffers(t, async () => {
      attack = pipeliner(port, 300, 5000, sockets);
      // The shell is full once it has answered or closed as many connections as the program
      // opens. Not each of them: the listener's queue overflows, and a connection whose handshake
      // the kernel dropped may wait out a long back-off while the others take its turns.
      await settled('the shell to answer or close 300 connections of the program', () => {
        const seen = attack.slots.reduce((n, c) => n + c.closed + (c.answered ? 1 : 0), 0);
        return seen < 300 && `${seen} answered or closed`;
      }, 60000);
      for (let round = 0; round < 3; round++) {
        const since = attack.rounds;
        for (let i = 0; i < 3; i++) await ping(`ping ${i} after ${since} slow reads of 300 pipelining connections`);
        await waitFor(() => attack.rounds > since, { what: 'the next slow read', timeout: 30000 });
      }
      attack.stop();
    });
  } finally {
    attack?.stop();
    for (const sock of sockets) sock.destroy();
    await s.shell.stop();
  }
});
