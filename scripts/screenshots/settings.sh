#!/usr/bin/env bash
# Builds the settings screenshot program and saves PNGs of the "Duplication
# Settings" page filled from a settings record in each data-source mode, and
# with refused entries, into screenshots/out/settings/, drawn on a virtual X
# display (Xvfb).
#   BUILD_DIR=...   build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
out=$root/screenshots/out/settings
mkdir -p "$out"

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target settings-screenshots

export GDK_BACKEND=x11
export NO_AT_BRIDGE=1
xvfb-run -a -s '-screen 0 1280x1024x24' "$build_dir/tests/ui/settings-screenshots" "$out"
