#!/usr/bin/env bash
# Installs the Debian 12 packages the gateway and its tests need. Safe to run again.
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git ccache
  libboost1.81-dev nlohmann-json3-dev libsqlite3-dev sqlite3
  libmosquitto-dev mosquitto mosquitto-clients libcurl4-openssl-dev
  libserialport-dev libusb-1.0-0-dev libudev-dev zlib1g-dev libssl-dev openssl
  libkainjow-mustache-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-14 libclang-rt-14-dev
  python3 python3-websockets unzip libarchive-tools curl iproute2 util-linux libfaketime
  nodejs npm chromium
  g++-mingw-w64-x86-64-posix
)
missing=()
for p in "${packages[@]}"; do
  if [ "$p" = npm ] && command -v npm >/dev/null 2>&1; then
    continue  # some Node.js builds ship npm inside their nodejs package and conflict with Debian's
  fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
