"""The window on one box: connecting by itself, the Information page, Start."""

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
