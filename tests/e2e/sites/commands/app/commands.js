// Runs the test named in the page's hash, or the basic round of calls, and reports the outcome.
const outcome = async (p) => {
  try {
    return { ok: await p };
  } catch (e) {
    return { error: e && e.message !== undefined ? e.message : String(e), code: e && e.code };
  }
};

async function basic() {
  const raw = window.__ombrixInvoke;
  const r = { kind: 'basic' };
  r.info = await outcome(ombrixDesktop.info());
  r.infoKeys = r.info.ok ? Object.keys(r.info.ok) : null;
  r.unknown = await outcome(raw('obx_nope', {}));
  r.wrongCase = await outcome(raw('Obx_info', {}));
  r.fullscreenString = await outcome(raw('obx_set_fullscreen', { on: 'yes' }));
  r.fullscreenMissing = await outcome(raw('obx_set_fullscreen', {}));
  r.rawWhereArgs = await outcome(raw('obx_stat', new Uint8Array([1, 2, 3])));
  r.version = ombrixDesktop.version;
  r.members = Object.keys(ombrixDesktop);
  await report(r);
}

window.runTest = async (name) => {
  if (name === 'popups') {
    const a = window.open('popup.html', '_blank', 'width=500,height=400');
    const b = window.open('popup.html?2', '_blank', 'width=500,height=400');
    const c = window.open('https://example.invalid/popup', '_blank');
    await report({ kind: 'opened', a: !!a, b: !!b, c: c === null });
  } else if (name === 'foreign-popup') {
    const w = window.open('popup.html?foreign', '_blank', 'width=500,height=400');
    setTimeout(() => { w.location.href = window.FOREIGN_URL; }, 1500);
  } else if (name === 'title') {
    document.title = 'Changed title';
    setTimeout(() => { document.title = ''; report({ kind: 'title-emptied' }); }, 800);
  } else if (name === 'fullscreen') {
    await document.documentElement.requestFullscreen();
    await report({ kind: 'fullscreen-on', on: !!document.fullscreenElement });
  } else if (name === 'fullscreen-off') {
    await document.exitFullscreen();
    await report({ kind: 'fullscreen-off', on: !!document.fullscreenElement });
  } else if (name === 'foreign-link') {
    document.getElementById('foreign').click();
    setTimeout(() => report({ kind: 'after-link', href: location.href }), 1500);
  }
};

basic();
pollCommands("main");
