// Runs the account calls that the test sends as JSON commands, reports each outcome, and
// reports every status the shell pushes.
const api = window.ombrixDesktop;
const outcome = async (p) => {
  try {
    return { ok: await p };
  } catch (e) {
    return e instanceof Error ? { error: e.message, code: e.code } : { error: String(e) };
  }
};
const invoke = (name) => outcome(window.__ombrixInvoke(name, {}));

if (api && api.account) api.account.onChange((status) => report({ kind: 'change', status }));

window.runTest = async (text) => {
  const cmd = JSON.parse(text);
  const r = { kind: 'result', id: cmd.id };
  const account = api && api.account;
  switch (cmd.op) {
    case 'status': r.value = account ? await outcome(account.status()) : await invoke('obx_account_status'); break;
    case 'signIn': r.value = account ? await outcome(account.signIn()) : await invoke('obx_account_sign_in'); break;
    case 'cancel': r.value = await outcome(account.cancel()); break;
    case 'signOut': r.value = await outcome(account.signOut()); break;
    case 'openDevicePage': r.value = account ? await outcome(account.openDevicePage()) : await invoke('obx_account_open_device'); break;
    case 'members': r.value = { ok: api ? Object.keys(api) : null }; break;
    case 'foreignPopup': {
      const w = window.open('popup.html', '_blank', 'width=400,height=300');
      setTimeout(() => {
        try { w.location.href = cmd.url; } catch (e) { report({ kind: 'popup-failed', error: String(e), opened: !!w }); }
      }, 1500);
      r.value = { ok: true };
      break;
    }
    default: r.value = { error: 'unknown op ' + cmd.op };
  }
  report(r);
};
pollCommands('main');
report({ kind: 'ready' });
