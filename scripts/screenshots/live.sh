#!/usr/bin/env bash
# Builds the live-status screenshot program and saves PNGs of the manager on a
# virtual duplicator (connected, information page, a run copying, verifying
# and done, a card's information, the firmware download dialog, the logs) into
# screenshots/out/live/, drawn on a virtual X display (Xvfb).
#   BUILD_DIR=...   build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
out=$root/screenshots/out/live
mkdir -p "$out"

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target live-screenshots

export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
xvfb-run -a -s '-screen 0 1280x1024x24' "$build_dir/tests/app/live-screenshots" "$out"
