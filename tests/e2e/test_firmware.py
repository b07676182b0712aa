"""Firmware upgrades through the real window: a range past the modules
present is refused before anything is sent, a box whose flash stops
reporting ends the upgrade within its limit, and the download dialog stands
above the main window under a real window manager."""

import os
import re
import shutil
import subprocess
import tempfile
import time

from nerivo_e2e import ProgramTest, SkipSession, wait_for

REPORT_LIMIT = 30.0  # seconds without a flash report before the upgrade fails


def _x(command, display):
    return subprocess.run(command, env=dict(os.environ, DISPLAY=display), capture_output=True, text=True,
                          timeout=10).stdout


class FirmwareTest(ProgramTest):

    # The tests that need the file chooser run on a display of their own with
    # openbox: a window manager gives the chooser the keyboard and stacks the
    # windows as on a desktop; the shared display of the other tests has none.
    OWN_DISPLAY = ("test_box_that_stops_reporting_mid_erase_ends_the_upgrade",
                   "test_download_dialog_stands_above_the_main_window",
                   "test_close_question_stands_above_the_dialog_and_goes_with_the_upgrade")

    def setUp(self):
        self.display = None
        if self._testMethodName in self.OWN_DISPLAY:
            self._start_display_with_window_manager()
        super().setUp()

    def _start_display_with_window_manager(self):
        for tool in ("Xvfb", "openbox", "xdotool", "xprop"):
            if not shutil.which(tool):
                reason = f"{tool} is missing (scripts/setup.sh installs it)"
                if os.environ.get("NERIVO_E2E_REQUIRED"):
                    self.fail(reason)
                self.skipTest(reason)
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten",
                                 "tcp"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        self.addCleanup(xvfb.kill)
        number = b""
        with os.fdopen(read_end, "rb") as pipe:
            number = pipe.readline().strip()
        if not number:
            self.fail("Xvfb did not start")
        self.display = ":" + number.decode()
        self.old_display = os.environ.get("DISPLAY")
        os.environ["DISPLAY"] = self.display
        self.addCleanup(self._restore_display)
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=dict(os.environ, DISPLAY=self.display),
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(wm.kill)
        # A window manager starting on a loaded machine (the sanitized build's
        # tests side by side) may take longer than a control takes to appear.
        wait_for("openbox managing the display",
                 lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in _x(["xprop", "-root"], self.display), timeout=30)

    def _restore_display(self):
        if self.old_display is None:
            os.environ.pop("DISPLAY", None)
        else:
            os.environ["DISPLAY"] = self.old_display

    # ---- steps ----

    def file_chooser(self):
        app = self.session.app
        for i in range(app.childCount):
            window = app.getChildAtIndex(i)
            if window.getRoleName() == "file chooser" and \
                    window.getState().contains(self.session.atspi.STATE_SHOWING):
                return window
        return None

    def showing(self, window):
        try:
            return window.getState().contains(self.session.atspi.STATE_SHOWING)
        except Exception:  # gone from the bus
            return False

    def box_saying(self, text, timeout=15.0):
        """The message box (or dialog) one of whose texts contains `text`."""
        s = self.session

        def probe():
            app = s.app
            for i in range(app.childCount):
                window = app.getChildAtIndex(i)
                # Any window of the program but the main one (a dialog with a
                # parent may show as a frame or a dialog).
                if window.getRoleName() != "file chooser" and not window.name.startswith("Nerivo Manager") and \
                        window.getState().contains(s.atspi.STATE_SHOWING) and \
                        any(text in t for t in s.dialog_texts(window)):
                    return window
            return None
        return wait_for(f"a box saying {text!r}", probe, timeout)

    def box_status(self):
        return self.session.fields(self.session.control("status 1"))

    def start_master_upgrade(self, size=300000, stall=False):
        """Presses "Upgrade Master Module...", types the file's path into the
        chooser and confirms; returns once the download dialog shows. With
        `stall` the box's flash engine hangs after its first erase report."""
        s = self.session
        folder = tempfile.mkdtemp(prefix="nerivo-fw-")
        self.addCleanup(shutil.rmtree, folder, True)
        path = os.path.join(folder, "master-2.15.bin")
        with open(path, "wb") as f:
            f.write(bytes((i * 7) & 0xFF for i in range(size)))
        info = s.page("Information")
        s.press_button("Upgrade Master Module...", root=info)
        chooser = wait_for("the file chooser", self.file_chooser)
        self.assertIn('its name must contain "master"', chooser.name)
        # As typed on the keyboard: "/" opens the chooser's location field.
        subprocess.run(["xdotool", "type", "--delay", "30", path], env=dict(os.environ, DISPLAY=self.display),
                       check=True, timeout=30)
        time.sleep(0.5)
        subprocess.run(["xdotool", "key", "Return"], env=dict(os.environ, DISPLAY=self.display), check=True,
                       timeout=10)
        question = self.box_saying("Upgrade the firmware of the master module?")
        texts = " ".join(s.dialog_texts(question))
        self.assertIn("master-2.15.bin", texts)
        self.assertIn(f"Size: {size} bytes", texts)
        self.assertRegex(texts, r"SHA-256: [0-9a-f]{64}")
        self.assertEqual(self.box_status().get("flashed"), "0", "nothing is sent before the answer")
        if stall:
            s.control("flash-stall 1 on")
        s.press_button("Upgrade", root=question)
        return self.box_saying("Master Flash")

    # ---- tests ----

    def test_range_past_the_modules_present_is_refused_before_anything_is_sent(self):
        # The box has slave modules 1 to 3: the range stands at them, and one
        # the operator sets past them is refused.
        self.connected()
        s = self.session
        info = s.page("Information")
        first = s.wait_find("spin button", "Range from", root=info)
        last = s.wait_find("spin button", "Range to", root=info)
        wait_for("the range of the slave modules present", lambda: (s.text(first), s.text(last)) == ("1", "3"))
        last.queryValue().currentValue = 5
        wait_for("the range set to 1 to 5", lambda: s.text(last) == "5")
        s.press_button("Upgrade Slave Modules...", root=info)
        box = self.box_saying("is not in the duplicator")
        texts = " ".join(s.dialog_texts(box))
        self.assertIn("Slave module 4 is not in the duplicator", texts)
        self.assertIn("Slave modules present: 1, 2, 3.", texts)
        s.press_button("OK", root=box)
        status = self.box_status()
        self.assertEqual(status.get("flashed"), "0", "no module was announced")
        wait_for("the upgrade buttons usable again",
                 lambda: s.enabled(s.find("push button", "Upgrade Slave Modules...", root=info)))

    def test_box_that_stops_reporting_mid_erase_ends_the_upgrade(self):
        self.connected()
        s = self.session
        stalled_at = time.monotonic()
        dialog = self.start_master_upgrade(stall=True)
        wait_for("erasing", lambda: "Erasing Master Flash" in s.dialog_texts(dialog))
        error = self.box_saying("failed: the duplicator sent no progress", timeout=REPORT_LIMIT + 20)
        took = time.monotonic() - stalled_at
        print(f"the upgrade ended {took:.1f} s after the box stopped reporting")
        self.assertGreaterEqual(took, REPORT_LIMIT - 5)
        self.assertLess(took, REPORT_LIMIT + 15)
        self.assertIn("the master module failed: the duplicator sent no progress", " ".join(s.dialog_texts(error)))
        s.press_button("OK", root=error)
        wait_for("the download dialog gone", lambda: not self.showing(dialog), timeout=5)
        # The window is the operator's again: the box can be let go.
        self.assertTrue(s.enabled(s.find("push button", "Disconnect")))

    def test_download_dialog_stands_above_the_main_window(self):
        self.connected()
        s = self.session
        dialog = self.start_master_upgrade(stall=True)
        wait_for("erasing", lambda: "Erasing Master Flash" in s.dialog_texts(dialog))

        def ids(name):
            out = _x(["xdotool", "search", "--onlyvisible", "--name", name], self.display)
            return [int(line) for line in out.split()]

        def stacking():
            out = _x(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], self.display)
            return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]

        main = wait_for("the main window's id", lambda: ids("^Nerivo Manager - "))
        download = wait_for("the dialog's id", lambda: ids("^Firmware Download$"))
        order = wait_for("both in the stacking list",
                         lambda: (o := stacking()) and main[0] in o and download[0] in o and o)
        print(f"stacking, bottom to top: {[hex(w) for w in order]}; main {hex(main[0])}, dialog {hex(download[0])}")
        self.assertGreater(order.index(download[0]), order.index(main[0]), "the dialog is below the main window")
        # The step also shows in the main window, for when the dialog is covered.
        main_window = next(s.app.getChildAtIndex(i) for i in range(s.app.childCount)
                           if s.app.getChildAtIndex(i).name.startswith("Nerivo Manager"))
        wait_for("the step in the process box",
                 lambda: any(t.startswith("Master: erasing, ") and t.endswith(" %")
                             for t in s.dialog_texts(main_window)))

    def test_close_question_stands_above_the_dialog_and_goes_with_the_upgrade(self):
        self.connected()
        s = self.session
        stalled_at = time.monotonic()
        dialog = self.start_master_upgrade(stall=True)
        wait_for("erasing", lambda: "Erasing Master Flash" in s.dialog_texts(dialog))

        def ids(name):
            out = _x(["xdotool", "search", "--onlyvisible", "--name", name], self.display)
            return [int(line) for line in out.split()]

        def stacking():
            out = _x(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], self.display)
            return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", out)]

        # The operator closes the main window as the window manager lets one.
        main = wait_for("the main window's id", lambda: ids("^Nerivo Manager - "))
        subprocess.run(["xdotool", "windowactivate", "--sync", str(main[0]), "key", "--clearmodifiers", "alt+F4"],
                       env=dict(os.environ, DISPLAY=self.display), check=True, timeout=10)
        question = self.box_saying("without usable firmware")
        download = wait_for("the dialog's id", lambda: ids("^Firmware Download$"))
        asking = wait_for("the question's id", lambda: ids("^Firmware upgrade in progress$"))
        # Its parent is the download dialog: window managers keep it above that.
        transient = _x(["xprop", "-id", str(asking[0]), "WM_TRANSIENT_FOR"], self.display)
        self.assertIn(hex(download[0]), transient)
        # Raised at every step, the download dialog must not cover it.
        for _ in range(10):
            order = stacking()
            self.assertGreater(order.index(asking[0]), order.index(download[0]),
                               f"the question is below the download dialog: {[hex(w) for w in order]}")
            time.sleep(0.3)
        # Unanswered, it goes when the upgrade ends: here the operator cancels
        # it in the download dialog, and the box takes the cancel.
        s.press(s.find("push button", "Cancel", root=dialog))
        s.control("flash-stall 1 off")
        self.box_saying("The firmware upgrade was cancelled")
        print(f"the upgrade ended {time.monotonic() - stalled_at:.1f} s after it started")
        wait_for("the close question gone", lambda: not self.showing(question), timeout=5)
        wait_for("the download dialog gone", lambda: not self.showing(dialog), timeout=5)
        self.assertTrue(s.enabled(s.find("push button", "Disconnect")), "the window stays open")
