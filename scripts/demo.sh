#!/usr/bin/env bash
# Installs what is missing, builds, and opens Nerivo Manager on one virtual
# duplicator attached through real libusb (duplicator-sim). Options after
# the script name go to duplicator-sim, e.g. scripts/demo.sh --boxes 2
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
build_dir=${BUILD_DIR:-$root/build}
# Only the two programs the demo runs; scripts/test.sh builds the tests and
# benchmarks when they are wanted.
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(nerivo-manager)
# duplicator-sim is made only where umockdev is installed; the check below
# says so when it is missing.
if cmake --build "$build_dir" --target help | grep -x '\.\.\. duplicator-sim' >/dev/null; then targets+=(duplicator-sim); fi
cmake --build "$build_dir" -j"$(nproc)" --target "${targets[@]}"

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
