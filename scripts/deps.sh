#!/usr/bin/env bash
# Installs the Debian packages Parvello needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6sql6-sqlite qt6-httpserver-dev
  qcoro-qt6-dev libssl-dev openssl qtkeychain-qt6-dev
  xvfb xauth x11-utils
  fonts-noto-core fonts-noto-cjk fonts-noto-color-emoji
  libbenchmark-dev
  libonig-dev
  sqlite3
  libharfbuzz-dev fonts-lmodern librsvg2-bin
  libfontconfig-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then
  SUDO="sudo"
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
