#!/usr/bin/env bash
# Lists the controls of the manager's window as assistive technology sees them
# (role and name, the ones on show), from the accessibility bus (AT-SPI): the
# real nerivo-manager on a virtual duplicator (duplicator-sim), on a virtual X
# display. Needs at-spi2-core, python3-pyatspi and dbus-x11.
#   BUILD_DIR=...   build folder (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=${BUILD_DIR:-$root/build}

cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target nerivo-manager duplicator-sim

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cat >"$work/list.py" <<'PY'
import sys, time
import pyatspi

def find_app(tries=150):
    for _ in range(tries):
        for app in pyatspi.Registry.getDesktop(0):
            if app is not None and 'nerivo' in (app.name or ''):
                return app
        time.sleep(0.2)
    return None

def walk(node, depth):
    try:
        if not node.getState().contains(pyatspi.STATE_VISIBLE):
            return
        role, name = node.getRoleName(), node.name
    except Exception:
        return
    print('%s[%s] %r' % ('  ' * min(depth, 8), role, name))
    for child in node:
        walk(child, depth + 1)

app = find_app()
if app is None:
    sys.exit('the manager did not appear on the accessibility bus')
for window in app:
    walk(window, 0)
PY

cat >"$work/session.sh" <<SH
set -u
/usr/libexec/at-spi-bus-launcher --launch-immediately &
sleep 1
export HOME="$work" GDK_BACKEND=x11 GTK_MODULES=gail:atk-bridge
unset NO_AT_BRIDGE
setsid "$build_dir/sim/duplicator-sim" --boxes 1 --control "$work/sim.sock" -- "$build_dir/app/nerivo-manager" \
  >"$work/manager.log" 2>&1 &
sim=\$!
sleep 5
/usr/bin/python3 "$work/list.py"
status=\$?
kill -- -\$sim 2>/dev/null || true
exit \$status
SH
xvfb-run -a -s '-screen 0 1280x1024x24' dbus-run-session -- bash "$work/session.sh"
