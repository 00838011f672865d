#!/usr/bin/env bash
# Runs one end-to-end test file inside a private D-Bus session, on an X server of its own with a
# window manager, and ends everything it started.
# A file opts in to namespaces of its own with lines among its first five (or the run is given
# the option): "// e2e: netns" (--netns) runs it inside netns.sh, with the fake outside peers;
# "// e2e: private-root" (--private-root) inside private_root.sh, where dpkg may install.
set -euo pipefail
netns=
private_root=
while :; do
  case "${1:-}" in
    --netns) netns=1 ;;
    --private-root) private_root=1 ;;
    *) break ;;
  esac
  shift
done
for f in "$@"; do
  [ -f "$f" ] || continue
  head -n 5 "$f" | grep -q '^// e2e: netns' && netns=1
  head -n 5 "$f" | grep -q '^// e2e: private-root' && private_root=1
done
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
