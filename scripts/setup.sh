#!/usr/bin/env bash
# Installs every Debian package that building, running and testing the shell needs.
# Safe to run again; needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  build-essential cmake pkg-config ninja-build
  libgtk-3-dev libwebkit2gtk-4.1-dev libjavascriptcoregtk-4.1-dev libsoup-3.0-dev
  libsecret-1-dev libsodium-dev libcurl4-openssl-dev libarchive-dev nlohmann-json3-dev libicu-dev
  libgtest-dev libgmock-dev
  nodejs
  libmicrohttpd-dev  # control endpoint: the local HTTP server
  libssl-dev  # HTTP client: the CA bundle parsed once and shared by every call
  xvfb xauth xdotool x11-utils x11-apps imagemagick dbus dbus-x11 openbox gnome-keyring minisign
  python3 curl ca-certificates
  openssl libsecret-tools tinyproxy iproute2 util-linux  # e2e outside peers: test CA, keyring, proxy, namespaces
  dpkg-dev  # packaging: dpkg-shlibdeps finds the package's dependencies
  clang-14 libfuzzer-14-dev libclang-rt-14-dev  # harden-ci: fuzz targets
)
# Control endpoint tests: Debian's npm, unless the installed node brings its own.
command -v npm >/dev/null || packages+=(npm)

as_root=()
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update
"${as_root[@]}" apt-get install -y --no-install-recommends "${packages[@]}"
