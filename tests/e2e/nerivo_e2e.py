"""End-to-end tests of the real program, driven the way assistive technology
drives it: nerivo-manager runs under duplicator-sim (virtual boxes on a
umockdev USB bus, seen through real libusb), its window is read and operated
over AT-SPI, and the boxes are asked over duplicator-sim's control socket.

Each test runs in its own D-Bus session (run.py starts it) with its own
accessibility bus, HOME and control socket. Every wait is bounded.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import unittest

APP_NAME = "nerivo-manager"
WAIT = 15.0  # seconds for any one thing to show


class SkipSession(Exception):
    """The accessibility interface cannot be brought up here."""


def _die_with_parent():
    # A child ends with the test, even when the test is killed.
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


def _norm(text):
    """A label or name as compared: no surrounding blanks, no trailing colon."""
    return (text or "").strip().rstrip(":").strip()


def wait_for(what, probe, timeout=WAIT, interval=0.1):
    """Calls probe() until it returns something true, and returns that; fails
    the test with `what` once `timeout` seconds have passed."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = probe()
            if value:
                return value
        except Exception as error:  # an object gone stale while the window changes
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error})" if last_error else ""
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}{detail}")
        time.sleep(interval)


class Session:
    """nerivo-manager under duplicator-sim, on this session's AT-SPI bus."""

    def __init__(self, boxes=1, sim_args=(), env=None):
        self.manager = os.environ.get("NERIVO_MANAGER", "")
        self.sim = os.environ.get("DUPLICATOR_SIM", "")
        self.boxes = boxes
        self.sim_args = list(sim_args)
        self.extra_env = dict(env or {})
        self.folder = tempfile.mkdtemp(prefix="nerivo-e2e-")
        self.home = os.path.join(self.folder, "home")
        self.socket_path = os.path.join(self.folder, "sim.sock")
        self.log_path = os.path.join(self.folder, "sim.log")
        self.bus = None
        self.program = None
        self.app = None
        self.atspi = None

    # ---- start and stop ----

    def start(self):
        if not self.sim or not os.access(self.sim, os.X_OK):
            raise SkipSession("duplicator-sim is not built (umockdev is missing)")
        if not os.environ.get("DISPLAY"):
            raise SkipSession("no X display")
        self._start_accessibility_bus()
        os.makedirs(self.home, exist_ok=True)  # a test may have put files there first
        self._launch()

    def end_program(self):
        """Ends the program as the session's end does (SIGTERM)."""
        os.killpg(self.program.pid, signal.SIGTERM)
        self.program.wait(timeout=10)

    def relaunch(self):
        """Starts the program again under a new duplicator-sim, with the same
        home folder, once end_program has ended it."""
        if os.path.exists(self.socket_path):
            os.unlink(self.socket_path)
        self._launch()

    def _launch(self):
        env = dict(os.environ, **self.extra_env)
        env.pop("NO_AT_BRIDGE", None)
        env["GTK_MODULES"] = "gail:atk-bridge"
        env["HOME"] = self.home
        for name, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                          ("XDG_STATE_HOME", ".local/state"), ("XDG_CACHE_HOME", ".cache")):
            env[name] = os.path.join(self.home, sub)
        command = [self.sim, "--boxes", str(self.boxes), "--control", self.socket_path, *self.sim_args,
                   "--", self.manager]
        with open(self.log_path, "wb") as log:
            self.program = subprocess.Popen(command, env=env, stdout=log, stderr=subprocess.STDOUT,
                                            start_new_session=True, preexec_fn=_die_with_parent)
        self.app = wait_for("the program's window on the accessibility bus", self._find_app)
        wait_for("the control socket", lambda: os.path.exists(self.socket_path))

    def _start_accessibility_bus(self):
        """Starts this session's accessibility bus. The launcher does not see
        the display, so it leaves the display's bus property alone (tests run
        side by side on one display); the test and the program are given the
        bus address instead."""
        launcher = "/usr/libexec/at-spi-bus-launcher"
        if not os.access(launcher, os.X_OK):
            raise SkipSession(f"{launcher} is missing (install at-spi2-core)")
        try:
            from gi.repository import Gio, GLib
        except ImportError as error:
            raise SkipSession(f"python3-gi cannot be imported ({error})")
        # The launcher puts the bus's socket in the runtime folder: one of our own.
        os.environ["XDG_RUNTIME_DIR"] = os.path.join(self.folder, "runtime")
        os.mkdir(os.environ["XDG_RUNTIME_DIR"], 0o700)
        env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
        self.bus = subprocess.Popen([launcher, "--launch-immediately"], env=env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL, preexec_fn=_die_with_parent)
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)

        def address():
            # Asked without starting D-Bus's own launcher, which would race with ours.
            reply = session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                                      GLib.VariantType("(s)"), Gio.DBusCallFlags.NO_AUTO_START, 2000, None)
            return reply.unpack()[0]

        try:
            os.environ["AT_SPI_BUS_ADDRESS"] = wait_for("the accessibility bus", address, timeout=10)
        except AssertionError as error:
            raise SkipSession(f"the accessibility bus did not come up: {error}")
        try:
            import pyatspi
        except ImportError as error:
            raise SkipSession(f"pyatspi cannot be imported ({error}; install python3-pyatspi)")
        self.atspi = pyatspi
        pyatspi.setTimeout(2000, 5000)  # no call waits on a busy program for long
        try:
            wait_for("the accessibility registry", lambda: pyatspi.Registry.getDesktop(0) is not None, timeout=10)
        except AssertionError as error:
            raise SkipSession(f"the accessibility registry did not come up: {error}")

    def _find_app(self):
        if self.program.poll() is not None:
            raise AssertionError(f"the program ended with {self.program.returncode}: {self.log_tail()}")
        desktop = self.atspi.Registry.getDesktop(0)
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == APP_NAME and app.childCount > 0:
                return app
        return None

    def stop(self):
        if self.program is not None and self.program.poll() is None:
            os.killpg(self.program.pid, signal.SIGTERM)
            try:
                self.program.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(self.program.pid, signal.SIGKILL)
                self.program.wait()
        if self.bus is not None and self.bus.poll() is None:
            self.bus.terminate()
            try:
                self.bus.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.bus.kill()
                self.bus.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def log_tail(self, lines=20):
        try:
            with open(self.log_path, "rb") as log:
                return b"\n".join(log.read().splitlines()[-lines:]).decode("utf-8", "replace")
        except OSError:
            return ""

    def screenshot(self, path):
        """The whole screen as a PNG, for a look at a failure."""
        subprocess.run(["import", "-window", "root", path], timeout=20, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, check=False)
        return path

    # ---- the control channel ----

    def control(self, line):
        """One command to duplicator-sim, its one-line answer."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(5)
            s.connect(self.socket_path)
            s.sendall(line.encode("utf-8") + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        return answer.decode("utf-8", "replace").strip()

    def fields(self, line):
        """The key=value words of a `status N` or `settings N` answer."""
        words = (w.split("=", 1) for w in self.control(line).split() if "=" in w)
        values = {}
        for key, value in words:
            values.setdefault(key, value)  # a status's first digest, expected, mismatch: the copy pass's
        return values

    def wait_status(self, what, test, box=1, timeout=WAIT):
        """Waits until test(status fields) holds; returns those fields."""
        try:
            return wait_for(what, lambda: test(f := self.fields(f"status {box}")) and f, timeout)
        except AssertionError as error:
            raise AssertionError(f"{error}; last status: {self.control(f'status {box}')}") from None

    # ---- the window ----

    def _walk(self, root):
        stack = [root]
        while stack:
            node = stack.pop()
            try:
                count = node.childCount
            except Exception:
                continue
            children = []
            for i in range(count):
                try:
                    child = node.getChildAtIndex(i)
                except Exception:
                    child = None
                if child is not None:
                    children.append(child)
            yield node
            stack.extend(reversed(children))

    def _matches(self, node, role, name):
        try:
            return node.getRoleName() == role and (name is None or _norm(node.name) == _norm(name))
        except Exception:
            return False

    def find(self, role, name=None, label=None, root=None, index=0):
        """The control of `role` ('push button', 'text', 'combo box', 'check box',
        'spin button', 'label', 'page tab', ...) whose accessible name is `name`,
        or else the first one after the label `label` beside it; `index` picks
        among several. None when there is none (yet)."""
        root = root or self.app
        if name is None and label is None:
            found = [n for n in self._walk(root) if self._matches(n, role, None)]
        else:
            found = [n for n in self._walk(root) if self._matches(n, role, name if name is not None else label)]
            if not found and label is not None:
                found = list(self._after_labels(root, role, label))
        return found[index] if index < len(found) else None

    def _after_labels(self, root, role, label):
        """Controls of `role` that follow a label reading `label` in the same
        container (directly, or inside the container that follows it)."""
        for node in self._walk(root):
            if not self._matches(node, "label", label):
                continue
            parent = node.parent
            siblings = [parent.getChildAtIndex(i) for i in range(parent.childCount)]
            at = next(i for i, s in enumerate(siblings) if s == node)
            for sibling in siblings[at + 1:]:
                if sibling.getRoleName() == "label":
                    break  # the next field's label
                inside = [n for n in self._walk(sibling) if self._matches(n, role, None)]
                if inside:
                    yield inside[0]
                    break

    def wait_find(self, role, name=None, label=None, root=None, index=0, timeout=WAIT):
        shown = name if name is not None else label
        return wait_for(f"the {role} {shown!r}",
                        lambda: self.find(role, name=name, label=label, root=root, index=index), timeout)

    def page(self, title):
        """The notebook page titled `title` (its tab), a root for find()."""
        return self.wait_find("page tab", title)

    def press(self, control):
        """Presses a button or toggles a check box through its first action."""
        action = control.queryAction()
        if action.nActions < 1 or not action.doAction(0):
            raise AssertionError(f"{control.getRoleName()} {control.name!r} did not take its action")

    def press_button(self, name, root=None):
        button = self.wait_find("push button", name, root=root)
        wait_for(f"the button {name!r} enabled", lambda: self.enabled(button))
        self.press(button)

    def text(self, control):
        """What a label, text field or spin control shows."""
        try:
            return control.queryText().getText(0, -1)
        except NotImplementedError:
            return control.name

    def set_text(self, control, text):
        """Replaces a text field's contents as typing would (the program gets
        its text-changed event)."""
        if not control.queryEditableText().setTextContents(text):
            raise AssertionError(f"the text field refused {text!r}")
        wait_for(f"the text field to read {text!r}", lambda: self.text(control) == text)

    def choose(self, combo, item):
        """Selects `item` in a choice (combo box), as picking it from the list does."""
        menu = combo.getChildAtIndex(0)
        items = [_norm(menu.getChildAtIndex(i).name) for i in range(menu.childCount)]
        if _norm(item) not in items:
            raise AssertionError(f"{item!r} is not among the choices {items}")
        if not combo.querySelection().selectChild(items.index(_norm(item))):
            raise AssertionError(f"the choice refused {item!r}")
        wait_for(f"the choice to show {item!r}", lambda: _norm(self.chosen(combo)) == _norm(item))

    def chosen(self, combo):
        """The item a choice shows (its selected item: its own name may be its label)."""
        selection = combo.querySelection()
        return selection.getSelectedChild(0).name if selection.nSelectedChildren else ""

    def enabled(self, control):
        return control.getState().contains(self.atspi.STATE_ENABLED)

    def checked(self, control):
        return control.getState().contains(self.atspi.STATE_CHECKED)

    def dialog(self, timeout=WAIT):
        """A dialog or message box of the program, once one shows."""
        def probe():
            for i in range(self.app.childCount):
                window = self.app.getChildAtIndex(i)
                if window.getRoleName() in ("dialog", "alert") and \
                        window.getState().contains(self.atspi.STATE_SHOWING):
                    return window
            return None
        return wait_for("a dialog", probe, timeout)

    def dialog_texts(self, window):
        return [self.text(n) for n in self._walk(window) if self._matches(n, "label", None)]


def pending(reason):
    """Marks a test whose feature is not in the program yet; it is reported as
    skipped with `reason`. Remove the marker once the feature has landed;
    NERIVO_E2E_RUN_PENDING=1 runs the marked tests anyway, to try them."""
    if os.environ.get("NERIVO_E2E_RUN_PENDING"):
        return lambda test: test
    return unittest.skip(f"pending: {reason}")


class ProgramTest(unittest.TestCase):
    """A test with the program running on `BOXES` virtual boxes."""

    BOXES = 1
    SIM_ARGS = ()
    PROGRAM_ENV = {}  # further environment for duplicator-sim and the program

    def setUp(self):
        self.session = Session(boxes=self.BOXES, sim_args=self.SIM_ARGS, env=self.PROGRAM_ENV)
        self.addCleanup(self.session.stop)
        try:
            self.session.start()
        except SkipSession as reason:
            if os.environ.get("NERIVO_E2E_REQUIRED"):
                self.fail(f"the end-to-end tests must run here, but: {reason}")
            self.skipTest(str(reason))
        except BaseException:
            self._keep_evidence()
            raise

    def tearDown(self):
        if self._failed():
            self._keep_evidence()

    def _failed(self):
        outcome = getattr(self, "_outcome", None)
        if outcome is None:
            return False
        if getattr(outcome, "errors", None) is not None:  # Python 3.10 and before
            return any(error for _, error in outcome.errors)
        result = outcome.result
        return any(test is self for test, _ in result.errors + result.failures)

    def _keep_evidence(self):
        out = os.environ.get("NERIVO_E2E_OUT") or tempfile.gettempdir()
        os.makedirs(out, exist_ok=True)
        name = self.id().split(".", 1)[-1]
        shot = self.session.screenshot(os.path.join(out, name + ".png"))
        print(f"\nscreenshot: {shot}\nduplicator-sim and program output (last lines):\n{self.session.log_tail()}")

    # Shorthands for the tests.
    def connected(self):
        """Waits until the program is connected to box 1: its link is open and
        the connect button reads Disconnect."""
        self.session.wait_status("the box's link open", lambda s: s.get("link") == "1")
        self.session.wait_find("push button", "Disconnect")
