// Runs file operations that the test sends as JSON commands and reports each outcome.
const api = window.ombrixDesktop;
const outcome = async (p) => {
  try {
    return { ok: await p };
  } catch (e) {
    return { error: e.message, code: e.code };
  }
};

// A deterministic byte pattern of `n` bytes.
function pattern(n, seed) {
  const out = new Uint8Array(n);
  let x = seed >>> 0;
  for (let i = 0; i < n; i += 1) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

function digest(bytes) {
  let h = 2166136261 >>> 0;
  for (let i = 0; i < bytes.length; i += 4096) h = Math.imul(h ^ bytes[i], 16777619) >>> 0;
  return `${bytes.length}:${h}:${bytes[bytes.length - 1]}`;
}

const opened = [];
window.runTest = async (text) => {
  const cmd = JSON.parse(text);
  const r = { kind: 'result', id: cmd.id };
  switch (cmd.op) {
    case 'launch':
      r.value = await outcome(api.launchFiles());
      break;
    case 'listen':
      api.onOpenFiles((paths) => report({ kind: 'open-files', paths }));
      r.value = { ok: true };
      break;
    case 'read': {
      const v = await outcome(api.readFile(cmd.path));
      r.value = v.ok ? { ok: new TextDecoder().decode(v.ok), isU8: v.ok instanceof Uint8Array } : v;
      break;
    }
    case 'write':
      r.value = await outcome(api.writeFile(cmd.path, new TextEncoder().encode(cmd.text)));
      break;
    case 'write-big': {
      const bytes = pattern(cmd.size, 7);
      const w = await outcome(api.writeFile(cmd.path, bytes));
      if (w.error) { r.value = w; break; }
      const back = await outcome(api.readFile(cmd.path));
      r.value = back.ok ? { ok: { sent: digest(bytes), got: digest(back.ok), equal: back.ok.length === bytes.length && back.ok.every((b, i) => b === bytes[i]) } } : back;
      break;
    }
    case 'stat':
      r.value = await outcome(api.stat(cmd.path));
      break;
    case 'list':
      r.value = await outcome(api.listDir(cmd.path));
      break;
    case 'open-dialog':
      r.value = await outcome(api.openDialog(cmd.opts ?? {}));
      break;
    case 'save-dialog':
      r.value = await outcome(api.saveDialog(cmd.opts ?? {}));
      break;
    case 'folder-dialog':
      r.value = await outcome(api.openFolderDialog(cmd.opts ?? {}));
      break;
    case 'download': {
      const a = document.createElement('a');
      a.href = URL.createObjectURL(new Blob(['downloaded bytes\n'], { type: 'text/plain' }));
      a.download = 'download.txt';
      document.body.append(a);
      a.click();
      r.value = { ok: true };
      break;
    }
    case 'download-site': {
      // One of the site's own files, through a link with the download attribute.
      const a = document.createElement('a');
      a.href = cmd.href;
      a.download = '';
      document.body.append(a);
      a.click();
      r.value = { ok: true };
      break;
    }
    default:
      r.value = { error: `unknown op ${cmd.op}` };
  }
  await report(r);
};

report({ kind: 'ready' });
pollCommands('main');
