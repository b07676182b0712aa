"""The command line against the running program: a script starts runs, waits
for them, watches them and is refused what it may not do."""

import json
import os
import signal
import subprocess
import time

from nerivo_e2e import ProgramTest, wait_for


class CommandLineTest(ProgramTest):

    def cli_env(self):
        """The program's own environment: its runtime folder (the socket) and
        its home (the history)."""
        home = self.session.home
        env = dict(os.environ, HOME=home)
        for name, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                          ("XDG_STATE_HOME", ".local/state"), ("XDG_CACHE_HOME", ".cache")):
            env[name] = os.path.join(home, sub)
        env.pop("DISPLAY", None)  # the client needs none
        return env

    def cli(self, *words, timeout=45):
        done = subprocess.run([self.session.manager, *words], env=self.cli_env(), capture_output=True, text=True,
                              timeout=timeout)
        return done.returncode, done.stdout, done.stderr

    def small_image(self, name="line.img", size=1_000_000):
        path = os.path.join(self.session.home, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def image_source(self):
        """Makes "Image File" the box's data source, saved, as an operator
        does (a run from a small image is over in seconds)."""
        self.connected()
        s = self.session
        page = s.page("Duplication Settings")
        mode = s.wait_find("combo box", label="Operation Mode", root=page)
        wait_for("the box's settings in the form", lambda: s.chosen(mode) == "Duplicate Only")
        s.choose(s.wait_find("combo box", label="Duplication Data Source", root=page), "Image File")
        s.press_button("Save Settings *", root=page)
        box = s.dialog()
        s.press_button("OK", root=box)
        wait_for("the record saved on the box", lambda: s.fields("settings 1")["dataSource"] == "1")

    def test_start_with_an_image_and_wait_ends_0_with_the_record(self):
        s = self.session
        path = self.small_image()
        self.image_source()
        self.assertTrue(s.control(f"expect-image 1 {path}").startswith("ok"))

        code, out, err = self.cli("--start", "--image", path, "--wait", "--json")
        self.assertEqual(code, 0, err)
        answer = json.loads(out.strip().splitlines()[-1])
        self.assertEqual((answer["version"], answer["ok"], answer["exit"]), (1, True, 0))
        with open(answer["record"]["path"], encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual(record["ended"], answer["record"]["ended"])
        self.assertEqual(record["summary"]["passed"], answer["record"]["passed"])
        self.assertGreater(answer["record"]["passed"], 0)
        self.assertEqual(record["summary"]["failed"], 0)
        self.assertEqual(s.fields("status 1")["image-check"], "ok", "the file was the run's source")

        # The history has the run, as the record has it.
        def stored():
            code, out, _ = self.cli("--history", "--json")
            runs = json.loads(out)["runs"] if code == 0 else []
            return runs[0] if runs else None
        run = wait_for("the run in the history", stored)
        self.assertEqual((run["passed"], run["failed"], run["image"]), (record["summary"]["passed"], 0, "line.img"))

    def test_a_failing_card_ends_1(self):
        s = self.session
        self.image_source()
        self.assertIn("ok", s.control("fail-card 1 1 3"))
        code, out, err = self.cli("--start", "--image", self.small_image(), "--wait", "--json")
        self.assertEqual(code, 1, out + err)
        answer = json.loads(out.strip().splitlines()[-1])
        self.assertEqual(answer["exit"], 1)
        self.assertGreaterEqual(answer["record"]["failed"], 1)

    def test_a_damaged_image_ends_2_and_nothing_starts(self):
        s = self.session
        raw = os.path.join(s.home, "card.img")
        with open(raw, "wb") as f:
            f.write(bytes(range(256)) * 4096 + os.urandom(1 << 20))
        subprocess.run(["gzip", "-n", raw], check=True)
        path = raw + ".gz"
        with open(path, "rb") as f:
            data = bytearray(f.read())
        data[len(data) // 2] ^= 0x10  # only the CRC-32 tells
        with open(path, "wb") as f:
            f.write(data)
        self.image_source()

        code, out, err = self.cli("--start", "--image", path, "--wait")
        self.assertEqual(code, 2, out + err)
        self.assertIn("The image file cannot be used: the gzip data is damaged", err)
        self.assertEqual(s.fields("status 1")["state"], "3", "the box was not told to start")

    def test_bad_requests_are_refused_with_their_code(self):
        self.connected()
        cases = [
            (("--status", "--box", "00000000BEEF"), 4, "no box 00000000BEEF"),
            (("--stop",), 2, "no run to stop"),
            (("--start", "--box", "xyz"), 2, "12 hex digits"),
            (("--watch", "--image", "/a.img"), 2, "go with --start"),
        ]
        for words, want, reason in cases:
            code, out, err = self.cli(*words)
            self.assertEqual(code, want, (words, out, err))
            self.assertIn(reason, err, words)
        code, out, err = self.cli("--status", "--json")
        self.assertEqual(code, 0, err)
        status = json.loads(out)
        self.assertEqual(status["box"]["state"], "Ready")
        # Each shows in the Device Log as coming from the command line.
        log = self.session.wait_find("text", "Device Log").queryText()
        wait_for("the commands in the Device Log",
                 lambda: all(line in log.getText(0, log.characterCount) for line in (
                     "Command line: stop refused: no run to stop", "Command line: status --box 00000000BEEF",
                     "Command line: status\r\n")))

    def test_a_box_lost_during_a_run_waited_for_ends_4(self):
        s = self.session
        self.connected()
        waiting = subprocess.Popen([s.manager, "--start", "--wait"], env=self.cli_env(), stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        try:
            s.wait_status("the run under way", lambda f: f.get("state") == "4")
            self.assertIn("ok", s.control("unplug 1"))
            out, err = waiting.communicate(timeout=20)
        finally:
            if waiting.poll() is None:
                waiting.kill()
        self.assertEqual(waiting.returncode, 4, out + err)
        self.assertIn("was lost", err)

    def test_the_operator_comes_first(self):
        s = self.session
        self.connected()
        page = s.page("Duplication Settings")
        mode = s.wait_find("combo box", label="Operation Mode", root=page)
        wait_for("the box's settings in the form", lambda: s.chosen(mode) == "Duplicate Only")
        s.choose(mode, "Duplicate & Verify")
        s.wait_find("push button", "Save Settings *", root=page)  # the page marks its unsaved edit
        code, _, err = self.cli("--start")
        self.assertEqual(code, 2, err)
        self.assertIn("unsaved edits", err)
        # A question open in the window is not answered by a command.
        s.press_button("Save Settings *", root=page)
        box = s.dialog()
        for words in (("--start",), ("--reset",)):
            code, _, err = self.cli(*words)
            self.assertEqual(code, 2, err)
            self.assertIn("a question is open in the window", err)
        self.assertIn("Settings Saved Successfully", s.dialog_texts(box), "the question still waits for the operator")
        s.press_button("OK", root=box)
        self.assertEqual(s.fields("status 1")["state"], "3", "nothing started")

    def test_watch_json_prints_the_run_in_order(self):
        s = self.session
        self.image_source()
        path = self.small_image()
        watch = subprocess.Popen([s.manager, "--watch", "--json"], env=self.cli_env(), stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True)
        try:
            first = watch.stdout.readline()
            self.assertEqual(json.loads(first)["ok"], True, first)
            code, out, err = self.cli("--start", "--image", path, "--wait")
            self.assertEqual(code, 0, out + err)
            time.sleep(1)  # the run's end event goes out with the answer; a moment for it to arrive
        finally:
            watch.send_signal(signal.SIGINT)
            rest, _ = watch.communicate(timeout=10)
        self.assertEqual(watch.returncode, 0)
        events = [json.loads(line) for line in rest.splitlines()]  # every line valid JSON
        kinds = [e["event"] for e in events]
        self.assertTrue(all(e["version"] == 1 for e in events))
        self.assertIn("run-started", kinds)
        self.assertIn("run-ended", kinds)
        self.assertLess(kinds.index("run-started"), kinds.index("run-ended"))
        cards = [i for i, k in enumerate(kinds) if k == "card"]
        self.assertTrue(cards, kinds)
        self.assertTrue(all(kinds.index("run-started") < i < kinds.index("run-ended") for i in cards), kinds)
        self.assertTrue(events[kinds.index("run-ended")]["record"]["path"].endswith(".json"))

    def test_another_users_connection_is_refused(self):
        s = self.session
        self.connected()
        runtime = os.environ["XDG_RUNTIME_DIR"]
        socket_path = os.path.join(runtime, "nerivo-manager", "instance")
        # The folders opened as by a mistake: only the peer's credentials stand.
        for folder in (s.folder, runtime, os.path.dirname(socket_path)):
            os.chmod(folder, 0o711)
        os.chmod(socket_path, 0o666)
        # Connected, it may be hung up on before or after its request is sent.
        probe = ("import socket,sys\n"
                 "c=socket.socket(socket.AF_UNIX);c.settimeout(10);c.connect(sys.argv[1])\n"
                 "try:\n"
                 " c.sendall(b'{\"version\":1,\"command\":\"start\"}\\n')\n"
                 " print(repr(c.recv(4096)))\n"
                 "except (BrokenPipeError, ConnectionResetError):\n print(repr(b''))\n")
        done = subprocess.run(["setpriv", "--reuid", "nobody", "--regid", "nogroup", "--clear-groups",
                               "/usr/bin/python3", "-c", probe, socket_path], capture_output=True, text=True,
                              timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.strip(), "b''", "hung up on, unanswered")
        self.assertEqual(s.fields("status 1")["state"], "3", "nothing started")
        # The same request from this user is served.
        code, out, err = self.cli("--status")
        self.assertEqual(code, 0, err)
