// A scriptable HTTPS server standing in for an outside peer (the website, an update feed).
// It records every request and answers by the handler set for its route.
//
//   const peer = await httpsPeer({ cert: 'app', port: 443 });      // https://app.ombrix.example
//   peer.route('POST /oauth/token', [{ status: 400, json: { error: 'authorization_pending' } },
//                                    { json: { access_token: 't' } }]);  // answers in turn, last repeats
//   peer.route('/feed', (req) => ({ status: 302, headers: { Location: '...' } }));
//   const req = await peer.next((r) => r.path === '/oauth/token');
//   await peer.close();
//
// Given the test's context (`t`), the peer is also closed when that test ends, however it ends:
// a test that fails with an uncaught error is left by the runner before its `finally` runs, and
// its port (443 say) must be free for the next.
//
// Certificates come from the folder that netns.sh makes ($OBX_PEER_CERTS): 'app', 'other',
// 'local' (localhost/127.0.0.1), 'wrong' (a trusted certificate for another name) or 'untrusted'.
//
// A record: { method, path (target with query, as sent), pathname, query (URLSearchParams),
//   headers ([name, value] pairs in arrival order), header(name) (first value, any case),
//   body (Buffer, unless recordBodies is false), bodyLength, time (ms since the epoch) }.
//
// An answer (or a function of the record giving one, maybe async):
//   { status = 200, headers = {}, body, json }   body: string or Buffer; json is sent as JSON
//   { stall: true }                              sends nothing and keeps the connection open
//   { ..., end: false }                          sends the head and body, then never ends
//   { stream: { size, chunk = 65536, byte = 0x61 } }
//                                                streams size bytes (Infinity: endless) with back
//                                                pressure; chunked unless headers give a length
//   { chunks: [string | Buffer, ...] }           one write per part, chunked transfer coding
//   { raw: string | Buffer }                     these bytes on the socket, then it closes
// With `cors` (true for '*', or an origin) every answer carries CORS headers and OPTIONS
// preflights are answered with 204 (and recorded). `tls: false` gives the same peer over plain
// HTTP (a redirect target that must never be reached, say).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { once } from 'node:events';
import { quietSockets } from './harness.mjs';

export const WEBSITE_HOST = 'app.ombrix.example';
export const OTHER_HOST = 'other.ombrix.example';
const HOST_OF = { app: WEBSITE_HOST, other: OTHER_HOST, local: '127.0.0.1', wrong: 'wrong.ombrix.example' };

// The folder with the per-run CA and certificates; only inside netns.sh.
export function certDir() {
  const dir = process.env.OBX_PEER_CERTS;
  if (!dir) throw new Error('no test certificates: run this file through netns.sh (a "// e2e: netns" line)');
  return dir;
}

export function certFiles(name) {
  const dir = certDir();
  return { cert: path.join(dir, `${name}.pem`), key: path.join(dir, `${name}-key.pem`), ca: path.join(dir, 'ca.pem') };
}

function corsHeaders(cors) {
  return {
    'Access-Control-Allow-Origin': cors === true ? '*' : cors,
    'Access-Control-Allow-Headers': '*',
    'Access-Control-Allow-Methods': 'GET, POST, PUT, PATCH, DELETE, OPTIONS',
    'Access-Control-Expose-Headers': '*',
  };
}

function firstHeader(pairs, name) {
  const n = name.toLowerCase();
  const hit = pairs.find(([k]) => k.toLowerCase() === n);
  return hit ? hit[1] : undefined;
}

async function writeStream(res, { size, chunk = 65536, byte = 0x61 }) {
  const block = Buffer.alloc(chunk, byte);
  let left = size;
  while (left > 0 && !res.destroyed) {
    const part = left >= chunk ? block : block.subarray(0, left);
    left -= part.length;
    if (!res.write(part)) {
      await new Promise((resume) => {
        const go = () => {
          res.off('drain', go);
          res.off('close', go);
          resume();
        };
        res.on('drain', go);
        res.on('close', go);
      });
    }
  }
  if (!res.destroyed) res.end();
}

// `host` and `port` say where to listen (443 inside the namespace; port 0 picks a free one).
// `name` is the host name in `origin` (by default the certificate's own).
export async function httpsPeer({ cert = 'app', host, port = 0, name, cors = false, recordBodies = true, tls = true, t } = {}) {
  const routes = new Map(); // "METHOD /path" or "/path" -> { answers, next }
  const requests = [];
  const waiters = new Set();
  const sockets = new Set();

  let server;
  if (tls) {
    const files = certFiles(cert);
    server = https.createServer({ cert: fs.readFileSync(files.cert), key: fs.readFileSync(files.key) });
  } else {
    server = http.createServer();
  }
  quietSockets(server);
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });

  const peer = {
    server,
    requests,
    cors,
    recordBodies,
    // Sets the answer(s) for a route: 'PATH' (any method) or 'METHOD PATH'; PATH has no query.
    // `answer` is one answer, a function giving one, or a list given in turn (the last repeats).
    route(spec, answer) {
      routes.set(spec, { answers: Array.isArray(answer) ? answer : [answer], next: 0 });
      return peer;
    },
    // The first request (from the start) for which `pred` holds; waits for it.
    async next(pred = () => true, timeout = 30000) {
      const end = Date.now() + timeout;
      for (;;) {
        const hit = requests.find(pred);
        if (hit) return hit;
        const left = end - Date.now();
        if (left <= 0) {
          const seen = requests.map((r) => `${r.method} ${r.path}`).join(', ');
          throw new Error(`no matching request at ${peer.origin}; got: ${seen || 'none'}`);
        }
        await new Promise((r) => {
          const w = () => {
            clearTimeout(t);
            waiters.delete(w);
            r();
          };
          const t = setTimeout(w, left);
          waiters.add(w);
        });
      }
    },
    // Requests for `pathname` (and `method`, when given).
    requestsFor(pathname, method) {
      return requests.filter((r) => r.pathname === pathname && (!method || r.method === method));
    },
    async close() {
      for (const s of sockets) s.destroy();
      if (!server.listening) return;
      server.close();
      await once(server, 'close').catch(() => {});
    },
  };

  function pick(rec) {
    const r = routes.get(`${rec.method} ${rec.pathname}`) ?? routes.get(rec.pathname) ?? routes.get('*');
    if (!r) return { status: 404, body: 'no route' };
    const a = r.answers[Math.min(r.next, r.answers.length - 1)];
    r.next += 1;
    return a;
  }

  async function answer(req, res, rec) {
    let a = pick(rec);
    if (typeof a === 'function') a = await a(rec);
    a ??= {};
    if (a.raw !== undefined) {
      res.socket.end(a.raw);
      return;
    }
    if (a.stall) return;
    const headers = { ...(peer.cors ? corsHeaders(peer.cors) : {}) };
    let body = a.body;
    if (a.json !== undefined) {
      body = JSON.stringify(a.json);
      headers['Content-Type'] = 'application/json';
    }
    Object.assign(headers, a.headers ?? {});
    res.writeHead(a.status ?? 200, headers);
    if (a.chunks) {
      for (const c of a.chunks) res.write(c);
      res.end();
    } else if (a.stream) {
      await writeStream(res, a.stream);
    } else if (a.end === false) {
      if (body !== undefined) res.write(body);
      res.flushHeaders();
    } else {
      res.end(body);
    }
  }

  server.on('request', (req, res) => {
    const chunks = [];
    let length = 0;
    req.on('data', (c) => {
      length += c.length;
      if (peer.recordBodies) chunks.push(c);
    });
    req.on('end', () => {
      const url = new URL(req.url, 'https://peer.invalid');
      const headers = [];
      for (let i = 0; i < req.rawHeaders.length; i += 2) headers.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
      const rec = {
        method: req.method,
        path: req.url,
        pathname: url.pathname,
        query: url.searchParams,
        headers,
        header: (name) => firstHeader(headers, name),
        body: peer.recordBodies ? Buffer.concat(chunks) : undefined,
        bodyLength: length,
        time: Date.now(),
      };
      requests.push(rec);
      for (const w of [...waiters]) w();
      if (req.method === 'OPTIONS' && peer.cors) {
        res.writeHead(204, corsHeaders(peer.cors));
        res.end();
        return;
      }
      answer(req, res, rec).catch((e) => {
        if (!res.headersSent) res.writeHead(500);
        res.end(String(e));
      });
    });
  });

  server.listen(port, host ?? (cert === 'other' ? '127.0.0.2' : '127.0.0.1'));
  await once(server, 'listening');
  t?.after(() => peer.close());
  peer.port = server.address().port;
  const shown = name ?? HOST_OF[cert] ?? '127.0.0.1';
  peer.host = shown;
  const scheme = tls ? 'https' : 'http';
  peer.origin = peer.port === (tls ? 443 : 80) ? `${scheme}://${shown}` : `${scheme}://${shown}:${peer.port}`;
  return peer;
}
