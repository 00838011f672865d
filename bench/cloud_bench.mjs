// Benchmark of cloud requests in the real program: ombrixDesktop.cloud.request against the page's
// own fetch() to the same fake website (node:https, CORS on), from the same page in the same run:
// sequential small GETs (requests/s, p50, p99) and a large GET and POST (MB/s). Prints the
// figures and the ratios cloud.request / fetch.
//
// Needs the outside-peer namespace (the website's name and test CA), a display and a session bus:
//   TAMSIC_BIN=build/bin/tamsic tests/e2e/run.sh --netns --command node bench/cloud_bench.mjs \
//     [--count 2000] [--size-mib 64] [--runs 5]
import { APP_ID } from '../tests/e2e/harness.mjs';
import { httpsPeer, WEBSITE_HOST } from '../tests/e2e/https_peer.mjs';
import { startKeyring } from '../tests/e2e/services.mjs';
import { mbps, median, quantile, requireSetup, startPage } from './page_bench.mjs';

const arg = (name, fallback) => {
  const i = process.argv.indexOf(`--${name}`);
  return i >= 0 ? Number(process.argv[i + 1]) : fallback;
};
const COUNT = arg('count', 2000);
const SIZE = arg('size-mib', 64) * 1024 * 1024;
const RUNS = arg('runs', 5);
const SMALL = 1024;
const TOKEN = process.env.OBX_BENCH_TOKEN ?? 'obx_bench-token';

const PAGE = `
const api = window.ombrixDesktop;
const site = ${JSON.stringify(`https://${WEBSITE_HOST}`)};
let big = null;
const check = (got, want) => { if (got !== want) throw new Error('got ' + got + ' bytes of ' + want); };
const ways = {
  cloudGet: async (p, n) => {
    const r = await api.cloud.request({path: p});
    if (r.status !== 200) throw new Error('status ' + r.status);
    check(r.body.length, n);
  },
  fetchGet: async (p, n) => {
    const r = await fetch(site + p, {cache: 'no-store'});
    if (r.status !== 200) throw new Error('status ' + r.status);
    check((await r.arrayBuffer()).byteLength, n);
  },
  cloudPost: async (p, n) => {
    const r = await api.cloud.request({method: 'POST', path: p, body: big});
    if (r.status !== 200) throw new Error('status ' + r.status + ' ' + new TextDecoder().decode(r.body));
    check(Number(new TextDecoder().decode(r.body)), n);
  },
  fetchPost: async (p, n) => {
    const r = await fetch(site + p, {method: 'POST', body: big, cache: 'no-store',
                                      headers: {'Content-Type': 'application/octet-stream'}});
    if (r.status !== 200) throw new Error('status ' + r.status);
    check(Number(await r.text()), n);
  },
};
const ops = {
  prepare: (c) => { big = new Uint8Array(c.size); for (let i = 0; i < big.length; i += 4096) big[i] = i & 255; return true; },
  // Times each of c.count sequential calls; gives the times in ms.
  async each(c) {
    const times = [];
    for (let i = 0; i < c.count; i++) {
      const s = performance.now();
      await ways[c.way](c.path, c.size);
      times.push(performance.now() - s);
    }
    return times;
  },
};
`;

const sum = (xs) => xs.reduce((a, b) => a + b, 0);
const cell = (...c) => c.map((x, i) => (i === 0 ? String(x).padEnd(16) : String(x).padStart(11))).join(' ');

async function main() {
  requireSetup('cloud_bench', { netns: true });
  const keyring = await startKeyring();
  const website = await httpsPeer({ cert: 'app', port: 443, cors: true, recordBodies: false });
  const small = Buffer.alloc(SMALL, 0x61);
  const large = Buffer.alloc(SIZE, 0x62);
  website.route('GET /api/v1/sync/small', { headers: { 'Content-Type': 'application/octet-stream' }, body: small });
  website.route('GET /api/v1/sync/large', { headers: { 'Content-Type': 'application/octet-stream' }, body: large });
  website.route('POST /api/v1/sync/large', (req) => ({ headers: { 'Content-Type': 'text/plain' }, body: String(req.bodyLength) }));
  let page;
  try {
    await keyring.store({ service: APP_ID, account: WEBSITE_HOST }, TOKEN);
    page = await startPage({ title: 'Cloud bench', script: PAGE });
    const { run } = page;
    const smallCase = (way, count) => run({ op: 'each', way, path: '/api/v1/sync/small', size: SMALL, count });
    const largeCase = (way) => run({ op: 'each', way, path: '/api/v1/sync/large', size: SIZE, count: 1 });
    await run({ op: 'prepare', size: SIZE });

    // Warm both ways, then the small requests, then the large ones, alternating within a round.
    await smallCase('cloudGet', 50);
    await smallCase('fetchGet', 50);
    const t = {};
    for (const way of ['cloudGet', 'fetchGet']) t[way] = await smallCase(way, COUNT);
    const big = { cloudGet: [], fetchGet: [], cloudPost: [], fetchPost: [] };
    await largeCase('cloudGet');
    await largeCase('fetchGet');
    for (let i = 0; i < RUNS; i++) {
      for (const way of Object.keys(big)) big[way].push(...(await largeCase(way)));
    }

    const rate = (xs) => xs.length / (sum(xs) / 1000);
    console.log(`cloud.request against fetch() from the same page to the same fake website (${WEBSITE_HOST}, node:https)`);
    console.log(`  small: ${COUNT} sequential GETs of ${SMALL} bytes each way; large: ${SIZE / 1048576} MiB, median of ${RUNS}`);
    console.log('  cloud.request opens a new TLS connection for every call; fetch() keeps its connection');
    console.log('');
    console.log(cell('small GET', 'cloud', 'fetch', 'cloud/fetch'));
    console.log(cell('requests/s', rate(t.cloudGet).toFixed(0), rate(t.fetchGet).toFixed(0),
      `${(rate(t.cloudGet) / rate(t.fetchGet)).toFixed(2)}x`));
    for (const [name, q] of [['p50 ms', 0.5], ['p99 ms', 0.99]]) {
      const a = quantile(t.cloudGet, q);
      const b = quantile(t.fetchGet, q);
      console.log(cell(name, a.toFixed(2), b.toFixed(2), `${(a / b).toFixed(2)}x`));
    }
    console.log('');
    console.log(cell(`${SIZE / 1048576} MiB`, 'cloud MB/s', 'fetch MB/s', 'cloud/fetch'));
    for (const [name, c, f] of [['GET', 'cloudGet', 'fetchGet'], ['POST', 'cloudPost', 'fetchPost']]) {
      const a = mbps(SIZE, median(big[c]));
      const b = mbps(SIZE, median(big[f]));
      console.log(cell(name, a.toFixed(0), b.toFixed(0), `${(a / b).toFixed(2)}x`));
    }
    console.log('');
    console.log('  cloud/fetch: the rate of cloud.request over that of fetch() (above 1: cloud.request is faster);');
    console.log('  for latencies, cloud.request\'s time over fetch()\'s (above 1: cloud.request is slower).');
  } finally {
    await page?.stop();
    await website.close();
    await keyring.stop();
  }
}

await main();
