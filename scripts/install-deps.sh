#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the window need.
# Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git lld
  libsqlite3-dev sqlite3 nlohmann-json3-dev libssl-dev libcrypt-dev libicu-dev
  libboost-dev libcurl4-openssl-dev libbrotli-dev brotli
  libgtk-3-dev libwebkit2gtk-4.1-dev libsecret-1-dev libarchive-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  python3 python3-cryptography minisign
  xvfb xauth x11-utils imagemagick chromium poppler-utils xdg-utils curl ccache
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js (with npm) runs the browser tests; Debian's package when none is installed.
command -v node >/dev/null 2>&1 || missing+=(nodejs)
command -v npm >/dev/null 2>&1 || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}"
fi
