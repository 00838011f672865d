// Shared by the transport probe's pages: reports go back through the invoke function itself.
'use strict';
const inv = window.__ombrixInvoke;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function report(name, ok, detail) {
  return inv('report', {name, ok: !!ok, detail: String(detail === undefined ? '' : detail)});
}

function assert(cond, what) {
  if (!cond) throw new Error(what);
}

// Runs one case; it passes unless it throws.
async function check(name, fn) {
  try {
    await fn();
    await report(name, true);
  } catch (e) {
    await report(name, false, e && e.message ? e.message : JSON.stringify(e));
  }
}

async function outcome(promise) {
  try {
    return {value: await promise};
  } catch (e) {
    return {error: e};
  }
}

const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

// Byte i of the pattern the probe's `give` command answers.
const patternByte = (i) => (i * 7 + 3) & 255;

function fnv1a(bytes) {
  let h = 0x811c9dc5;
  for (let i = 0; i < bytes.length; i++) h = Math.imul(h ^ bytes[i], 0x01000193) >>> 0;
  return h;
}

function filled(n, seed) {
  const a = new Uint8Array(n);
  for (let i = 0; i < n; i++) a[i] = (i * 13 + seed) & 255;
  return a;
}

const done = (step) => inv('done', {step});
