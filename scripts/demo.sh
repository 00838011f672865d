#!/usr/bin/env bash
# Sets up, builds and starts the shell on the bundled demo site. Without a display it runs the
# shell under Xvfb, takes a screenshot of its window and prints where the picture is.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${OBX_DEMO_INNER:-}" ]; then
  bash scripts/setup.sh
  bash scripts/build.sh
fi
export OMBRIX_DESKTOP_ROOT="$PWD/examples/demo/app"
bin="$PWD/build/bin/tamsic"

if [ -z "${OBX_DEMO_INNER:-}" ] && { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; }; then
  exec "$bin" "$@"
fi

if [ -z "${OBX_DEMO_INNER:-}" ]; then
  export OBX_DEMO_INNER=1
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" bash "$0" "$@"
fi
export WEBKIT_DISABLE_DMABUF_RENDERER=1
shot="$PWD/build/demo-screenshot.png"
openbox --sm-disable >/dev/null 2>&1 &
wm=$!
"$bin" "$@" &
shell=$!
for _ in $(seq 100); do
  xdotool search --onlyvisible --name "Tamsic demo" >/dev/null 2>&1 && break
  sleep 0.2
done
sleep 3  # let the page draw
id=$(xdotool search --onlyvisible --name "Tamsic demo" | head -n1 || true)
if [ -n "$id" ]; then
  import -window "$id" "$shot"
else
  import -window root "$shot"
fi
kill "$shell" "$wm" 2>/dev/null || true
wait 2>/dev/null || true
echo "Screenshot of the demo window: $shot"
