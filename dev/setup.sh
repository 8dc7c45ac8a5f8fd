#!/usr/bin/env bash
# Installs every Debian package that building, running and testing ZORVA app needs.
# Meant for a fresh Debian 12 machine; run as root (or through sudo).
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

packages=(
  build-essential cmake pkg-config git ca-certificates python3
  clang libclang-rt-14-dev clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libglib2.0-dev
  nlohmann-json3-dev libbrotli-dev brotli
  libcurl4-openssl-dev libsodium-dev minisign openssl
  libayatana-appindicator3-dev libayatana-appindicator3-1 python3-gi gir1.2-glib-2.0 util-linux
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 at-spi2-core python3-pyatspi
  xdotool xclip x11-utils imagemagick openbox procps psmisc
  dunst desktop-file-utils dpkg-dev lintian
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
elif ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
