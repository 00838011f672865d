#!/usr/bin/env bash
# Runs one end-to-end test file inside a private D-Bus session, on an X server of its own with a
# window manager, and ends everything it started.
# A file that talks to fake outside peers opts in with a line "// e2e: netns" among its first
# five lines (or the run is given --netns): it then runs inside netns.sh, one namespace per file.
set -euo pipefail
netns=
if [ "${1:-}" = --netns ]; then
  netns=1
  shift
fi
for f in "$@"; do
  [ -f "$f" ] && head -n 5 "$f" | grep -q '^// e2e: netns' && netns=1
done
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

export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
export LIBGL_ALWAYS_SOFTWARE=1
status=0
node --test "$@" || status=$?
if [ "$status" != 0 ] || grep -q "window manager ended" "$tmp/wm.log"; then
  [ -s "$tmp/wm.log" ] && { echo "window manager log:" >&2; cat "$tmp/wm.log" >&2; }
fi
exit "$status"
