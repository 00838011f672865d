#!/usr/bin/env bash
# Runs the credential-store tests against real Secret Service set-ups: a private bus with
# gnome-keyring unlocked, then a private bus where no store can be started.
set -euo pipefail
bin=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache" "$tmp/run" "$tmp/no-services"
chmod 700 "$tmp/run"
export HOME=$tmp/home XDG_DATA_HOME=$tmp/data XDG_CONFIG_HOME=$tmp/config \
  XDG_CACHE_HOME=$tmp/cache XDG_RUNTIME_DIR=$tmp/run
unset DISPLAY WAYLAND_DISPLAY

dbus-run-session -- bash -c '
  printf "test-password" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$HOME/keyring.log" 2>&1 &
  keyring=$!
  # Wait for the service and its default collection.
  for _ in $(seq 100); do
    dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null \
      | grep -q "boolean true" &&
      dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
        org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null \
        | grep -q "object path \"/org/freedesktop/secrets/collection/" && break
    sleep 0.1
  done
  rc=0
  "$0" --gtest_filter="Keyring.*:CredentialOpen.*" || rc=$?
  kill "$keyring"
  wait "$keyring" 2>/dev/null || true
  exit $rc
' "$bin"

cat >"$tmp/no-store.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=$tmp</listen>
  <servicedir>$tmp/no-services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$tmp/no-store.conf" -- "$bin" --gtest_filter="NoStore.*"
