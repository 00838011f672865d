#!/usr/bin/env bash
# Runs COMMAND in a network and mount namespace of its own, where the unchanged program reaches
# the fake outside peers with TLS checks on:
#   - a loopback of its own (127.0.0.1 and 127.0.0.2), so port 443 is free and parallel runs
#     never collide;
#   - /etc/hosts: app.ombrix.example -> 127.0.0.1, other.ombrix.example -> 127.0.0.2;
#   - a per-run test CA (certs.sh) appended to the system bundle, bind-mounted over
#     /etc/ssl/certs/ca-certificates.crt and over the bundle `curl-config --ca` names.
# OBX_PEER_CERTS names the folder with the CA and the server certificates. Nothing outside the
# namespace changes; its mounts end with it. Root uses the namespaces directly, anyone else
# through a user namespace.
# Usage: netns.sh COMMAND [ARG...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${OBX_NETNS_INNER:-}" ]; then
  export OBX_NETNS_INNER=1
  ns=(--mount --net)
  [ "$(id -u)" = 0 ] || ns=(--user --map-root-user --mount --net)
  exec unshare "${ns[@]}" --propagation private -- bash "$0" "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/obx-netns.XXXXXX")
trap 'rm -rf "$dir"' EXIT
bash "$here/certs.sh" "$dir/certs"

ip link set lo up
ip addr add 127.0.0.2/8 dev lo

cat >"$dir/hosts" <<HOSTS
127.0.0.1 localhost
127.0.0.1 app.ombrix.example
127.0.0.2 other.ombrix.example
::1 localhost
HOSTS
mount --bind "$dir/hosts" /etc/hosts

system_bundle=/etc/ssl/certs/ca-certificates.crt
cat "$system_bundle" "$dir/certs/ca.pem" >"$dir/bundle.pem"
bundles=("$system_bundle")
if command -v curl-config >/dev/null; then
  other=$(curl-config --ca 2>/dev/null || true)
  [ -n "$other" ] && [ -f "$other" ] && [ "$(realpath "$other")" != "$(realpath "$system_bundle")" ] &&
    bundles+=("$other")
fi
for b in "${bundles[@]}"; do mount --bind "$dir/bundle.pem" "$b"; done

export OBX_PEER_CERTS="$dir/certs" OBX_E2E_NETNS=1
status=0
"$@" || status=$?
exit "$status"
