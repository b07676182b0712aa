#!/usr/bin/env bash
# Builds the layout screenshot program and saves PNGs of the main window on
# every tab, the card information dialog and the firmware download dialog
# into screenshots/out/, drawn on a virtual X display (Xvfb) of 1280x1024, and
# again on a 1366x768 screen into screenshots/out/1366x768/.
#   BUILD_DIR=...   build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target layout-screenshots

export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
for screen in 1280x1024 1366x768; do
  out=$root/screenshots/out
  [ "$screen" = 1280x1024 ] || out=$out/$screen
  mkdir -p "$out"
  xvfb-run -a -s "-screen 0 ${screen}x24" "$build_dir/tests/layout/layout-screenshots" "$out"
done
