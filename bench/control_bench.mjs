// Starts the program with the control fixture hub (tests/e2e/sites/control), starts the endpoint
// from the hub page, and runs build/bin/control_bench against it. Needs a display and a session
// bus: run it as
//   TAMSIC_BIN=build/bin/tamsic tests/e2e/run.sh --no-wm --command node bench/control_bench.mjs [SECONDS]
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { launch, makeHome, makeSite, reportServer, reportScript } from '../tests/e2e/harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const BENCH = path.join(path.dirname(path.resolve(process.env.TAMSIC_BIN ?? path.join(ROOT, 'build/bin/tamsic'))), 'control_bench');
const seconds = process.argv[2] ?? '5';

const routes = {};
const server = await reportServer(routes);
const site = makeSite('control');
fs.writeFileSync(path.join(site, 'app/config.js'), `${reportScript(server)}window.RUN = "bench";\n`);
const shell = launch({ site, home: makeHome() });
try {
  await server.next((r) => r.from === 'main' && r.ready, 60000);
  routes['/cmd/bench/main/1'] = { type: 'text/plain', body: 'ombrixDesktop.control.start()' };
  const started = await server.next((r) => r.from === 'main' && r.k === 1, 60000);
  if (!started.ok) throw new Error(started.message);
  const { port, token } = started.value;
  process.stdout.write(execFileSync(BENCH, [String(port), token, seconds], { encoding: 'utf8' }));
} finally {
  await shell.stop();
  server.close();
}
