#!/usr/bin/env bash
# Installs every Debian package that building, testing, fuzzing and CI need on a fresh Debian 12 machine.
# Safe to run more than once.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config ca-certificates git
  libboost1.81-dev libboost-filesystem1.81-dev libcurl4-openssl-dev nlohmann-json3-dev
  libarchive-dev libzip-dev zlib1g-dev libvips-dev libssl-dev libwebkit2gtk-4.1-dev libglib2.0-dev-bin
  libgtest-dev libgmock-dev
  xvfb xauth dbus dbus-x11 x11-utils xdotool openbox imagemagick
  fonts-nanum
  minisign openssl python3 zip unzip
  dpkg-dev file
  chromium
  clang-format
  clang-14 libclang-rt-14-dev llvm-14
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
# Node.js: this image ships a newer Node with npm inside; Debian's npm package conflicts with it.
if ! command -v node >/dev/null 2>&1; then packages+=(nodejs npm); fi
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: everything is installed"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
