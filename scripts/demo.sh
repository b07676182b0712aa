#!/usr/bin/env bash
# Installs what is missing, builds, and opens Nerivo Manager on one virtual
# duplicator attached through real libusb (duplicator-sim). Options after
# the script name go to duplicator-sim, e.g. scripts/demo.sh --boxes 2
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=${BUILD_DIR:-$root/build}
BUILD_DIR=$build_dir "$root/scripts/build.sh"

sim="$build_dir/sim/duplicator-sim"
manager="$build_dir/app/nerivo-manager"
if [ ! -x "$sim" ] || [ ! -x "$manager" ]; then
  echo "The demo needs duplicator-sim and nerivo-manager, which are not built yet." >&2
  exit 1
fi
if [ -z "${DISPLAY:-}" ]; then
  echo "No display: run the demo from a desktop session (or set DISPLAY)." >&2
  exit 1
fi
exec "$sim" --boxes 1 "$@" -- "$manager"
