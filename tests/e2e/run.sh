#!/usr/bin/env bash
# Runs end-to-end test files, or one command, inside a private D-Bus session, on an X server of
# its own with a window manager, with HOME and the XDG folders in a temporary folder, and ends
# everything it started. The tests and the benchmarks all run through it.
#
#   run.sh [options] FILE.test.mjs...      node --test on the files
#   run.sh [options] --command CMD ARG...  the command instead (a probe, a benchmark)
#
# --no-wm leaves the window manager out, for programs that must see bare X windows. A file opts
# in to namespaces of its own with lines among its first five (or the run is given the option):
# "// e2e: netns" (--netns) runs it inside netns.sh, with the fake outside peers;
# "// e2e: private-root" (--private-root) inside private_root.sh, where dpkg may install.
set -euo pipefail
netns=
private_root=
wm=1
command=
rest=("$@")
while [ "${#rest[@]}" -gt 0 ]; do
  case "${rest[0]}" in
    --netns) netns=1 ;;
    --private-root) private_root=1 ;;
    --no-wm) wm= ;;
    --command) command=1; rest=("${rest[@]:1}"); break ;;
    *) break ;;
  esac
  rest=("${rest[@]:1}")
done
if [ -z "$command" ]; then
  for f in "${rest[@]}"; do
    [ -f "$f" ] || continue
    head -n 5 "$f" | grep -q '^// e2e: netns' && netns=1
    head -n 5 "$f" | grep -q '^// e2e: private-root' && private_root=1
  done
fi
if [ -n "$private_root" ] && [ -z "${OBX_PRIVATE_ROOT:-}" ]; then
  exec bash "$(dirname "$0")/private_root.sh" bash "$0" ${netns:+--netns} "$@"
fi
if [ -n "$netns" ] && [ -z "${OBX_E2E_NETNS:-}" ]; then
  exec bash "$(dirname "$0")/netns.sh" bash "$0" "$@"
fi
if [ -z "${OBX_E2E_INNER:-}" ]; then
  export OBX_E2E_INNER=1
  # The bus outside the X server: helpers that D-Bus starts get no display and fail fast.
  exec dbus-run-session -- bash "$0" "$@"
fi

tmp=$(mktemp -d)
cleanup() {
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

# Xvfb picks a free display itself and tells us which one.
Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$tmp/display" 2>"$tmp/xvfb.log" &
x_pid=$!
for _ in $(seq 100); do
  [ -s "$tmp/display" ] && break
  sleep 0.05
done
[ -s "$tmp/display" ] || { cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$tmp/display")"

touch "$tmp/wm.log"
if [ -n "$wm" ]; then
  mkdir -p "$tmp/wm-home"
  # The window manager is started again should it end: the tests are about the shell, and a new
  # one takes over the windows that are there. The log says when that happened.
  (
    while kill -0 "$x_pid" 2>/dev/null; do
      HOME="$tmp/wm-home" openbox --sm-disable >>"$tmp/wm.log" 2>&1 || true
      kill -0 "$x_pid" 2>/dev/null && echo "window manager ended at $(date +%T); starting it again" >>"$tmp/wm.log"
      sleep 0.2
    done
  ) &
  wm_pid=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
    sleep 0.05
  done
fi

# Temporary files of the run stay in its own folder and go with it: the file chooser's location
# entry lags behind a crowded /tmp, and nothing of one run is left for the next.
mkdir -p "$tmp/tmp"
export TMPDIR="$tmp/tmp"

# Nothing of the run writes into the real home.
mkdir -p "$tmp/home" "$tmp/home/.config" "$tmp/home/.local/share" "$tmp/home/.cache" "$tmp/runtime"
chmod 0700 "$tmp/runtime"
export HOME="$tmp/home" XDG_CONFIG_HOME="$tmp/home/.config" XDG_DATA_HOME="$tmp/home/.local/share" \
  XDG_CACHE_HOME="$tmp/home/.cache" XDG_RUNTIME_DIR="$tmp/runtime"

export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
export LIBGL_ALWAYS_SOFTWARE=1
status=0
if [ -n "$command" ]; then
  # A sanitizer build's runtimes (OBX_E2E_PRELOAD) go into the command and its web processes only.
  env ${OBX_E2E_PRELOAD:+LD_PRELOAD="$OBX_E2E_PRELOAD"} "${rest[@]}" || status=$?
else
  node --test "${rest[@]}" || status=$?
fi
if [ "$status" != 0 ] || grep -q "window manager ended" "$tmp/wm.log"; then
  [ -s "$tmp/wm.log" ] && { echo "window manager log:" >&2; cat "$tmp/wm.log" >&2; }
fi
exit "$status"
