// Drives the page agent of the suite fixture (sites/suite/app/agent.js): each page fetches the
// expressions meant for its window from the report server's routes, in order, and reports each
// outcome tagged with the run's token, so pages of an earlier run cannot take this run's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { BIN, launch, reportScript } from './harness.mjs';

let runs = 0;

// Starts the program on `site` (a copy of a fixture holding the agent) and waits for the main
// page's agent. `env` goes to launch; `wrap` is a command that execs the program (`bin`), such as
// prlimit with its options.
export async function startAgents(server, routes, { site, home, args = [], wrap = [], bin = BIN, env, timeout = 60000 }) {
  const run = `r${++runs}`;
  fs.writeFileSync(
    path.join(site, 'app/config.js'),
    `${reportScript(server)}window.RUN = ${JSON.stringify(run)};\n`,
  );
  const shell = wrap.length
    ? launch({ site, home, env, bin: wrap[0], args: [...wrap.slice(1), bin, ...args] })
    : launch({ site, home, env, bin, args });
  const counters = {};
  const mine = (pred) => (r) => r && r.run === run && pred(r);
  const s = {
    run,
    shell,
    floor: 0, // reports before this index belong to a page that has gone
    // After the page of `label` reloaded: its agent counts its expressions from 1 again.
    restart(label, since) {
      for (let k = 1; k <= (counters[label] ?? 0); k++) delete routes[`/cmd/${run}/${label}/${k}`];
      counters[label] = 0;
      s.floor = since;
    },
    // Hands `expr` to the page of window `label` without waiting for its result.
    send(label, expr) {
      const k = (counters[label] = (counters[label] ?? 0) + 1);
      routes[`/cmd/${run}/${label}/${k}`] = { type: 'text/plain', body: expr };
      return k;
    },
    // Evaluates `expr` in the page of window `label`; gives the agent's report.
    async call(label, expr) {
      const k = s.send(label, expr);
      return server.next(mine((r) => r.from === label && r.k === k && server.reports.indexOf(r) >= s.floor), timeout);
    },
    // The value of `expr`; fails the test when the page's promise rejected.
    async value(label, expr) {
      const r = await s.call(label, expr);
      assert.ok(r.ok, `${expr} in ${label}: ${r.message}`);
      return r.value;
    },
    // The rejection of `expr` as {message, code}.
    async refusal(label, expr) {
      const r = await s.call(label, expr);
      assert.equal(r.ok, false, `${expr} in ${label} should fail, gave ${JSON.stringify(r.value)}`);
      return { message: r.message, code: r.code };
    },
    // The agent of `label` has started, at or after report index `since`.
    ready(label, since = 0) {
      return server.next(mine((r) => r.from === label && r.ready && server.reports.indexOf(r) >= since), timeout);
    },
    // A windows event heard by the hub at or after report index `since`.
    event(type, id, since = 0) {
      return server.next(mine((r) => r.from === 'main' && r.event && r.event.type === type &&
        r.event.id === id && server.reports.indexOf(r) >= since), timeout);
    },
    mark() {
      return server.reports.length;
    },
  };
  // A start whose page never gets ready is ended, so that it cannot hold the application's name
  // for the next start.
  await s.ready('main').catch(async (e) => {
    await shell.stop();
    throw new Error(`${e.message}\n${shell.out.stderr.slice(-2000)}`);
  });
  return s;
}
