"""Run records through the real program: one that cannot be written when its
run ends is kept on disk as it ends, outlives the program, and is written at
the next start."""

import json
import os

from nerivo_e2e import ProgramTest, wait_for


class RecordsTest(ProgramTest):

    SIM_ARGS = ("--time-scale", "200", "--cards", "2")

    def test_a_record_not_written_outlives_the_program_and_is_written_at_the_next_start(self):
        self.connected()
        s = self.session
        data = os.path.join(s.home, ".local", "share", "nerivo-manager")
        runs = os.path.join(data, "runs")
        pending = os.path.join(data, "pending-runs")
        # A file where the records folder belongs: no record can be written.
        os.makedirs(data, exist_ok=True)
        with open(runs, "w") as f:
            f.write("x")
        s.press_button("Start")
        s.wait_status("the run done (state 8)", lambda f: f.get("state") == "8", timeout=40)

        def kept():
            names = sorted(os.listdir(pending)) if os.path.isdir(pending) else []
            return [n for n in names if n.endswith(".json")] or None
        waiting = wait_for("the record kept as pending", kept)
        self.assertEqual(len(waiting), 1, waiting)

        s.end_program()
        self.assertEqual(kept(), waiting, "the pending record outlives the program")
        os.unlink(runs)
        s.relaunch()

        def written():
            names = sorted(os.listdir(runs)) if os.path.isdir(runs) else []
            return names if len(names) == 3 else None
        names = wait_for("the record written at the next start", written)
        stem = waiting[0][:-len(".json")]
        self.assertEqual(names, [stem + ".csv", stem + ".html", stem + ".json"])
        wait_for("the pending record taken out", lambda: kept() is None)
        with open(os.path.join(runs, stem + ".json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["ended"], "done")
        self.assertEqual(record["summary"]["passed"], 6)
