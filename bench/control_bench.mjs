// Starts the program with the control fixture hub (tests/e2e/sites/control, with the suite
// fixture's page agent), starts the endpoint from the hub page, and runs build/bin/control_bench
// against it. Needs a display and a session bus: run it as
//   TAMSIC_BIN=build/bin/tamsic tests/e2e/run.sh --no-wm --command node bench/control_bench.mjs [SECONDS] [IDLE] [ROUNDS]
// SECONDS per figure (default 5), IDLE connections held open for the last figures (default 1000;
// 0 leaves them out) and ROUNDS with and without them (default 3). A smoke run:
// `... control_bench.mjs 0.2 20 1`.
import fs from 'node:fs';
import path from 'node:path';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { SITES, makeHome, makeSite, reportServer } from '../tests/e2e/harness.mjs';
import { startAgents } from '../tests/e2e/agent.mjs';
import { BIN, requireSetup } from './page_bench.mjs';

requireSetup('control_bench');
const BENCH = path.join(path.dirname(BIN), 'control_bench');
if (!fs.existsSync(BENCH)) {
  console.error(`control_bench: no load generator at ${BENCH}; build it (ninja -C build control_bench)`);
  process.exit(2);
}
const [seconds = '5', idle = '1000', rounds = '3'] = process.argv.slice(2);

const routes = {};
const server = await reportServer(routes);
const site = makeSite('control', { files: { 'app/agent.js': fs.readFileSync(path.join(SITES, 'suite/app/agent.js')) } });
const home = makeHome();
const s = await startAgents(server, routes, { site, home, bin: BIN });
try {
  const { port, token } = await s.value('main', 'ombrixDesktop.control.start()');
  const { stdout } = await promisify(execFile)(BENCH, [String(port), token, seconds, idle, rounds], { maxBuffer: 1 << 20 });
  process.stdout.write(stdout);
} finally {
  await s.shell.stop();
  server.close();
  for (const dir of [site, home.home]) fs.rmSync(dir, { recursive: true, force: true });
}
