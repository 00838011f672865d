#!/bin/sh
# Runs a command the way the end-to-end tests need: a private D-Bus session outside an Xvfb
# server, and HOME and the XDG folders in a temporary folder that is removed afterwards.
set -eu
root=$(mktemp -d "${TMPDIR:-/tmp}/obx-e2e.XXXXXX")
trap 'rm -rf "$root"' EXIT INT TERM
mkdir -p "$root/home" "$root/config" "$root/data" "$root/cache" "$root/runtime"
chmod 0700 "$root/runtime"
export HOME="$root/home" XDG_CONFIG_HOME="$root/config" XDG_DATA_HOME="$root/data" \
  XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime" \
  WEBKIT_DISABLE_DMABUF_RENDERER=1
status=0
# A sanitizer build's runtimes (OBX_E2E_PRELOAD) go into the probe and its web processes only.
dbus-run-session -- xvfb-run -a -s "-screen 0 1280x1024x24" \
  env ${OBX_E2E_PRELOAD:+LD_PRELOAD="$OBX_E2E_PRELOAD"} "$@" || status=$?
exit $status
