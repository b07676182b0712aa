"""A box that waits for the operator holds nothing else up: the program goes
on polling the duplicator and updating the run display while it is open."""

from nerivo_e2e import ProgramTest, wait_for


class PromptTest(ProgramTest):

    def elapsed(self):
        s = self.session
        label = wait_for("the elapsed time", lambda: next(
            (n for n in s._walk(s.app) if n.getRoleName() == "label" and n.name == "Elapsed Time"), None))
        return lambda: s.text(label)

    def test_the_run_display_moves_while_a_box_waits_for_its_answer(self):
        s = self.session
        self.connected()
        elapsed = self.elapsed()
        page = s.page("Duplication Settings")
        s.press_button("Read Settings", root=page)
        box = s.dialog()
        self.assertIn("Settings Read Successfully", s.dialog_texts(box))

        # The box is left open; the duplicator's own start key begins a run.
        self.assertIn("ok", s.control("start 1"))
        s.wait_status("the run under way on the box", lambda f: f.get("state") in ("4", "6"))
        first = wait_for("an elapsed time shown", lambda: (t := elapsed()) not in ("", "00:00:00") and t, timeout=20)
        wait_for(f"the elapsed time to move on from {first} with the box still open",
                 lambda: elapsed() != first, timeout=20)
        self.assertTrue(box.getState().contains(s.atspi.STATE_SHOWING), "the box is still waiting")
        wait_for("the Stop button of the run", lambda: s.find("push button", "Stop"))

        # Answered, the box goes, and the buttons it held are usable again.
        s.press_button("OK", root=box)
        wait_for("the box gone", lambda: not box.getState().contains(s.atspi.STATE_SHOWING))
        s.press_button("Stop")
        s.wait_status("the run stopped on the box", lambda f: f.get("state") not in ("4", "5", "6", "7"))
