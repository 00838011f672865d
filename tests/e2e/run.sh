#!/usr/bin/env bash
# Runs one end-to-end test file inside a private D-Bus session, on an X server of its own with a
# window manager, and ends everything it started.
set -euo pipefail
if [ -z "${OBX_E2E_INNER:-}" ]; then
  export OBX_E2E_INNER=1
  # The bus outside the X server: helpers that D-Bus starts get no display and fail fast.
  exec dbus-run-session -- bash "$0" "$@"
fi

tmp=$(mktemp -d)
cleanup() {
  [ -n "${wm_pid:-}" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "${x_pid:-}" ] && kill "$x_pid" 2>/dev/null || true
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
HOME="$tmp/wm-home" openbox --sm-disable >"$tmp/wm.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.05
done

export WEBKIT_DISABLE_DMABUF_RENDERER=1
export NO_AT_BRIDGE=1
export LIBGL_ALWAYS_SOFTWARE=1
node --test "$@"
