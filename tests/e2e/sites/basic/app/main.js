// Reports what the page saw of the site scheme: its own address, the flags global, and the
// status, headers and bodies of a few loads.
async function load(path, init) {
  const r = await fetch(path, init);
  const headers = [];
  r.headers.forEach((value, name) => headers.push([name, value]));
  return { status: r.status, headers, body: await r.text() };
}

(async () => {
  const result = {
    kind: 'basic',
    href: location.href,
    flags: window.__obxShellFlags ?? null,
    hasApi: typeof window.ombrixDesktop,
    css: getComputedStyle(document.body).fontFamily,
    loads: {},
  };
  try {
    result.loads.json = await load('sub/data.json');
    result.loads.missing = await load('nope.txt');
    result.loads.account = await load('/.shell/account.html?v=2');
    result.loads.head = await load('sub/data.json', { method: 'HEAD' });
  } catch (e) {
    result.error = String(e);
  }
  await report(result);
})();
