#!/usr/bin/env bash
# Builds the live-status screenshot program and saves PNGs of the manager on a
# virtual duplicator (connected, information page, the grid's tile looks, a run
# copying, verifying and done, a card's information, the firmware download
# dialog, the logs) into screenshots/out/live/, drawn on a virtual X display
# (Xvfb) of 1280x1024, and again on the small screens operators have (1366x768
# and 1024x600) into screenshots/out/live-1366x768/ and live-1024x600/, and
# under the dark theme into screenshots/out/live-dark/ and
# live-dark-1366x768/.
#   BUILD_DIR=...   build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target live-screenshots

export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
for screen in 1280x1024 1366x768 1024x600; do
  out=$root/screenshots/out/live
  [ "$screen" = 1280x1024 ] || out=$out-$screen
  mkdir -p "$out"
  xvfb-run -a -s "-screen 0 ${screen}x24" "$build_dir/tests/app/live-screenshots" "$out"
done
# The same under the dark theme.
for screen in 1280x1024 1366x768; do
  out=$root/screenshots/out/live-dark
  [ "$screen" = 1280x1024 ] || out=$out-$screen
  mkdir -p "$out"
  GTK_THEME=Adwaita:dark xvfb-run -a -s "-screen 0 ${screen}x24" "$build_dir/tests/app/live-screenshots" "$out"
done
