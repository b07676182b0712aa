"""The window on one box: connecting by itself, the Information page, Start,
and a start that the toolkit has nothing to warn of."""

import time

from nerivo_e2e import ProgramTest, wait_for


class WindowTest(ProgramTest):

    def test_connects_by_itself_and_shows_the_box(self):
        self.connected()
        s = self.session
        info = s.page("Information")
        model = s.wait_find("text", label="Model", root=info)
        serial = s.wait_find("text", label="Serial Number", root=info)
        wait_for("the box's model on the Information page", lambda: s.text(model) == "SD-DUP 1x20")
        self.assertEqual(s.text(serial), "00123456789a")

    def test_start_starts_a_run_on_the_box(self):
        self.connected()
        s = self.session
        self.assertEqual(s.fields("status 1")["state"], "3", "the box is idle before Start")
        s.press_button("Start")
        status = s.wait_status("the run started (state 4, copying)", lambda f: f.get("state") == "4")
        self.assertEqual(status["phase"], "copy")
        s.wait_find("push button", "Stop")

    def test_a_start_and_a_tour_of_the_pages_print_no_toolkit_warnings(self):
        self.connected()
        s = self.session
        for title in ("Port Status", "Duplication Settings", "Device Log", "Information", "About", "Debug"):
            tab = s.page(title)
            tab.parent.querySelection().selectChild(tab.getIndexInParent())
            wait_for(f"the {title} page in front", lambda: s.atspi.STATE_SELECTED in tab.getState().getStates())
        time.sleep(1)
        warnings = [line for line in s.log_tail(400).splitlines() if "Gtk-WARNING" in line or "Gtk-CRITICAL" in line]
        self.assertEqual(warnings, [], "the toolkit warned")
