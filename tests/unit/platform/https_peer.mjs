// A scripted HTTPS peer for the HTTP client's tests: node https.js CERT KEY. Prints
// "<https port> <http port>" once both listen on 127.0.0.1; ends when its standard input closes.
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

const [cert, key] = process.argv.slice(2);
const plainHits = [];
const secureHits = [];

function handle(req, res, body) {
  const url = new URL(req.url, 'https://peer');
  const q = (k, d) => url.searchParams.get(k) ?? d;
  switch (url.pathname) {
    case '/echo':
      res.setHeader('content-type', 'application/json');
      res.end(JSON.stringify({method: req.method, headers: req.headers, body: body.toString('latin1')}));
      return;
    case '/status':
      res.statusCode = Number(q('code', '200'));
      if (url.searchParams.has('reason')) res.statusMessage = q('reason');
      res.end(q('body', ''));
      return;
    case '/redirect':
      res.statusCode = Number(q('code', '302'));
      res.setHeader('location', q('to'));
      res.end();
      return;
    case '/loop':
      res.statusCode = 302;
      res.setHeader('location', '/loop');
      res.end();
      return;
    case '/big-header':
      res.setHeader('x-big', 'a'.repeat(Number(q('n'))));
      res.end('ok');
      return;
    case '/body': {
      const n = Number(q('n'));
      if (q('chunked') !== '1') res.setHeader('content-length', String(n));
      let left = n;
      const piece = Buffer.alloc(65536, 'b');
      const more = () => {
        while (left > 0) {
          const part = piece.subarray(0, Math.min(left, piece.length));
          left -= part.length;
          if (!res.write(part)) return res.once('drain', more);
        }
        res.end();
      };
      more();
      return;
    }
    case '/stall':
      res.setHeader('content-length', '100');
      res.write('0123456789');
      setTimeout(() => res.end('x'.repeat(90)), 30000).unref();
      return;
    case '/trickle': {
      // `len` bytes declared, one sent every `every` ms.
      const len = Number(q('len', '1000'));
      res.setHeader('content-length', String(len));
      res.flushHeaders();
      let sent = 0;
      const tick = setInterval(() => {
        if (res.destroyed || sent >= len) {
          clearInterval(tick);
          if (!res.destroyed) res.end();
          return;
        }
        res.write('a');
        sent += 1;
      }, Number(q('every', '1000')));
      tick.unref();
      res.on('close', () => clearInterval(tick));
      return;
    }
    case '/silent':
      return;  // never answers
    case '/plain-hits':
      res.end(JSON.stringify(plainHits));
      return;
    case '/secure-hits':
      res.end(JSON.stringify(secureHits));
      return;
    default:
      res.statusCode = 404;
      res.end();
  }
}

function serve(req, res) {
  const parts = [];
  req.on('data', (c) => parts.push(c));
  req.on('end', () => handle(req, res, Buffer.concat(parts)));
}

const secure = https.createServer({cert: fs.readFileSync(cert), key: fs.readFileSync(key)}, (req, res) => {
  secureHits.push(req.method + ' ' + req.url);
  serve(req, res);
});
const plain = http.createServer((req, res) => {
  plainHits.push(req.method + ' ' + req.url);
  serve(req, res);
});
secure.listen(0, '127.0.0.1', () => {
  plain.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${secure.address().port} ${plain.address().port}\n`);
  });
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
