#!/usr/bin/env bash
# Runs COMMAND in a mount namespace of its own where /usr, /etc and /var are overlays whose
# writes go to a temporary folder: there `dpkg -i` really installs a package (files under /usr,
# the dpkg database, ldconfig's cache, the dpkg log) and the host's system stays untouched. Files
# bind-mounted into /etc by a container (hosts, resolv.conf, hostname) stay as they were.
# OBX_PRIVATE_ROOT is set inside. Needs root.
# Usage: private_root.sh COMMAND [ARG...]
set -euo pipefail
if [ -z "${OBX_PRIVATE_ROOT_INNER:-}" ]; then
  export OBX_PRIVATE_ROOT_INNER=1
  exec unshare --mount --propagation private -- bash "$0" "$@"
fi

dir=$(mktemp -d "${TMPDIR:-/tmp}/obx-root.XXXXXX")
trap 'umount -l /usr /etc /var "$dir/layers" 2>/dev/null || true; rm -rf "$dir"' EXIT

# What a container mounted over single files of /etc, kept aside to be mounted again on top.
kept=()
for f in /etc/hosts /etc/resolv.conf /etc/hostname; do
  if [ -f "$f" ] && mountpoint -q "$f"; then
    mkdir -p "$dir/kept"
    cp -a "$f" "$dir/kept/${f##*/}"
    kept+=("$f")
  fi
done

# The overlays' upper layers on a tmpfs: an overlay file system (a container's root) cannot be one.
mkdir -p "$dir/layers"
mount -t tmpfs -o mode=0755 obx-root "$dir/layers"
for top in usr etc var; do
  mkdir -p "$dir/layers/$top/upper" "$dir/layers/$top/work"
  mount -t overlay overlay -o "lowerdir=/$top,upperdir=$dir/layers/$top/upper,workdir=$dir/layers/$top/work" "/$top"
done
for f in "${kept[@]}"; do mount --bind "$dir/kept/${f##*/}" "$f"; done

export OBX_PRIVATE_ROOT=1
status=0
"$@" || status=$?
exit "$status"
