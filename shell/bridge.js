// The desktop API of shell-built pages: window.ombrixDesktop and the hooks the shell calls.
// Runs as an init script in the main frame, after the flags script and before the page's own.
(function() {
'use strict';

// Frames and repeated init scripts must not get a second copy of the API or the hooks.
if (window.top !== window || 'ombrixDesktop' in window) return;

// The web-process extension defines the invoke function before any init script runs. Take it
// now so a page that later replaces the window property cannot redirect our calls.
var invoke = window.__ombrixInvoke;
if (typeof invoke !== 'function') return;

var openListener = null;
var waitingOpens = [];
var windowsListener = null;
var accountListener = null;
var controlListener = null;

function functionOrNull(value) { return typeof value === 'function' ? value : null; }

// Shell errors look like "code: message" when the page must branch on them.
function commandError(reason) {
  var message;
  if (typeof reason === 'string') {
    message = reason;
  } else if (reason != null && reason.message != null && String(reason.message) !== '') {
    message = String(reason.message);
  } else {
    message = String(reason);
  }
  var prefix = /^([a-z_]+): /.exec(message);
  var error = new Error(message);
  error.code = prefix ? prefix[1] : 'error';
  return error;
}

function call(command, payload, options) {
  return new Promise(function(resolve) { resolve(invoke(command, payload, options)); })
      .then(undefined, function(reason) { throw commandError(reason); });
}

// For calls whose answer nobody waits for; their failures have nowhere to go.
function callQuietly(command, payload) {
  try {
    Promise.resolve(invoke(command, payload)).then(undefined, function() {});
  } catch (ignored) {
    // A platform that throws instead of rejecting is ignored the same way.
  }
}

// Members always answer with a promise, also when their own argument handling throws.
function promised(work) {
  return function() {
    var args = arguments;
    return new Promise(function(resolve) { resolve(work.apply(undefined, args)); });
  };
}

function optionsOf(options) { return options === undefined ? {} : options; }

function isBytes(value) { return ArrayBuffer.isView(value) || value instanceof ArrayBuffer; }

// Views keep their own window of the memory; nothing is copied.
function bytesOf(value) {
  if (value instanceof Uint8Array) return value;
  if (ArrayBuffer.isView(value)) {
    return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  }
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  throw new TypeError('writeFile needs bytes (Uint8Array)');
}

function asUint8Array(answer) {
  return answer instanceof Uint8Array ? answer : new Uint8Array(answer);
}

function utf8(text) { return new TextEncoder().encode(text); }

function fromUtf8(bytes) { return new TextDecoder().decode(bytes); }

function cloudBodyAndType(body, contentType) {
  if (body === undefined || body === null) {
    return {bytes: new Uint8Array(0), type: contentType || 'application/octet-stream'};
  }
  if (typeof body === 'string') {
    return {bytes: utf8(body), type: contentType || 'text/plain; charset=utf-8'};
  }
  if (isBytes(body)) {
    return {bytes: bytesOf(body), type: contentType || 'application/octet-stream'};
  }
  // Structured values always travel as JSON, whatever type the caller named.
  return {bytes: utf8(JSON.stringify(body)), type: 'application/json'};
}

// Reply frame: u16 status, u32 header length n, n bytes of header JSON, then the body.
// Big-endian throughout; a frame too short for its fields fails in the engine's own reads.
function decodeCloudReply(answer) {
  var bytes = asUint8Array(answer);
  var view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  var status = view.getUint16(0);
  var n = view.getUint32(2);
  // subarray would quietly clamp a header length that runs past the frame.
  if (n > 0) view.getUint8(6 + n - 1);
  var headers = JSON.parse(fromUtf8(bytes.subarray(6, 6 + n)));
  var body = bytes.slice(6 + n);
  return {
    status: status,
    headers: headers,
    body: body,
    json: function() { return JSON.parse(fromUtf8(body)); },
  };
}

function defineHook(name, hook) {
  Object.defineProperty(window, name, {
    value: hook,
    writable: false,
    enumerable: false,
    configurable: false,
  });
}

defineHook('__obxDesktopWindows', function(event) {
  if (windowsListener) windowsListener(event);
});

// Each forwarded request is answered exactly once; the shell waits on that answer.
defineHook('__obxDesktopControl', function(id, message, session) {
  var done = false;
  function reply(answer) {
    if (done) return;
    done = true;
    callQuietly('obx_control_reply', {id: id, answer: answer === undefined ? null : answer});
  }
  if (!controlListener) {
    done = true;
    callQuietly('obx_control_reply', {id: id, answer: null, missing: true});
    return;
  }
  try {
    controlListener(message, session, reply);
  } catch (thrown) {
    reply({
      jsonrpc: '2.0',
      id: message != null && message.id !== undefined ? message.id : null,
      error: {code: -32603, message: 'Internal error'},
    });
  }
});

defineHook('__obxDesktopAccount', function(status) {
  if (accountListener) accountListener(status);
});

// Paths that arrive before the page listens are kept until it does.
defineHook('__obxDesktopOpen', function(paths) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  var list = paths.slice();
  if (openListener) {
    openListener(list);
  } else {
    waitingOpens.push(list);
  }
});

var api = {
  version: 1,
  openDialog: promised(function(options) {
    var o = optionsOf(options);
    return call('obx_open_dialog', {
      opts: {multiple: !!o.multiple, filters: o.filters || [], title: o.title || null},
    });
  }),
  saveDialog: promised(function(options) {
    var o = optionsOf(options);
    return call('obx_save_dialog', {
      opts: {
        defaultPath: o.defaultPath || null,
        filters: o.filters || [],
        title: o.title || null,
      },
    });
  }),
  openFolderDialog: promised(function(options) {
    var o = optionsOf(options);
    return call('obx_open_folder_dialog', {opts: {title: o.title || null}});
  }),
  readFile: promised(function(path) {
    var answer = call('obx_read_file', {path: String(path)});
    return answer.then(asUint8Array);
  }),
  writeFile: promised(function(path, data) {
    var bytes = bytesOf(data);
    // Header values must stay ASCII, so the path travels percent-encoded.
    var headers = {'x-obx-path': encodeURIComponent(String(path))};
    return call('obx_write_file', bytes, {headers: headers}).then(function() {});
  }),
  stat: promised(function(path) { return call('obx_stat', {path: String(path)}); }),
  listDir: promised(function(path) { return call('obx_list_dir', {path: String(path)}); }),
  launchFiles: promised(function() { return call('obx_launch_files'); }),
  onOpenFiles: function(listener) {
    openListener = functionOrNull(listener);
    // Shift before the call: a throwing listener loses only the list it was handed.
    while (openListener && waitingOpens.length > 0) {
      openListener(waitingOpens.shift());
    }
  },
  info: promised(function() { return call('obx_info'); }),
  account: Object.freeze({
    status: promised(function() { return call('obx_account_status'); }),
    signIn: promised(function() { return call('obx_account_sign_in'); }),
    cancel: promised(function() { return call('obx_account_cancel'); }),
    signOut: promised(function() { return call('obx_account_sign_out'); }),
    openDevicePage: promised(function() { return call('obx_account_open_device'); }),
    open: promised(function() { return call('obx_account_window'); }),
    closeWindow: promised(function() { return call('obx_close_window'); }),
    onChange: function(listener) { accountListener = functionOrNull(listener); },
  }),
  cloud: Object.freeze({
    request: promised(function(options) {
      var o = optionsOf(options);
      var method = o.method == null ? '' : String(o.method);
      var path = o.path == null ? '' : String(o.path);
      var sent = cloudBodyAndType(o.body, o.contentType ? String(o.contentType) : '');
      // The shell checks the path against its own rule, so it goes as written.
      var headers = {
        'x-obx-method': (method || 'GET').toUpperCase(),
        'x-obx-path': path,
        'x-obx-content-type': sent.type,
      };
      return call('obx_cloud_request', sent.bytes, {headers: headers}).then(decodeCloudReply);
    }),
  }),
  windows: Object.freeze({
    open: promised(function(options) {
      var o = optionsOf(options);
      return call('obx_windows_open', {
        args: {
          app: String(o.app || ''),
          paths: (o.paths || []).map(function(p) { return String(p); }),
          search: String(o.search || ''),
        },
      });
    }),
    list: promised(function() { return call('obx_windows_list'); }),
    focus: promised(function(id) { return call('obx_windows_focus', {id: String(id)}); }),
    focusHub: promised(function() { return call('obx_windows_focus_hub'); }),
    closeSelf: promised(function() { return call('obx_close_window'); }),
    onChange: function(listener) { windowsListener = functionOrNull(listener); },
  }),
  control: Object.freeze({
    start: promised(function() { return call('obx_control_start'); }),
    stop: promised(function() { return call('obx_control_stop'); }),
    server: promised(function() { return call('obx_control_server'); }),
    newToken: promised(function() { return call('obx_control_new_token'); }),
    dropSession:
        promised(function(id) { return call('obx_control_drop_session', {id: String(id)}); }),
    onRequest: function(listener) { controlListener = functionOrNull(listener); },
  }),
  updates: Object.freeze({
    status: promised(function() { return call('obx_updates_status'); }),
    check: promised(function() { return call('obx_updates_check'); }),
    setAuto: promised(function(on) { return call('obx_updates_set_auto', {on: !!on}); }),
  }),
};

// The flags script says which optional groups this build and mode offer.
var flags = window.__obxShellFlags || {};
if (flags.account === false) {
  delete api.account;
  delete api.cloud;
}
if (flags.suite !== true) {
  delete api.windows;
  delete api.control;
}

Object.defineProperty(window, 'ombrixDesktop', {
  value: Object.freeze(api),
  writable: false,
  enumerable: true,
  configurable: false,
});

// Element fullscreen inside the page takes the whole window with it, and gives it back.
function forwardFullscreen() {
  callQuietly('obx_set_fullscreen', {on: !!window.document.fullscreenElement});
}
window.document.addEventListener('fullscreenchange', forwardFullscreen);
})();
