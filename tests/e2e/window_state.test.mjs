// The state of "main" across starts: moved and resized, it reopens where it was.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import {
  launch, makeHome, makeSite, reportServer, reportScript, waitFor, waitForWindow, isMaximized,
  APP_ID,
} from './harness.mjs';

const server = await reportServer();
after(() => server.close());

// The client area's position and size, as the X server has them.
function clientGeometry(id) {
  const text = execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' });
  const num = (label) => Number(text.match(new RegExp(`${label}:\\s+(-?\\d+)`))[1]);
  return { x: num('Absolute upper-left X'), y: num('Absolute upper-left Y'), width: num('Width'), height: num('Height') };
}

test('main moved and resized reopens at the same place after a restart', async () => {
  const site = makeSite('basic', { files: { 'app/config.js': reportScript(server) }, shellJson: { name: 'State App' } });
  const home = makeHome();
  const cfg = path.join(home.env.XDG_CONFIG_HOME, APP_ID);
  fs.mkdirSync(cfg, { recursive: true });
  const stateFile = path.join(cfg, '.window-state.json');
  fs.writeFileSync(stateFile, JSON.stringify({
    main: { width: 1000, height: 700, x: 50, y: 60, maximized: false, visible: true, decorated: true, fullscreen: false },
  }));

  let shell = launch({ site, home });
  let id;
  let before;
  try {
    id = await waitForWindow(shell.pid, () => true);
    const seeded = await waitFor(() => {
      const g = clientGeometry(id);
      return g.width === 1000 && g.height === 700 && g;
    }, { what: 'the seeded size 1000 by 700', seen: () => JSON.stringify(clientGeometry(id)) });
    assert.ok(!isMaximized(id), 'a seeded unmaximized state opens unmaximized');
    assert.equal(seeded.width, 1000);
    assert.equal(seeded.height, 700);

    execFileSync('xdotool', ['windowsize', '--sync', id, '1100', '750']);
    execFileSync('xdotool', ['windowmove', '--sync', id, '240', '130']);
    // One save 700 ms after the last move.
    await waitFor(() => {
      const s = JSON.parse(fs.readFileSync(stateFile, 'utf8')).main;
      return s && s.width === 1100 && s.height === 750 && s.x !== 50;
    }, { what: 'the debounced save', seen: () => fs.readFileSync(stateFile, 'utf8') });
    before = clientGeometry(id);
  } finally {
    await shell.stop();
  }
  const moved = JSON.parse(fs.readFileSync(stateFile, 'utf8')).main;

  shell = launch({ site, home });
  try {
    const again = await waitForWindow(shell.pid, () => true);
    const g = await waitFor(() => {
      const q = clientGeometry(again);
      return JSON.stringify(q) === JSON.stringify(before) && q;
    }, { what: `the place and size of before the restart, ${JSON.stringify(before)}`, seen: () => JSON.stringify(clientGeometry(again)) });
    assert.deepEqual(g, before, 'the same place and size as before the restart');
    assert.ok(!isMaximized(again));
    const saved = JSON.parse(fs.readFileSync(stateFile, 'utf8')).main;
    assert.equal(saved.x, moved.x, 'the place saved at exit is the one restored');
    assert.equal(saved.y, moved.y);
  } finally {
    await shell.stop();
  }
});
