// The sign-in page's script: its view rules as plain functions, and its renders against a small
// document made from the page's own markup (views, their ids and buttons) with a fake account API.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {test} from 'node:test';
import vm from 'node:vm';

const html = fs.readFileSync(new URL('../../shell/account.html', import.meta.url), 'utf8');
const script = /<script>([\s\S]*?)<\/script>/.exec(html)[1];

// The page's sections with their ids and buttons, as plain objects.
function parseViews() {
  const views = [];
  for (const m of html.matchAll(/<section data-view="([a-z_]+)"[^>]*>([\s\S]*?)<\/section>/g)) {
    const ids = [...m[2].matchAll(/id="([a-z]+)"/g)].map((x) => x[1]);
    const buttons = [...m[2].matchAll(/<button( class="primary")? data-action="([a-z-]+)">([^<]*)</g)]
        .map((x) => ({primary: Boolean(x[1]), action: x[2], text: x[3]}));
    views.push({name: m[1], ids, buttons});
  }
  return views;
}

class FakeElement {
  constructor(attrs = {}) {
    this.attrs = attrs;
    this.hidden = true;
    this.textContent = '';
    this.children = [];
    this.parent = null;
  }
  getAttribute(name) { return this.attrs[name] ?? null; }
  querySelector(sel) {
    assert.equal(sel, 'button.primary');
    return this.children.find((c) => c.attrs.class === 'primary') ?? null;
  }
  closest(sel) {
    assert.equal(sel, 'button[data-action]');
    return this.attrs['data-action'] ? this : null;
  }
  focus() { this.doc.focused = this; }
}

// Loads the page script with `api` as ombrixDesktop.account (none when undefined).
function loadPage(api) {
  const doc = {focused: null, listeners: {}, body: {textContent: '<the page>'}, byId: {}, views: []};
  for (const v of parseViews()) {
    const section = new FakeElement({'data-view': v.name});
    doc.views.push(section);
    for (const id of v.ids) doc.byId[id] = new FakeElement({id});
    for (const b of v.buttons) {
      const el = new FakeElement({'data-action': b.action, class: b.primary ? 'primary' : ''});
      el.text = b.text;
      el.doc = doc;
      section.children.push(el);
    }
  }
  doc.querySelectorAll = (sel) => {
    assert.equal(sel, '[data-view]');
    return doc.views;
  };
  doc.getElementById = (id) => doc.byId[id] ?? null;
  doc.addEventListener = (type, fn) => { doc.listeners[type] = fn; };
  const timers = [];
  const ctx = vm.createContext({
    document: doc,
    Date,
    setInterval: (fn, ms) => { timers.push({fn, ms, live: true}); return timers.length; },
    clearInterval: (id) => { if (id) timers[id - 1].live = false; },
  });
  ctx.window = ctx;
  if (api) ctx.ombrixDesktop = {account: api};
  vm.runInContext(script, ctx);
  const visible = () => doc.views.filter((v) => !v.hidden).map((v) => v.attrs['data-view']);
  const button = (action) => doc.views.flatMap((v) => v.children).find((b) => b.attrs['data-action'] === action);
  return {ctx, doc, timers, visible, button, text: (id) => doc.byId[id].textContent};
}

// An account API whose calls are recorded and answered by `answers` (name -> status or Error).
function fakeApi(answers = {}) {
  const calls = [];
  const api = {calls, listener: null};
  for (const name of ['status', 'signIn', 'cancel', 'signOut', 'openDevicePage', 'closeWindow']) {
    api[name] = () => {
      calls.push(name);
      const a = answers[name] ?? (name === 'status' ? {state: 'signed_out', message: null} : null);
      return a instanceof Error ? Promise.reject(a) : Promise.resolve(a);
    };
  }
  api.onChange = (fn) => { api.listener = fn; };
  return api;
}

const settle = () => new Promise((r) => setImmediate(r));

test('countdown rounds minutes up and says "minutes" only above sixty seconds', () => {
  const {ctx} = loadPage();
  const now = 1_700_000_000_500;  // half a second past a whole second: the seconds round down
  const base = Math.floor(now / 1000);
  const cases = [
    [125, 'The code works for 3 more minutes.'],
    [61, 'The code works for 2 more minutes.'],
    [60, 'The code works for 1 more minute.'],
    [30, 'The code works for 1 more minute.'],
    [1, 'The code works for 1 more minute.'],
    [0, 'The code has run out.'],
    [-300, 'The code has run out.'],
  ];
  for (const [left, want] of cases) assert.equal(ctx.countdownText(base + left, now), want, `${left}s`);
});

test('who line: name and e-mail, either alone, or the plain sentence', () => {
  const {ctx} = loadPage();
  const cases = [
    [{name: 'Ada Lovelace', email: 'ada@example.org'}, 'Ada Lovelace (ada@example.org)'],
    [{name: '', email: 'ada@example.org'}, 'ada@example.org'],
    [{name: null, email: 'ada@example.org'}, 'ada@example.org'],
    [{name: 'Ada', email: null}, 'Ada'],
    [{name: null, email: null}, 'Signed in.'],
    [{name: 7, email: ''}, 'Signed in.'],
    [null, 'Signed in.'],
    [undefined, 'Signed in.'],
  ];
  for (const [user, want] of cases) assert.equal(ctx.whoLine(user), want, JSON.stringify(user));
});

test('a leading lower-case code is taken off error messages, nothing else', () => {
  const {ctx} = loadPage();
  const cases = [
    ['network: Could not resolve host', 'Could not resolve host'],
    ['signed_out: sign in to app.ombrix.example first', 'sign in to app.ombrix.example first'],
    ['Network: kept', 'Network: kept'],
    ['network:no blank', 'network:no blank'],
    [' network: leading blank', ' network: leading blank'],
    ['no code is waiting', 'no code is waiting'],
    ['a: b: c', 'b: c'],
  ];
  for (const [message, want] of cases) assert.equal(ctx.withoutCode(message), want);
});

test('without the page API the body says so and nothing else runs', () => {
  const page = loadPage();
  assert.equal(page.doc.body.textContent, 'This window works only inside the Ombrix desktop app.');
  assert.deepEqual(page.visible(), []);
  assert.deepEqual(page.doc.listeners, {});
});

test('the views carry their buttons in order with the right primary one', () => {
  const views = Object.fromEntries(parseViews().map((v) => [v.name, v.buttons]));
  assert.deepEqual(Object.keys(views), ['signed_out', 'waiting', 'signed_in']);
  assert.deepEqual(views.signed_out.map((b) => [b.text, b.action, b.primary]),
                   [['Get a code', 'sign-in', true], ['Not now', 'close', false]]);
  assert.deepEqual(views.waiting.map((b) => [b.text, b.action, b.primary]),
                   [['Open app.ombrix.example/device', 'open', true], ['Cancel', 'cancel', false]]);
  assert.deepEqual(views.signed_in.map((b) => [b.text, b.action, b.primary]),
                   [['Sign out', 'sign-out', false], ['Done', 'close', true]]);
});

test('render shows one view per state, none for unknown and off, and focuses its primary', async () => {
  const api = fakeApi();
  const page = loadPage(api);
  await settle();
  assert.deepEqual(api.calls, ['status']);
  assert.deepEqual(page.visible(), ['signed_out']);
  assert.equal(page.doc.focused.text, 'Get a code');
  assert.equal(page.doc.byId.note.hidden, true);

  api.listener({state: 'signed_in', user: {name: 'Ada', email: 'a@x.org'}});
  assert.deepEqual(page.visible(), ['signed_in']);
  assert.equal(page.text('who'), 'Ada (a@x.org)');
  assert.equal(page.doc.focused.text, 'Done');

  for (const state of ['unknown', 'off']) {
    page.doc.focused = null;
    api.listener({state});
    assert.deepEqual(page.visible(), [], state);
    assert.equal(page.doc.focused, null);
  }
});

test('website texts go in as text, and the note shows only with a message', () => {
  const api = fakeApi();
  const page = loadPage(api);
  const message = '<img src=x onerror=alert(1)> This computer was signed out.';
  api.listener({state: 'signed_out', message});
  assert.equal(page.text('note'), message);
  assert.equal(page.doc.byId.note.hidden, false);
  api.listener({state: 'waiting', code: '<b>WDJB-MJHT</b>', expiresAt: null});
  assert.equal(page.text('code'), '<b>WDJB-MJHT</b>');
  api.listener({state: 'signed_out', message: null});
  assert.equal(page.doc.byId.note.hidden, true);
  api.listener({state: 'waiting', code: null});
  assert.equal(page.text('code'), '');
});

test('the countdown runs every 15 s while waiting and keeps its text without expiresAt', () => {
  const api = fakeApi();
  const page = loadPage(api);
  const soon = Math.floor(Date.now() / 1000) + 125;
  api.listener({state: 'waiting', code: 'A', expiresAt: soon});
  assert.equal(page.text('countdown'), 'The code works for 3 more minutes.');
  assert.deepEqual(page.timers.map((t) => [t.ms, t.live]), [[15000, true]]);

  // A later render stops the earlier timer; without expiresAt none starts and the text stays.
  api.listener({state: 'waiting', code: 'B'});
  assert.deepEqual(page.timers.map((t) => t.live), [false]);
  assert.equal(page.text('countdown'), 'The code works for 3 more minutes.');

  api.listener({state: 'waiting', code: 'C', expiresAt: Math.floor(Date.now() / 1000) - 1});
  assert.equal(page.text('countdown'), 'The code has run out.');
  api.listener({state: 'signed_in', user: null});
  assert.deepEqual(page.timers.map((t) => t.live), [false, false]);
});

test('buttons call the account API; a failure shows its message without the code', async () => {
  const api = fakeApi({
    signIn: new Error('network: Could not connect to server'),
    cancel: {state: 'signed_in', user: {name: null, email: 'e@x.org'}},
  });
  const page = loadPage(api);
  await settle();
  const click = (action) => page.doc.listeners.click({target: page.button(action)});

  click('sign-in');
  await settle();
  assert.deepEqual(page.visible(), ['signed_out']);
  assert.equal(page.text('note'), 'Could not connect to server');
  assert.equal(page.doc.byId.note.hidden, false);

  click('cancel');
  await settle();
  assert.deepEqual(page.visible(), ['signed_in']);
  assert.equal(page.text('who'), 'e@x.org');

  // Opening the device page renders nothing; closing is not awaited.
  click('open');
  await settle();
  assert.deepEqual(page.visible(), ['signed_in']);
  page.doc.listeners.click({target: {closest: () => null}});
  page.doc.listeners.keydown({key: 'Enter'});
  page.doc.listeners.keydown({key: 'Escape'});
  click('close');
  await settle();
  assert.deepEqual(api.calls, ['status', 'signIn', 'cancel', 'openDevicePage', 'closeWindow', 'closeWindow']);
});
