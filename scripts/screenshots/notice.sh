#!/usr/bin/env bash
# The notice at the end of a run, as the desktop shows it: the real program
# under duplicator-sim on a virtual X display, inside a session bus of its own
# with the desktop's notification daemon (Debian: notification-daemon). A run
# is started from the box's key; the screen is saved while it goes and once
# the notice is up, into screenshots/out/notice/.
#   BUILD_DIR=...   build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build}
daemon=/usr/lib/notification-daemon/notification-daemon
[ -x "$daemon" ] || { echo "needs $daemon (apt install notification-daemon)"; exit 77; }

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target nerivo-manager duplicator-sim

out=$root/screenshots/out/notice
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export OUT=$out WORK=$work BUILD=$build_dir DAEMON=$daemon
dbus-run-session -- bash -c '
  set -u
  export HOME=$WORK/home XDG_RUNTIME_DIR=$WORK/run GDK_BACKEND=x11 NO_AT_BRIDGE=1
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  display=:$((90 + RANDOM % 100))
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  export DISPLAY=$display
  sleep 1
  "$DAEMON" >/dev/null 2>&1 &
  notices=$!
  control=$WORK/sim.sock
  "$BUILD/sim/duplicator-sim" --time-scale 40 --modules 2 --cards 4 --control "$control" \
    -- "$BUILD/app/nerivo-manager" >/dev/null 2>&1 &
  sim=$!
  for _ in $(seq 100); do [ -S "$control" ] && break; sleep 0.2; done
  sleep 4
  echo "start 1" | socat - UNIX-CONNECT:"$control" >/dev/null
  sleep 5
  import -window root "$OUT/run-going.png"
  for w in $(xdotool search --name "Nerivo Manager"); do xprop -id "$w" _NET_WM_NAME; done > "$OUT/run-going-title.txt"
  for _ in $(seq 60); do
    echo "status 1" | socat - UNIX-CONNECT:"$control" | grep -q "state=8" && break
    sleep 1
  done
  sleep 2
  import -window root "$OUT/run-done.png"
  kill $sim $notices
  sleep 1
  kill $xvfb
'
echo "saved in $out"
