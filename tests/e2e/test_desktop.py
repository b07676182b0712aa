"""The program among other windows under a window manager, on the screens
operators have: losing a box never takes the focus from another program
(the window asks for attention instead), and the remembered window place
comes back on 1366x768 and 1024x600."""

import os
import subprocess
import time
import unittest

from nerivo_e2e import ProgramTest, Session, SkipSession, wait_for
from own_display import active_window, outer_geometry, start_display, window_ids, window_state, x


class BoxLostTest(ProgramTest):

    def setUp(self):
        self.display = start_display(self)
        super().setUp()

    def test_losing_the_box_asks_for_attention_and_leaves_the_focus_alone(self):
        self.connected()
        s = self.session
        other = subprocess.Popen(["xmessage", "-name", "another-program", "another program"],
                                 env=dict(os.environ, DISPLAY=self.display), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(other.kill)
        theirs = wait_for("the other program's window", lambda: window_ids(self.display, "^another-program$"))
        x(["xdotool", "windowactivate", "--sync", str(theirs[0])], self.display)
        wait_for("the other program active", lambda: active_window(self.display) == theirs[0], timeout=5)
        main = window_ids(self.display, "^Nerivo Manager")[0]
        s.control("unplug 1")
        s.wait_find("push button", "Connect")
        # The time the focus was taken in, and more.
        time.sleep(4)
        self.assertEqual(active_window(self.display), theirs[0], "losing the box took the focus")
        self.assertIn("_NET_WM_STATE_DEMANDS_ATTENTION", window_state(self.display, main),
                      "the window does not ask for attention")


class WindowPlaceTest(unittest.TestCase):
    """The program started with a remembered place on a small screen."""

    def start(self, screen, place):
        display = start_display(self, *screen)
        session = Session()
        self.addCleanup(session.stop)
        folder = os.path.join(session.home, ".config", "nerivo-manager")
        os.makedirs(folder)
        with open(os.path.join(folder, "settings.conf"), "w") as f:
            f.write("# Nerivo Manager: what it remembers between runs\nwindow=%d,%d,%d,%d,0\n" % place)
        try:
            session.start()
        except SkipSession as reason:
            if os.environ.get("NERIVO_E2E_REQUIRED"):
                self.fail(f"the end-to-end tests must run here, but: {reason}")
            self.skipTest(str(reason))
        return display, session

    def check_place(self, screen, place):
        display, session = self.start(screen, place)
        main = wait_for("the main window", lambda: window_ids(display, "^Nerivo Manager"))[0]
        # Placed once the window manager has had its say.
        time.sleep(1.5)
        shown = outer_geometry(display, main)
        state = window_state(display, main)
        print(f"screen {screen}: remembered {place}, shown {shown}, state {state.strip()}")
        self.assertNotIn("MAXIMIZED", state, "the window opened maximised over the remembered size")
        # The size is the remembered one; the place is within the frame's
        # title bar of it (the toolkit and the window manager count the frame
        # each their own way), far from where the window manager puts a
        # window of its own accord.
        for got, wanted, what, slack in zip(shown, place, ("x", "y", "width", "height"), (25, 25, 2, 2)):
            self.assertLessEqual(abs(got - wanted), slack, f"{what}: {got} instead of {wanted}")

    def test_the_remembered_place_comes_back_on_1366x768(self):
        self.check_place((1366, 768), (120, 60, 1000, 640))

    def test_the_remembered_place_comes_back_on_1024x600(self):
        self.check_place((1024, 600), (100, 40, 900, 540))
