"""A display of the test's own, of a given screen size, with openbox managing
it: for the tests where a window manager matters (focus, stacking, the
window's place) and real key presses must reach the program alone."""

import os
import re
import shutil
import subprocess

from nerivo_e2e import wait_for


def x(command, display):
    """A command's output on `display`."""
    return subprocess.run(command, env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                          timeout=10).stdout


def start_display(test, width=1280, height=1024):
    """Starts Xvfb and openbox, makes them DISPLAY for the rest of `test`, and
    returns the display's name."""
    for tool in ("Xvfb", "openbox", "xdotool", "xprop"):
        if not shutil.which(tool):
            reason = f"{tool} is missing (scripts/setup.sh installs it)"
            if os.environ.get("NERIVO_E2E_REQUIRED"):
                test.fail(reason)
            test.skipTest(reason)
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
                             "-nolisten", "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    test.addCleanup(xvfb.kill)
    with os.fdopen(read_end, "rb") as pipe:
        number = pipe.readline().strip()
    if not number:
        test.fail("Xvfb did not start")
    display = ":" + number.decode()
    old = os.environ.get("DISPLAY")

    def restore():
        if old is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = old
    os.environ["DISPLAY"] = display
    test.addCleanup(restore)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=display),
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    test.addCleanup(wm.kill)
    # Slower than a control to appear on a loaded machine: a longer wait.
    wait_for("openbox managing the display", lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in x(["xprop", "-root"], display),
             timeout=30)
    return display


def key(display, *keys):
    """Real key presses through the X server, to the window that has the focus."""
    subprocess.run(["xdotool", "key", "--delay", "60", *keys], env=dict(os.environ, DISPLAY=display), check=True,
                   timeout=20)


def window_ids(display, name):
    """The visible windows whose title matches the regular expression `name`."""
    return [int(w) for w in x(["xdotool", "search", "--onlyvisible", "--name", name], display).split()]


def active_window(display):
    """The window the window manager says is active, or 0."""
    found = re.search(r"window id # (0x[0-9a-f]+)", x(["xprop", "-root", "_NET_ACTIVE_WINDOW"], display))
    return int(found.group(1), 16) if found else 0


def window_state(display, window):
    """The window manager's words for the window's state (_NET_WM_STATE)."""
    return x(["xprop", "-id", str(window), "_NET_WM_STATE"], display)


def geometry(display, window):
    """The window's (x, y, width, height) on the screen, its frame left out."""
    out = x(["xdotool", "getwindowgeometry", "--shell", str(window)], display)
    values = dict(line.split("=", 1) for line in out.split() if "=" in line)
    return tuple(int(values[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))


def outer_geometry(display, window):
    """The window's (x, y, width, height) with the window manager's frame."""
    x0, y0, width, height = geometry(display, window)
    found = re.search(r"= (\d+), (\d+), (\d+), (\d+)", x(["xprop", "-id", str(window), "_NET_FRAME_EXTENTS"], display))
    left, right, top, bottom = (int(v) for v in found.groups()) if found else (0, 0, 0, 0)
    return x0 - left, y0 - top, width + left + right, height + top + bottom
