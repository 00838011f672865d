// The demo shows each part of the desktop API on screen.
const $ = (id) => document.getElementById(id);
const api = window.ombrixDesktop;

function show(id, value) {
  $(id).textContent = typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

async function attempt(id, fn) {
  try {
    await fn();
  } catch (e) {
    show(id, `${e.code ?? 'error'}: ${e.message}`);
  }
}

if (!api) {
  show('identity', 'Not running inside the desktop shell.');
} else {
  attempt('identity', async () => {
    const info = await api.info();
    show('identity', `${info.name || info.app} ${info.version} on ${info.platform}, ` +
      `shell ${info.shell}, window ${info.windowId}`);
  });

  $('open').onclick = () => attempt('files', async () => {
    const picked = await api.openDialog({ title: 'Open a file', filters: [] });
    if (!picked) return show('files', 'Nothing picked.');
    const bytes = await api.readFile(picked[0]);
    const stat = await api.stat(picked[0]);
    show('files', `${picked[0]}\n${stat.size} bytes\n\n` +
      new TextDecoder().decode(bytes.slice(0, 600)));
  });

  $('save').onclick = () => attempt('files', async () => {
    const path = await api.saveDialog({ defaultPath: 'note.txt',
      filters: [{ name: 'Text', extensions: ['txt'] }] });
    if (!path) return show('files', 'Not saved.');
    await api.writeFile(path, new TextEncoder().encode(`Written by the demo at ${new Date()}\n`));
    show('files', `Saved ${path}`);
  });

  $('folder').onclick = () => attempt('files', async () => {
    const folder = await api.openFolderDialog({});
    if (!folder) return show('files', 'No folder picked.');
    const entries = await api.listDir(folder);
    show('files', entries.map((e) => (e.dir ? '📁 ' : '📄 ') + e.name).join('\n') || '(empty)');
  });

  $('fullscreen').onclick = () => {
    if (document.fullscreenElement) document.exitFullscreen();
    else document.documentElement.requestFullscreen();
  };
  $('popup').onclick = () => window.open('index.html', '_blank', 'width=640,height=480');

  attempt('updates', async () => show('updates', await api.updates.status()));
  $('update-check').onclick = () => attempt('updates', async () => {
    show('updates', 'Checking…');
    const answers = {
      off: 'This build has no update feed.',
      busy: 'A check is already running.',
      current: 'This is the newest version.',
      declined: 'The update was not installed.',
    };
    const answer = await api.updates.check();
    show('updates', answers[answer] ?? answer);
  });

  if (api.windows) {
    $('suite').hidden = false;
    const list = () => attempt('windows', async () => {
      const windows = await api.windows.list();
      show('windows', windows.map((w) =>
        `${w.focused ? '▶' : ' '} ${w.id}  ${w.title || '(untitled)'}`).join('\n'));
    });
    $('open-notes').onclick = () => attempt('windows', async () => {
      await api.windows.open({ app: 'notes', search: `?opened=${Date.now()}` });
    });
    $('open-notes-file').onclick = () => attempt('windows', async () => {
      const picked = await api.openDialog({ title: 'Open in the notes app' });
      if (picked) await api.windows.open({ app: 'notes', paths: picked });
    });
    api.windows.onChange(list);
    list();
  }

  if (api.account) {
    $('account').hidden = false;
    const render = (s) => {
      const who = s.user && (s.user.name || s.user.email);
      const text = {
        unknown: 'Not known yet.',
        signed_out: 'Not signed in.',
        waiting: `Approve the code ${s.code ?? ''} in your browser.`,
        signed_in: who ? `Signed in as ${who}.` : 'Signed in.',
      }[s.state] ?? s.state;
      show('account-status', s.message ? `${text} ${s.message}` : text);
      $('sign-in').hidden = s.state === 'signed_in';
      $('sign-out').hidden = s.state !== 'signed_in';
    };
    $('sign-in').onclick = () => attempt('account-status', async () => render(await api.account.signIn()));
    $('sign-out').onclick = () => attempt('account-status', async () => render(await api.account.signOut()));
    api.account.onChange(render);
    attempt('account-status', async () => render(await api.account.status()));
  }

  if (api.control) {
    $('control').hidden = false;
    let requests = 0;
    const status = () => attempt('control-status', async () => {
      const s = await api.control.server();
      show('control-status', s.running
        ? `Running at ${s.url}\nToken: ${s.token}\nMessages answered: ${requests}`
        : 'Stopped.');
    });
    // The hub's answers: a ping, and an error for everything else.
    api.control.onRequest((message, session, reply) => {
      requests += 1;
      if (message.method === 'ping') reply({ jsonrpc: '2.0', id: message.id, result: {} });
      else if ('id' in message && 'method' in message) {
        reply({ jsonrpc: '2.0', id: message.id, error: { code: -32601, message: 'Method not found' } });
      } else reply(null);
      status();
    });
    $('control-start').onclick = () => attempt('control-status', async () => {
      await api.control.start();
      await status();
    });
    $('control-stop').onclick = () => attempt('control-status', async () => {
      await api.control.stop();
      await status();
    });
    $('control-token').onclick = () => attempt('control-status', async () => {
      await api.control.newToken();
      await status();
    });
    status();
  }

  attempt('launch', async () => {
    const files = await api.launchFiles();
    if (files.length) show('launch', files.join('\n'));
    api.onOpenFiles((paths) => show('launch', paths.join('\n')));
  });
}
