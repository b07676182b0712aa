#!/usr/bin/env bash
# Installs the Debian packages Nerivo Manager needs to build, run and test,
# when they are missing. Uses sudo when not run as root.
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  clang libclang-rt-14-dev clang-format
  libwxgtk3.2-dev libusb-1.0-0-dev libssl-dev libglib2.0-dev
  zlib1g-dev liblzma-dev libzstd-dev libbz2-dev
  gzip xz-utils zstd bzip2 zip unzip
  nlohmann-json3-dev
  libsqlite3-dev libpq-dev postgresql
  libgtest-dev libgmock-dev libbenchmark-dev libxml2-utils
  libumockdev-dev umockdev
  xvfb xauth x11-utils libx11-dev imagemagick xdotool socat openbox
  at-spi2-core python3-pyatspi dbus-x11 dbus-daemon xclip
  librsvg2-bin help2man dpkg-dev lintian desktop-file-utils appstream udev
  stress-ng
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq "${missing[@]}"
