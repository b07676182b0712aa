"""The History page through the real program, by real key presses: a run
under the virtual box is listed once it ends, and a search by one of its
card serial numbers finds that run and the card's port."""

import glob
import json
import os

from nerivo_e2e import ProgramTest, wait_for
from own_display import key, start_display, window_ids, x


class HistoryTest(ProgramTest):

    SIM_ARGS = ("--time-scale", "200", "--cards", "2")

    def setUp(self):
        self.display = start_display(self, 1366, 768)
        super().setUp()

    def test_a_run_appears_on_the_history_page_and_its_card_serial_finds_it(self):
        self.connected()
        s = self.session
        main = wait_for("the main window's id", lambda: window_ids(self.display, "^Nerivo Manager"))
        x(["xdotool", "windowactivate", "--sync", str(main[0])], self.display)
        key(self.display, "alt+7")
        status = s.wait_find("label", "History status")
        wait_for("the empty history told", lambda: s.text(status) == "No runs match.")

        s.press_button("Start")
        s.wait_status("the run done (state 8)", lambda f: f.get("state") == "8", timeout=40)
        runs = os.path.join(s.home, ".local", "share", "nerivo-manager", "runs")
        records = wait_for("the run's record", lambda: glob.glob(os.path.join(runs, "*.json")) or None)
        with open(records[0], encoding="utf-8") as f:
            record = json.load(f)
        # The page looks again by itself once the run is stored.
        wait_for("the run listed", lambda: s.text(status) == "1 run.")

        card = next(p for p in record["ports"] if p["result"] == "passed")
        field = s.wait_find("text", "Card serial")
        s.set_text(field, card["cardSerial"])
        s.press_button("Find Card")
        found = wait_for("the card found", lambda: s.text(status) if s.text(status).startswith("Card ") else None)
        self.assertIn(f"on box {record['box']['serialNumber']}, module {card['module']} port {card['port']}, passed",
                      found)


class WornPortTest(ProgramTest):

    SIM_ARGS = ("--time-scale", "400", "--cards", "6")

    def setUp(self):
        self.display = start_display(self, 1366, 768)
        super().setUp()

    def test_a_port_the_box_fails_run_after_run_is_marked_on_the_grid(self):
        self.connected()
        s = self.session
        main = wait_for("the main window's id", lambda: window_ids(self.display, "^Nerivo Manager"))
        x(["xdotool", "windowactivate", "--sync", str(main[0])], self.display)
        self.assertEqual(s.control("fail-card 1 2 1"), "ok")  # a bad card that stays in its port
        for run in range(4):
            s.press_button("Start")
            s.wait_status(f"run {run + 1} done (state 8)", lambda f: f.get("state") == "8", timeout=30)
            s.press_button("Reset")
            s.wait_find("push button", "Start")
        key(self.display, "alt+7")
        status = s.wait_find("label", "History status")
        wait_for("the four runs listed", lambda: s.text(status) == "4 runs.")
        s.press(s.wait_find("check box", "Mark worn ports on the grid"))
        key(self.display, "alt+1")

        def worn():
            names = [n.name for n in s._walk(s.app) if s._matches(n, "label", None) and ", worn: " in (n.name or "")]
            return names or None
        names = wait_for("a worn tile", worn)
        self.assertEqual(len(names), 1, names)
        self.assertTrue(names[0].startswith("Module 2 port 1, worn: Module 2 port 1: 4 of 4 cards failed (100.0 %) "
                                            "over the last 4 runs"), names[0])
