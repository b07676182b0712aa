#!/usr/bin/env bash
# Configures and builds into BUILD_DIR (default: build). Extra CMake options
# may follow, e.g. scripts/build.sh -DNERIVO_SANITIZE=address,undefined
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@" >/dev/null
cmake --build "$build_dir" -j"$(nproc)"
