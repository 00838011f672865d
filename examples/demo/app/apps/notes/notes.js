// An app window of the demo suite: it shows its own label and the files the hub handed it.
const $ = (id) => document.getElementById(id);
const api = window.ombrixDesktop;

async function attempt(id, fn) {
  try {
    await fn();
  } catch (e) {
    $(id).textContent = `${e.code ?? 'error'}: ${e.message}`;
  }
}

if (api) {
  attempt('identity', async () => {
    const info = await api.info();
    $('identity').textContent = `Window ${info.windowId}${location.search ? `, ${location.search}` : ''}`;
  });
  attempt('files', async () => {
    const files = await api.launchFiles();
    if (!files.length) return;
    const text = new TextDecoder().decode((await api.readFile(files[0])).slice(0, 600));
    $('files').textContent = `${files.join('\n')}\n\n${text}`;
  });
  $('hub').onclick = () => attempt('files', () => api.windows.focusHub());
  $('close').onclick = () => attempt('files', () => api.windows.closeSelf());
}
