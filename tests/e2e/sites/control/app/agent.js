// Lets a test drive this page from outside: it reports that it is ready, reports every windows
// event it hears, then fetches the test's expressions for this window one by one from the report
// server, evaluates each and reports its result.
(async () => {
  const run = window.RUN;
  const base = window.REPORT_URL.replace(/\/report$/, '');
  const api = window.ombrixDesktop;
  let label = 'unknown';
  try {
    label = (await api.info()).windowId;
  } catch (e) {
    await report({ run, from: label, broken: String(e) });
    return;
  }
  if (api.windows) {
    api.windows.onChange((event) => report({ run, from: label, event, keys: Object.keys(event) }));
  }
  await report({ run, from: label, ready: true, href: location.href, hasWindows: 'windows' in api });

  for (let k = 1; ; ) {
    let expr;
    try {
      const r = await fetch(`${base}/cmd/${run}/${label}/${k}`);
      if (r.status === 200) expr = await r.text();
    } catch {}
    if (expr === undefined) {
      await new Promise((r) => setTimeout(r, 100));
      continue;
    }
    const result = { run, from: label, k };
    try {
      result.value = await new Function(`return (async () => (${expr}))();`)();
      result.ok = true;
    } catch (e) {
      result.ok = false;
      result.message = typeof e === 'string' ? e : String(e && e.message);
      result.code = e && e.code;
      result.raw = typeof e === 'string';
    }
    await report(result);
    k += 1;
  }
})();
