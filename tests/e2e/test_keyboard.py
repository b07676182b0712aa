"""The window with the keyboard alone, by real key presses under a window
manager: Tab reaches the card tiles and the arrows move among them, and F5
during a run stops it only once the operator has said so."""

import time

from nerivo_e2e import ProgramTest, wait_for
from own_display import key, start_display, window_ids, x


class KeyboardTest(ProgramTest):

    def setUp(self):
        self.display = start_display(self)
        super().setUp()

    def focused(self):
        """The accessible name of the control that has the keyboard focus."""
        s = self.session
        for node in s._walk(s.app):
            try:
                if node.getState().contains(s.atspi.STATE_FOCUSED):
                    return node.name or node.getRoleName()
            except Exception:
                continue
        return None

    def main_window_ready(self):
        self.connected()
        main = wait_for("the main window's id", lambda: window_ids(self.display, "^Nerivo Manager"))
        # As the operator's click on the window would: it has the keyboard.
        x(["xdotool", "windowactivate", "--sync", str(main[0])], self.display)

    def test_tab_reaches_the_tiles_and_the_arrows_move_among_them(self):
        self.main_window_ready()
        s = self.session
        s.wait_find("label", "Module 3 port 5")  # the box's three slave modules are on the page
        key(self.display, "alt+1")  # the Port Status page
        # Once round the window: until the focus comes back where it started.
        trace = [self.focused()]
        for _ in range(60):
            key(self.display, "Tab")
            time.sleep(0.15)
            trace.append(self.focused())
            if trace[-1] == trace[0]:
                break
        print("focus trace:", " -> ".join(str(t) for t in trace))
        for tile in ("Module 0 port 0", "Module 1 port 5", "Module 3 port 0"):
            self.assertIn(tile, trace, f"Tab never reaches the tile {tile!r}")
        for _ in range(60):
            if self.focused() == "Module 1 port 5":
                break
            key(self.display, "Tab")
            time.sleep(0.15)
        # Down the column to port 0, right to module 2, left twice to the master.
        steps = [("Down", "Module 1 port 4"), ("Down", "Module 1 port 3"), ("Right", "Module 2 port 3"),
                 ("Up", "Module 2 port 4"), ("Left", "Module 1 port 4")]
        for arrow, expected in steps:
            key(self.display, arrow)
            wait_for(f"{arrow} to reach {expected}", lambda: self.focused() == expected, timeout=5)
        for arrow in ["Down"] * 4 + ["Left"]:
            key(self.display, arrow)
        wait_for("the master's tile from module 1 port 0", lambda: self.focused() == "Module 0 port 0", timeout=5)

    def test_f5_during_a_run_asks_before_it_stops(self):
        self.main_window_ready()
        s = self.session
        s.press_button("Start")
        s.wait_status("the run started (state 4, copying)", lambda f: f.get("state") == "4")
        s.wait_find("push button", "Stop")
        main = window_ids(self.display, "^Nerivo Manager")
        x(["xdotool", "windowactivate", "--sync", str(main[0])], self.display)
        # Twice, as a habitual refresh would: the run goes on, a question shows.
        key(self.display, "F5", "F5")
        question = s.dialog()
        self.assertIn("F5 stops the run", " ".join(s.dialog_texts(question)))
        time.sleep(1)
        self.assertEqual(s.fields("status 1").get("state"), "4", "the run stopped without the operator's word")
        s.press_button("Keep Running", root=question)
        time.sleep(1)
        self.assertEqual(s.fields("status 1").get("state"), "4", "Keep Running stopped the run")
        # Back to the main window once the question has gone.
        x(["xdotool", "windowactivate", str(main[0])], self.display)
        wait_for("the main window active again",
                 lambda: "Nerivo Manager" in x(["xdotool", "getactivewindow", "getwindowname"], self.display),
                 timeout=5)
        key(self.display, "F5")
        question = s.dialog()
        s.press_button("Stop the Run", root=question)
        s.wait_status("the run stopped", lambda f: f.get("state") not in ("4", "5"))
