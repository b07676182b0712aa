#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test. GUI tests run on a
# virtual X display (Xvfb) that this script starts itself.
#   BUILD_DIR=...            build folder (default: build)
#   NERIVO_SANITIZE=...      e.g. address,undefined or thread
#   NERIVO_TEST_FILTER=...   a ctest -R pattern
#   NERIVO_TEST_LABEL=...    a ctest -L label (e.g. link)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"

build_dir=${BUILD_DIR:-$root/build}
options=(-DNERIVO_WERROR=ON)
if [ -n "${NERIVO_SANITIZE:-}" ]; then
  options+=("-DNERIVO_SANITIZE=$NERIVO_SANITIZE" -DNERIVO_BUILD_BENCH=OFF)
fi
BUILD_DIR=$build_dir "$root/scripts/build.sh" "${options[@]}"

export GDK_BACKEND=x11
# The window tests need no accessibility bus; the end-to-end tests bring up
# their own and unset this for the program they drive.
export NO_AT_BRIDGE=1
# Setup has installed what the end-to-end tests need: here they must run,
# not skip.
export NERIVO_E2E_REQUIRED=1
# GTK and fontconfig keep caches for the life of the process; leaks are
# checked where they matter, in the link and virtual duplicator tests.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:verify_asan_link_order=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-second_deadlock_stack=1}

ctest_args=(--test-dir "$build_dir" --output-on-failure -j"$(nproc)")
if [ -n "${NERIVO_TEST_FILTER:-}" ]; then ctest_args+=(-R "$NERIVO_TEST_FILTER"); fi
if [ -n "${NERIVO_TEST_LABEL:-}" ]; then ctest_args+=(-L "$NERIVO_TEST_LABEL"); fi
# The fault tier times the window's answers and counts the program's memory:
# figures a sanitized build (several times slower, its freed memory held in
# quarantine) cannot give. It runs in the plain build.
if [ -n "${NERIVO_SANITIZE:-}" ]; then ctest_args+=(-LE fault); fi
# -noreset: the server must not reset between the test programs, or a program
# that connects while it resets cannot open the display.
xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' ctest "${ctest_args[@]}"
