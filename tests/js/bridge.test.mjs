// The page API script in a fresh vm context per case, with a fake window, document and invoke.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';

const source = fs.readFileSync(new URL('../../shell/bridge.js', import.meta.url), 'utf8');

const HOOKS =
    ['__obxDesktopWindows', '__obxDesktopControl', '__obxDesktopAccount', '__obxDesktopOpen'];
const BASE_MEMBERS = [
  'version',
  'openDialog',
  'saveDialog',
  'openFolderDialog',
  'readFile',
  'writeFile',
  'stat',
  'listDir',
  'launchFiles',
  'onOpenFiles',
  'info',
];

// The exact text the shell puts in front of the page API script.
function flagsScript(account, suite) {
  return `window.__obxShellFlags=Object.freeze({account:${account},suite:${suite}});`;
}

// Builds a page: `flags` is a flags-script text (or undefined for none), `answer` decides what
// each command call resolves with (a throw rejects with the thrown value).
function page({flags, answer = () => null, invoke = 'fake', top = 'self'} = {}) {
  const ctx = vm.createContext({});
  const R = vm.runInContext(
      '({ Object, Error, TypeError, RangeError, SyntaxError, Promise, ArrayBuffer, Uint8Array,' +
          ' Int16Array, DataView })',
      ctx,
  );
  const calls = [];
  const fullscreen = [];
  const global = vm.runInContext('globalThis', ctx);
  global.window = global;
  global.top = top === 'self' ? global : vm.runInContext('({})', ctx);
  // Node's encoder hands out arrays of its own realm; the page's would be the page's.
  global.TextEncoder = class {
    encode(text) {
      const out = new TextEncoder().encode(text);
      return new R.Uint8Array(out);
    }
  };
  global.TextDecoder = TextDecoder;
  global.document = {
    fullscreenElement: null,
    addEventListener(type, listener) {
      if (type === 'fullscreenchange') fullscreen.push(listener);
    },
  };
  const fake = (command, payload, options) => {
    calls.push({command, payload, options});
    return new R.Promise((resolve, reject) => {
      try {
        resolve(answer(command, payload, options));
      } catch (thrown) {
        reject(thrown);
      }
    });
  };
  if (invoke !== 'none') {
    Object.defineProperty(global, '__ombrixInvoke', {
      value: invoke === 'fake' ? fake : invoke,
      enumerable: false,
    });
  }
  if (flags !== undefined) vm.runInContext(flags, ctx);
  // The script defines its window properties with the page's own defineProperty; record them.
  const defined = [];
  const define = global.Object.defineProperty;
  global.Object.defineProperty = function(target, name, descriptor) {
    if (target === global) defined.push(name);
    return define(target, name, descriptor);
  };
  const before = Object.getOwnPropertyNames(global);
  const load = () => vm.runInContext(source, ctx, {filename: 'bridge.js'});
  load();
  const added = Object.getOwnPropertyNames(global).filter((n) => !before.includes(n));
  return {
    ctx,
    R,
    calls,
    global,
    added,
    defined,
    load,
    api: global.ombrixDesktop,
    run: (code) => vm.runInContext(code, ctx),
    setFullscreen(element) {
      global.document.fullscreenElement = element;
      for (const l of fullscreen) l.call(global.document, {});
    },
    fullscreenListeners: fullscreen,
  };
}

// Values of the page's realm compared as JSON (the page's objects have another prototype).
const plain = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
const bytes = (view) => Array.from(new Uint8Array(view.buffer, view.byteOffset, view.byteLength));
const tick = () => new Promise((resolve) => setImmediate(resolve));

function frame(status, headerText, bodyText) {
  const head = Buffer.from(headerText, 'utf8');
  const body = Buffer.from(bodyText, 'utf8');
  const out = Buffer.alloc(6 + head.length + body.length);
  out.writeUInt16BE(status, 0);
  out.writeUInt32BE(head.length, 2);
  head.copy(out, 6);
  body.copy(out, 6 + head.length);
  return out;
}

function pageArrayBuffer(p, data) {
  const ab = new p.R.ArrayBuffer(data.length);
  new p.R.Uint8Array(ab).set(data);
  return ab;
}

// Collects unhandled rejections so swallowed failures can be checked.
async function unhandledDuring(work) {
  const seen = [];
  const onReject = (reason) => seen.push(reason);
  process.on('unhandledRejection', onReject);
  try {
    await work();
    await tick();
    await tick();
  } finally {
    process.off('unhandledRejection', onReject);
  }
  return seen;
}

test('groups follow the flags', () => {
  const cases = [
    {name: 'no flags global', flags: undefined, extra: ['account', 'cloud', 'updates']},
    {name: 'account and suite off', flags: flagsScript(false, false), extra: ['updates']},
    {
      name: 'account and suite on',
      flags: flagsScript(true, true),
      extra: ['account', 'cloud', 'windows', 'control', 'updates'],
    },
    {
      name: 'account off, suite on',
      flags: flagsScript(false, true),
      extra: ['windows', 'control', 'updates']
    },
    // Only exact booleans count: 0 is not false and 1 is not true.
    {
      name: 'loose values',
      flags: 'window.__obxShellFlags = { account: 0, suite: 1 };',
      extra: ['account', 'cloud', 'updates'],
    },
    {
      name: 'falsy flags global',
      flags: 'window.__obxShellFlags = null;',
      extra: ['account', 'cloud', 'updates']
    },
  ];
  for (const c of cases) {
    const p = page({flags: c.flags});
    assert.deepEqual(Object.keys(p.api), [...BASE_MEMBERS, ...c.extra], c.name);
  }
});

test('sub-objects list their members in order', () => {
  const {api} = page({flags: flagsScript(true, true)});
  assert.deepEqual(Object.keys(api.account), [
    'status',
    'signIn',
    'cancel',
    'signOut',
    'openDevicePage',
    'open',
    'closeWindow',
    'onChange',
  ]);
  assert.deepEqual(Object.keys(api.cloud), ['request']);
  assert.deepEqual(
      Object.keys(api.windows), ['open', 'list', 'focus', 'focusHub', 'closeSelf', 'onChange']);
  assert.deepEqual(
      Object.keys(api.control),
      ['start', 'stop', 'server', 'newToken', 'dropSession', 'onRequest']);
  assert.deepEqual(Object.keys(api.updates), ['status', 'check', 'setAuto']);
  assert.equal(api.version, 1);
});

test('only the hooks and ombrixDesktop appear on the window, in install order', () => {
  const p = page({flags: flagsScript(true, true)});
  assert.deepEqual(p.defined, [...HOOKS, 'ombrixDesktop']);
  assert.deepEqual(p.added.sort(), [...HOOKS, 'ombrixDesktop'].sort());
  for (const name of HOOKS) {
    const d = Object.getOwnPropertyDescriptor(p.global, name);
    assert.equal(typeof d.value, 'function', name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, false, false], name);
  }
  const d = Object.getOwnPropertyDescriptor(p.global, 'ombrixDesktop');
  assert.deepEqual([d.writable, d.enumerable, d.configurable], [false, true, false]);
  const listed = p.run('Object.keys(window)');
  assert.ok(listed.includes('ombrixDesktop'));
  for (const name of HOOKS) assert.ok(!listed.includes(name), name);
  assert.ok(Object.isFrozen(p.api));
  for (const group of ['account', 'cloud', 'windows', 'control', 'updates']) {
    assert.ok(Object.isFrozen(p.api[group]), group);
  }
});

test('assignments change nothing: ignored in sloppy code, TypeError in strict code', () => {
  const targets = [
    'ombrixDesktop',
    'window.ombrixDesktop',
    'ombrixDesktop.readFile',
    'ombrixDesktop.extra',
    'ombrixDesktop.account.status',
    'ombrixDesktop.updates.setAuto',
    'ombrixDesktop.windows.onChange',
    '__obxDesktopOpen',
    'window.__obxDesktopControl',
  ];
  for (const target of targets) {
    const p = page({flags: flagsScript(true, true)});
    const snapshot = p.run(`[${target}]`)[0];
    p.run(`${target} = 1;`);
    assert.equal(p.run(target), snapshot, `sloppy ${target}`);
    assert.throws(
        () => p.run(`"use strict"; ${target} = 1;`),
        (e) => e instanceof p.R.TypeError,
        `strict ${target}`,
    );
    assert.equal(p.run(target), snapshot, `strict ${target}`);
  }
  const p = page();
  assert.equal(p.run('delete window.ombrixDesktop'), false);
  assert.equal(p.run('delete window.__obxDesktopWindows'), false);
});

test('nothing is defined without an invoke function or outside the top window', () => {
  const cases = [
    {name: 'no invoke', opts: {invoke: 'none'}},
    {name: 'invoke not a function', opts: {invoke: 'obx'}},
    {name: 'in a frame', opts: {top: 'other'}},
  ];
  for (const c of cases) {
    const p = page(c.opts);
    assert.deepEqual(p.added, [], c.name);
    assert.deepEqual(p.defined, [], c.name);
    assert.equal(p.fullscreenListeners.length, 0, c.name);
  }
});

test('a second run changes nothing', async () => {
  const p = page({flags: flagsScript(true, true)});
  const api = p.api;
  const hooks = HOOKS.map((h) => p.global[h]);
  const got = [];
  api.onOpenFiles((list) => got.push(plain(list)));
  api.control.onRequest((message, session, reply) => reply('kept'));
  p.load();
  assert.equal(p.global.ombrixDesktop, api);
  assert.deepEqual(
      HOOKS.map((h) => p.global[h]),
      hooks,
  );
  assert.equal(p.fullscreenListeners.length, 1);
  // The listeners set before the second run still receive.
  p.global.__obxDesktopOpen(['/a']);
  assert.deepEqual(got, [['/a']]);
  p.global.__obxDesktopControl(3, {}, {id: 's'});
  assert.deepEqual(plain(p.calls.at(-1).payload), {id: 3, answer: 'kept'});
});

test('command failures become Errors with a code', async () => {
  const allowed =
      'not_allowed: the app can reach only files you opened or saved, or folders you chose';
  const cases = [
    {reason: allowed, message: allowed, code: 'not_allowed'},
    {reason: 'no hub', message: 'no hub', code: 'error'},
    {reason: 'network: dns: no such host', message: 'network: dns: no such host', code: 'network'},
    {reason: 'permission_denied: ', message: 'permission_denied: ', code: 'permission_denied'},
    {reason: 'Not_allowed: x', message: 'Not_allowed: x', code: 'error'},
    {reason: 'not_allowed:x', message: 'not_allowed:x', code: 'error'},
    {reason: 'not-allowed: x', message: 'not-allowed: x', code: 'error'},
    {reason: ': x', message: ': x', code: 'error'},
    {reason: ' off: x', message: ' off: x', code: 'error'},
    {reason: '', message: '', code: 'error'},
    {
      reason: {message: 'off: this build has no sign-in'},
      message: 'off: this build has no sign-in',
      code: 'off'
    },
    {
      reason: {message: '', toString: () => 'not_found: gone'},
      message: 'not_found: gone',
      code: 'not_found'
    },
    {reason: {toString: () => 'plain object'}, message: 'plain object', code: 'error'},
    {reason: 42, message: '42', code: 'error'},
    {reason: null, message: 'null', code: 'error'},
  ];
  for (const c of cases) {
    const p = page({
      answer: () => {
        throw c.reason;
      },
    });
    await assert.rejects(p.api.stat('/x'), (e) => {
      assert.ok(e instanceof p.R.Error, String(c.message));
      assert.equal(e.message, c.message);
      assert.equal(e.code, c.code);
      return true;
    });
  }
  // A platform Error of the page's realm maps the same way.
  const p = page(
      {answer: () => new p.R.Promise((_, reject) => reject(new p.R.Error('signed_out: sign in')))});
  await assert.rejects(
      p.api.account.status(),
      (e) => e.code === 'signed_out' && e.message === 'signed_out: sign in');
});

test('writeFile sends the bytes over the same memory and an encoded path', async () => {
  const cases = [
    {
      name: 'Uint8Array',
      make: (R) => new R.Uint8Array([1, 2, 3]),
      expect: {offset: 0, length: 3, bytes: [1, 2, 3]},
      same: true,
    },
    {
      name: 'Int16Array with offset',
      make: (R) => {
        const buf = new R.ArrayBuffer(8);
        new R.Uint8Array(buf).set([0, 1, 2, 3, 4, 5, 6, 7]);
        return new R.Int16Array(buf, 2, 2);
      },
      expect: {offset: 2, length: 4, bytes: [2, 3, 4, 5]},
    },
    {
      name: 'DataView',
      make: (R) => {
        const buf = new R.ArrayBuffer(6);
        new R.Uint8Array(buf).set([9, 8, 7, 6, 5, 4]);
        return new R.DataView(buf, 1, 3);
      },
      expect: {offset: 1, length: 3, bytes: [8, 7, 6]},
    },
    {
      name: 'ArrayBuffer',
      make: (R) => {
        const buf = new R.ArrayBuffer(4);
        new R.Uint8Array(buf).set([4, 3, 2, 1]);
        return buf;
      },
      expect: {offset: 0, length: 4, bytes: [4, 3, 2, 1]},
    },
  ];
  for (const c of cases) {
    const p = page();
    const data = c.make(p.R);
    const result = await p.api.writeFile('/tmp/a b/é#?%.txt', data);
    assert.equal(result, undefined, c.name);
    assert.equal(p.calls.length, 1);
    const {command, payload, options} = p.calls[0];
    assert.equal(command, 'obx_write_file');
    assert.ok(payload instanceof p.R.Uint8Array, c.name);
    if (c.same) assert.equal(payload, data, c.name);
    assert.equal(payload.buffer, data.buffer ?? data, `${c.name}: same memory`);
    assert.equal(payload.byteOffset, c.expect.offset, c.name);
    assert.equal(payload.byteLength, c.expect.length, c.name);
    assert.deepEqual(bytes(payload), c.expect.bytes, c.name);
    assert.deepEqual(
        plain(options), {headers: {'x-obx-path': '%2Ftmp%2Fa%20b%2F%C3%A9%23%3F%25.txt'}});
  }
});

test('writeFile refuses what is not bytes before calling anything', async () => {
  const values = ['text', [1, 2], null, undefined, {length: 2}, 5];
  for (const value of values) {
    const p = page();
    await assert.rejects(p.api.writeFile('/f', value), (e) => {
      assert.ok(e instanceof p.R.TypeError);
      assert.equal(e.message, 'writeFile needs bytes (Uint8Array)');
      assert.ok(!('code' in e));
      return true;
    });
    assert.equal(p.calls.length, 0);
  }
});

test('readFile answers a Uint8Array', async () => {
  let p = page({answer: () => pageArrayBuffer(p, [7, 8, 9])});
  const got = await p.api.readFile(12);
  assert.ok(got instanceof p.R.Uint8Array);
  assert.deepEqual(Array.from(got), [7, 8, 9]);
  assert.deepEqual(plain(p.calls[0]), {command: 'obx_read_file', payload: {path: '12'}});

  const already = [];
  p = page({answer: () => (already[0] = new p.R.Uint8Array([1]))});
  assert.equal(await p.api.readFile('/a'), already[0]);
});

test('members call their commands with converted arguments', async () => {
  const cases = [
    ['openDialog()', 'obx_open_dialog', {opts: {multiple: false, filters: [], title: null}}],
    [
      'openDialog({ multiple: 1, filters: [{ name: "PDF", extensions: ["pdf"] }], title: "" })',
      'obx_open_dialog',
      {opts: {multiple: true, filters: [{name: 'PDF', extensions: ['pdf']}], title: null}},
    ],
    [
      'openDialog({ title: "Pick" })', 'obx_open_dialog',
      {opts: {multiple: false, filters: [], title: 'Pick'}}
    ],
    ['saveDialog()', 'obx_save_dialog', {opts: {defaultPath: null, filters: [], title: null}}],
    [
      'saveDialog({ defaultPath: "/d/x.txt", filters: null, title: "Save" })',
      'obx_save_dialog',
      {opts: {defaultPath: '/d/x.txt', filters: [], title: 'Save'}},
    ],
    [
      'saveDialog({ defaultPath: "" })', 'obx_save_dialog',
      {opts: {defaultPath: null, filters: [], title: null}}
    ],
    ['openFolderDialog()', 'obx_open_folder_dialog', {opts: {title: null}}],
    [
      'openFolderDialog({ title: "Dir", multiple: true })', 'obx_open_folder_dialog',
      {opts: {title: 'Dir'}}
    ],
    ['stat(null)', 'obx_stat', {path: 'null'}],
    ['listDir("/home")', 'obx_list_dir', {path: '/home'}],
    ['launchFiles()', 'obx_launch_files', undefined],
    ['info()', 'obx_info', undefined],
    ['account.status()', 'obx_account_status', undefined],
    ['account.signIn()', 'obx_account_sign_in', undefined],
    ['account.cancel()', 'obx_account_cancel', undefined],
    ['account.signOut()', 'obx_account_sign_out', undefined],
    ['account.openDevicePage()', 'obx_account_open_device', undefined],
    ['account.open()', 'obx_account_window', undefined],
    ['account.closeWindow()', 'obx_close_window', undefined],
    ['windows.open()', 'obx_windows_open', {args: {app: '', paths: [], search: ''}}],
    [
      'windows.open({ app: "sketch", paths: ["/a", 2], search: 0 })',
      'obx_windows_open',
      {args: {app: 'sketch', paths: ['/a', '2'], search: ''}},
    ],
    [
      'windows.open({ search: "?q=1" })', 'obx_windows_open',
      {args: {app: '', paths: [], search: '?q=1'}}
    ],
    ['windows.list()', 'obx_windows_list', undefined],
    ['windows.focus(7)', 'obx_windows_focus', {id: '7'}],
    ['windows.focusHub()', 'obx_windows_focus_hub', undefined],
    ['windows.closeSelf()', 'obx_close_window', undefined],
    ['control.start()', 'obx_control_start', undefined],
    ['control.stop()', 'obx_control_stop', undefined],
    ['control.server()', 'obx_control_server', undefined],
    ['control.newToken()', 'obx_control_new_token', undefined],
    ['control.dropSession(12)', 'obx_control_drop_session', {id: '12'}],
    ['updates.status()', 'obx_updates_status', undefined],
    ['updates.check()', 'obx_updates_check', undefined],
    ['updates.setAuto(0)', 'obx_updates_set_auto', {on: false}],
    ['updates.setAuto("yes")', 'obx_updates_set_auto', {on: true}],
  ];
  for (const [expr, command, payload] of cases) {
    const answer = {answered: expr};
    const p = page({flags: flagsScript(true, true), answer: () => answer});
    const result = await p.run(`ombrixDesktop.${expr}`);
    assert.equal(result, answer, expr);
    assert.equal(p.calls.length, 1, expr);
    assert.equal(p.calls[0].command, command, expr);
    if (payload === undefined)
      assert.equal(p.calls[0].payload, undefined, expr);
    else
      assert.deepEqual(plain(p.calls[0].payload), payload, expr);
  }
});

test('argument mistakes reject the promise instead of throwing', async () => {
  const p = page({flags: flagsScript(true, true)});
  const cases = [
    () => p.api.openDialog(null),
    () => p.api.stat(p.run('Object.create(null)')),
    () => p.api.windows.open({paths: '/a'}),
    () => p.api.cloud.request(null),
  ];
  for (const make of cases) {
    const promise = make();
    assert.ok(promise instanceof p.R.Promise);
    await assert.rejects(promise, (e) => e instanceof p.R.TypeError && !('code' in e));
  }
  assert.equal(p.calls.length, 0);
});

test('cloud.request encodes body, content type, method and path', async () => {
  const utf8 = (s) => Array.from(Buffer.from(s, 'utf8'));
  const cases = [
    {opts: undefined, bytes: [], type: 'application/octet-stream', method: 'GET', path: ''},
    {opts: {body: null, contentType: 'text/csv'}, bytes: [], type: 'text/csv'},
    {opts: {body: 'héllo'}, bytes: utf8('héllo'), type: 'text/plain; charset=utf-8'},
    {opts: {body: '', contentType: ''}, bytes: [], type: 'text/plain; charset=utf-8'},
    {opts: {body: '# t', contentType: 'text/markdown'}, bytes: utf8('# t'), type: 'text/markdown'},
    {
      opts: (R) => ({body: new R.Uint8Array([1, 2])}),
      bytes: [1, 2],
      type: 'application/octet-stream'
    },
    {
      opts: (R) => ({body: new R.DataView(new R.Uint8Array([5, 6, 7, 8]).buffer, 1, 2)}),
      bytes: [6, 7],
      type: 'application/octet-stream',
    },
    {
      opts: (R) => ({body: new R.Uint8Array([3, 4]).buffer, contentType: 'image/png'}),
      bytes: [3, 4],
      type: 'image/png',
    },
    {
      opts: {body: {a: 1}, contentType: 'text/plain'},
      bytes: utf8('{"a":1}'),
      type: 'application/json'
    },
    {opts: {body: [1, 'x']}, bytes: utf8('[1,"x"]'), type: 'application/json'},
    {opts: {body: 0}, bytes: utf8('0'), type: 'application/json'},
    {opts: {body: false}, bytes: utf8('false'), type: 'application/json'},
    {opts: {method: ''}, method: 'GET'},
    {opts: {method: null}, method: 'GET'},
    {opts: {method: 'post'}, method: 'POST'},
    {opts: {method: 'Put'}, method: 'PUT'},
    {opts: {path: '/api/v1/sync/a b?q=é'}, path: '/api/v1/sync/a b?q=é'},
    {opts: {path: null}, path: ''},
  ];
  for (const c of cases) {
    const p = page({answer: () => frame(200, '{}', '')});
    const opts = typeof c.opts === 'function' ? c.opts(p.R) : c.opts;
    await p.api.cloud.request(opts);
    const {command, payload, options} = p.calls[0];
    const label = JSON.stringify(opts) ?? 'undefined';
    assert.equal(command, 'obx_cloud_request', label);
    assert.ok(payload instanceof p.R.Uint8Array, label);
    assert.deepEqual(
        Object.keys(options.headers), ['x-obx-method', 'x-obx-path', 'x-obx-content-type']);
    const h = options.headers;
    if (c.bytes) assert.deepEqual(bytes(payload), c.bytes, label);
    if (c.type) assert.equal(h['x-obx-content-type'], c.type, label);
    assert.equal(h['x-obx-method'], c.method ?? 'GET', label);
    assert.equal(h['x-obx-path'], c.path ?? '', label);
  }
});

test('cloud.request decodes the reply frame', async () => {
  // A header text longer than 255 bytes catches a wrong byte order of the length.
  const longHeaders =
      JSON.stringify({'content-type': 'application/json', 'x-ombrix-sha256': 'a'.repeat(300)});
  const cases = [
    {status: 201, headers: '{"content-type":"application/json"}', body: '{"x":[1,2]}'},
    {status: 65535, headers: longHeaders, body: '[]'},
    {status: 404, headers: '{}', body: ''},
  ];
  for (const c of cases) {
    let p = page({answer: () => pageArrayBuffer(p, frame(c.status, c.headers, c.body))});
    const reply = await p.api.cloud.request({path: '/api/v1/me'});
    assert.equal(reply.status, c.status);
    assert.deepEqual(plain(reply.headers), JSON.parse(c.headers));
    assert.ok(reply.body instanceof p.R.Uint8Array);
    assert.equal(Buffer.from(reply.body).toString('utf8'), c.body);
    if (c.body) {
      assert.deepEqual(plain(reply.json()), JSON.parse(c.body));
      assert.notEqual(reply.json(), reply.json(), 'json() parses afresh each call');
    }
  }
});

test('the decoded body is a copy and honours a view\'s offset', async () => {
  let answer;
  const p = page({
    answer: () => {
      const raw = frame(200, '{"retry-after":"5"}', 'bodyé');
      const buf = new p.R.ArrayBuffer(raw.length + 3);
      new p.R.Uint8Array(buf).set(raw, 3);
      return (answer = new p.R.Uint8Array(buf, 3));
    },
  });
  const reply = await p.api.cloud.request();
  assert.equal(reply.status, 200);
  assert.deepEqual(plain(reply.headers), {'retry-after': '5'});
  assert.equal(Buffer.from(reply.body).toString('utf8'), 'bodyé');
  assert.notEqual(reply.body.buffer, answer.buffer);
  answer.fill(0);
  assert.equal(Buffer.from(reply.body).toString('utf8'), 'bodyé');
  assert.throws(() => reply.json(), (e) => e instanceof p.R.SyntaxError);
});

test('broken frames reject with the engine\'s own error', async () => {
  const cases = [
    {name: 'empty', raw: [], kind: 'RangeError'},
    {name: 'status only', raw: [0, 200], kind: 'RangeError'},
    {name: 'length cut', raw: [0, 200, 0, 0, 0], kind: 'RangeError'},
    {name: 'header past the end', raw: [0, 200, 0, 0, 0, 10, 0x7b, 0x7d], kind: 'RangeError'},
    {name: 'bad header JSON', raw: [...frame(200, '{x}', 'body')], kind: 'SyntaxError'},
  ];
  for (const c of cases) {
    let p = page({answer: () => pageArrayBuffer(p, c.raw)});
    await assert.rejects(p.api.cloud.request(), (e) => {
      assert.ok(e instanceof p.R[c.kind], c.name);
      assert.ok(!('code' in e), c.name);
      return true;
    });
  }
});

test('control hook answers every request exactly once', async () => {
  const internal = (id) => ({jsonrpc: '2.0', id, error: {code: -32603, message: 'Internal error'}});
  const cases = [
    {name: 'no listener', listener: null, replies: [{id: 5, answer: null, missing: true}]},
    {
      name: 'replies twice',
      listener: (m, s, reply) => {
        reply({result: 1});
        reply({result: 2});
      },
      replies: [{id: 5, answer: {result: 1}}],
    },
    {
      name: 'undefined answer',
      listener: (m, s, reply) => reply(),
      replies: [{id: 5, answer: null}]
    },
    {
      name: 'throws before replying',
      listener: () => {
        throw new Error('boom');
      },
      replies: [{id: 5, answer: internal(9)}],
    },
    {
      name: 'throws after replying',
      listener: (m, s, reply) => {
        reply('first');
        throw new Error('boom');
      },
      replies: [{id: 5, answer: 'first'}],
    },
    {
      name: 'throws, message without id',
      message: {jsonrpc: '2.0', method: 'ping'},
      listener: () => {
        throw 1;
      },
      replies: [{id: 5, answer: internal(null)}],
    },
    {
      name: 'throws, no message',
      message: null,
      listener: () => {
        throw 1;
      },
      replies: [{id: 5, answer: internal(null)}],
    },
    {name: 'never replies', listener: () => {}, replies: []},
  ];
  for (const c of cases) {
    const p = page({flags: flagsScript(true, true)});
    const message = 'message' in c ? c.message : {jsonrpc: '2.0', id: 9, method: 'tools/list'};
    const session = {id: 'sess'};
    const seen = [];
    if (c.listener) {
      p.api.control.onRequest((m, s, reply) => {
        seen.push([m, s, typeof reply]);
        return c.listener(m, s, reply);
      });
    }
    p.global.__obxDesktopControl(5, message, session);
    await tick();
    if (c.listener) assert.deepEqual(seen, [[message, session, 'function']], c.name);
    assert.deepEqual(
        p.calls.map((call) => call.command),
        c.replies.map(() => 'obx_control_reply'),
        c.name,
    );
    p.calls.forEach((call, i) => {
      assert.deepEqual(Object.keys(call.payload), Object.keys(c.replies[i]), c.name);
      assert.deepEqual(plain(call.payload), c.replies[i], c.name);
    });
  }
});

test('a cleared or absent control listener answers as missing', () => {
  const cleared = page({flags: flagsScript(true, true)});
  cleared.api.control.onRequest(() => assert.fail('cleared listener called'));
  cleared.api.control.onRequest({handle() {}});
  const absent = page();
  assert.equal(absent.api.control, undefined);
  for (const p of [cleared, absent]) {
    p.global.__obxDesktopControl(1, {id: 1}, {id: 's'});
    assert.deepEqual(plain(p.calls[0].payload), {id: 1, answer: null, missing: true});
  }
});

test('failed replies and fullscreen calls are swallowed', async () => {
  const rejecting = page({
    flags: flagsScript(true, true),
    answer: () => {
      throw 'not_allowed: only the hub';
    },
  });
  const throwing = page({
    flags: flagsScript(true, true),
    invoke: () => {
      throw new Error('transport down');
    },
  });
  const unhandled = await unhandledDuring(async () => {
    for (const p of [rejecting, throwing]) {
      p.global.__obxDesktopControl(1, {id: 1}, {id: 's'});
      p.api.control.onRequest((m, s, reply) => reply(1));
      p.global.__obxDesktopControl(2, {id: 2}, {id: 's'});
      p.setFullscreen({});
    }
  });
  assert.deepEqual(unhandled, []);
  assert.deepEqual(
      rejecting.calls.map((c) => c.command),
      ['obx_control_reply', 'obx_control_reply', 'obx_set_fullscreen'],
  );
});

test('open-file lists queue until a listener is set', () => {
  const p = page();
  const got = [];
  for (const ignored of [[], 'a', null, undefined, {length: 1, 0: '/x'}])
    p.global.__obxDesktopOpen(ignored);
  const first = ['/a', '/b'];
  p.global.__obxDesktopOpen(first);
  p.global.__obxDesktopOpen(['/c']);
  first.push('/late');
  assert.equal(
      p.api.onOpenFiles((list) => got.push(list)),
      undefined,
  );
  assert.deepEqual(plain(got), [['/a', '/b'], ['/c']]);
  assert.notEqual(got[0], first, 'a copy is handed over');
  const direct = ['/d'];
  p.global.__obxDesktopOpen(direct);
  assert.deepEqual(plain(got[2]), ['/d']);
  assert.notEqual(got[2], direct);
  // Clearing the listener queues again.
  p.api.onOpenFiles('not a function');
  p.global.__obxDesktopOpen(['/e']);
  assert.equal(got.length, 3);
  p.api.onOpenFiles((list) => got.push(list));
  assert.deepEqual(plain(got[3]), ['/e']);
});

test('a throwing open-files listener loses only the list it was handed', () => {
  const p = page();
  for (const path of ['/1', '/2', '/3']) p.global.__obxDesktopOpen([path]);
  const boom = new Error('listener failed');
  assert.throws(
      () => p.api.onOpenFiles(() => {
        throw boom;
      }),
      (e) => e === boom,
  );
  const got = [];
  p.api.onOpenFiles((list) => got.push(...list));
  assert.deepEqual(got, ['/2', '/3']);
});

test('a listener that clears itself stops the hand-over', () => {
  const p = page();
  for (const path of ['/1', '/2']) p.global.__obxDesktopOpen([path]);
  const got = [];
  p.api.onOpenFiles((list) => {
    got.push(...list);
    p.api.onOpenFiles(null);
  });
  assert.deepEqual(got, ['/1']);
  p.api.onOpenFiles((list) => got.push(...list));
  assert.deepEqual(got, ['/1', '/2']);
});

test('window and account hooks reach only a set listener, without a queue', () => {
  const cases = [
    {
      hook: '__obxDesktopWindows',
      set: (api, l) => api.windows.onChange(l),
      event: {id: 'app-x-1', type: 'focus'}
    },
    {
      hook: '__obxDesktopAccount',
      set: (api, l) => api.account.onChange(l),
      event: {state: 'signed_out'}
    },
  ];
  for (const c of cases) {
    const p = page({flags: flagsScript(true, true)});
    const got = [];
    p.global[c.hook]({early: true});
    c.set(p.api, (e) => got.push(e));
    assert.deepEqual(got, [], c.hook);
    p.global[c.hook](c.event);
    assert.deepEqual(got, [c.event], c.hook);
    c.set(p.api, 0);
    p.global[c.hook](c.event);
    assert.equal(got.length, 1, c.hook);
  }
  // With the groups removed the hooks exist and do nothing.
  const p = page({flags: flagsScript(false, false)});
  p.global.__obxDesktopWindows({id: 'x', type: 'closed'});
  p.global.__obxDesktopAccount({state: 'off'});
  assert.equal(p.calls.length, 0);
});

test('fullscreen changes are forwarded to the window whatever the flags', () => {
  for (const flags of [undefined, flagsScript(false, false), flagsScript(true, true)]) {
    const p = page({flags});
    assert.equal(p.fullscreenListeners.length, 1);
    p.setFullscreen({tagName: 'VIDEO'});
    p.setFullscreen(null);
    assert.deepEqual(
        p.calls.map((c) => [c.command, plain(c.payload)]),
        [
          ['obx_set_fullscreen', {on: true}],
          ['obx_set_fullscreen', {on: false}],
        ],
    );
  }
});
