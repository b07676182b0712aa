"""The fault tier: the real program under a box that misbehaves (silent, its
IN endpoint halted, garbage in its stream, unplugged during a run, unplugged
and plugged in quickly again and again). Throughout, an X11 ping probe times
how quickly the window answers, as a window manager would to tell a hung
program. The window must never freeze: no ping may go unanswered for a
second, a bound that a fully loaded machine holds. Each test prints the
figures (slowest answer, 99th percentile, share over 100 ms); the goal of
answering within 100 ms is bench/e2e/fault_bench.py's, which runs these same
faults. Each test also checks the log line the fault should leave, that the
connection comes back by itself, and that the run display moves on again.
"""

import json
import os
import subprocess
import time

from nerivo_e2e import ProgramTest, wait_for

LOSS_LINE = "USB ERROR: Device connection failure: Device Timeout"
OUT_OF_STEP = "Stream out of step:"
# A freeze: a ping unanswered this long.
FREEZE_MS = 1000.0
# The answer time the benchmark measures against.
ANSWER_GOAL_MS = 100.0
# A page of the notebook that takes this long to show is a frozen window too.
# The page is asked for and seen through the accessibility bus and this
# test's own process, which a loaded machine slows as well (1.07 s was seen
# under full load while no ping waited a second): the bound is looser than
# the ping's.
PAGE_SECONDS = 3.0


class PingProbe:
    """x11-ping-probe on the program's window: pings it every 20 ms."""

    def __init__(self, pid):
        probe = os.environ.get("X11_PING_PROBE", "")
        if not probe or not os.access(probe, os.X_OK):
            raise AssertionError("x11-ping-probe is not built (X11_PING_PROBE)")
        self.process = subprocess.Popen([probe, str(pid), "20"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)

    def report(self):
        """The figures since the last report: pings, answered, max_ms, over100."""
        self.process.stdin.write("report\n")
        self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise AssertionError("x11-ping-probe ended")
        figures = dict(word.split("=", 1) for word in line.split())
        return {"pings": int(figures["pings"]), "answered": int(figures["answered"]),
                "max_ms": float(figures["max_ms"]), "over100": int(figures["over100"]),
                "p99_ms": float(figures["p99_ms"]), "window": figures["window"]}

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class FaultTest(ProgramTest):
    """The program on one box; the probe on its window from the first connection on."""

    SIM_ARGS = ()

    def setUp(self):
        super().setUp()
        s = self.session
        self.connected()
        self.pid = s.app.get_process_id()
        self.device_log = s.wait_find("text", "Device Log")
        self.debug_log = s.wait_find("text", "Debug Log")
        # The value, named by its caption; the caption itself reads "Elapsed Time:".
        self.elapsed = wait_for("the elapsed time", lambda: next(
            (n for n in s._walk(s.app) if n.getRoleName() == "label" and n.name == "Elapsed Time"), None))
        self.probe = PingProbe(self.pid)
        self.addCleanup(self.probe.stop)
        wait_for("the probe's first answer", lambda: self.probe.report()["answered"] > 0, timeout=10)

    # ---- what the window shows ----

    def tail(self, control, chars=6000):
        text = control.queryText()
        count = text.characterCount
        return text.getText(max(0, count - chars), count)

    def wait_logged(self, control, line, timeout):
        return wait_for(f"{line!r} in the {control.name}", lambda: line in self.tail(control), timeout, interval=0.5)

    def elapsed_text(self):
        return self.session.text(self.elapsed)

    def wait_run_moves(self, what, timeout=10.0):
        """Waits until the elapsed time shown changes twice: the run display moves."""
        first = self.elapsed_text()
        second = wait_for(f"{what}: the elapsed time to move on from {first}",
                          lambda: (t := self.elapsed_text()) != first and t, timeout, interval=0.2)
        wait_for(f"{what}: the elapsed time to move on from {second}",
                 lambda: self.elapsed_text() not in (first, second), timeout, interval=0.2)

    def wait_reconnected(self, timeout):
        s = self.session
        s.wait_status("the box's link open again", lambda f: f.get("link") == "1", timeout=timeout)
        s.wait_find("push button", "Disconnect", timeout=timeout)

    def start_run(self):
        s = self.session
        s.press_button("Start")
        s.wait_status("the run started (state 4, copying)", lambda f: f.get("state") == "4")
        self.wait_run_moves("the run")

    def switch_tab(self, title):
        """Selects a notebook page as a click on its tab does; returns the seconds it took to show."""
        s = self.session
        tab = s.wait_find("page tab", title)
        tabs = tab.parent
        index = next(i for i in range(tabs.childCount) if tabs.getChildAtIndex(i) == tab)
        began = time.monotonic()
        if not tabs.querySelection().selectChild(index):
            raise AssertionError(f"the tab {title!r} refused to be selected")
        wait_for(f"the page {title!r} selected", lambda: tab.getState().contains(s.atspi.STATE_SELECTED),
                 timeout=5, interval=0.01)
        return time.monotonic() - began

    def switch_pages_for(self, seconds, until=None):
        """Goes through the notebook's pages for `seconds` (or until `until()`
        holds); returns the longest a page took to show."""
        slowest = 0.0
        began = time.monotonic()
        while time.monotonic() - began < seconds and not (until and until()):
            for title in ("Information", "Device Log", "About", "Debug"):
                slowest = max(slowest, self.switch_tab(title))
            time.sleep(0.5)
        return slowest

    def assert_answered(self, what):
        figures = self.probe.report()
        share = 100.0 * figures["over100"] / max(1, figures["pings"])
        print(f"{what}: slowest answer {figures['max_ms']:.0f} ms, 99th percentile {figures['p99_ms']:.0f} ms, "
              f"{share:.1f} % of {figures['pings']} pings over {ANSWER_GOAL_MS:.0f} ms")
        keep = os.environ.get("NERIVO_FAULT_FIGURES")
        if keep:
            with open(keep, "a") as out:
                out.write(json.dumps({"test": self.id().rsplit(".", 1)[-1], "what": what,
                                      "pings": figures["pings"], "max_ms": figures["max_ms"],
                                      "p99_ms": figures["p99_ms"], "over100": figures["over100"]}) + "\n")
        self.assertGreater(figures["answered"], 0, f"{what}: the window never answered a ping")
        self.assertLess(figures["max_ms"], FREEZE_MS,
                        f"{what}: the window froze: a ping went {figures['max_ms']:.0f} ms unanswered "
                        f"({figures['over100']} of {figures['pings']} pings over {ANSWER_GOAL_MS:.0f} ms)")

    def resources(self):
        """Resident anonymous memory in KiB, threads and open files of the program."""
        with open(f"/proc/{self.pid}/status") as status:
            fields = dict(line.split(":", 1) for line in status if ":" in line)
        files = len(os.listdir(f"/proc/{self.pid}/fd"))
        # GLib's thread pool starts and retires its workers by itself.
        names = []
        for task in sorted(os.listdir(f"/proc/{self.pid}/task")):
            try:
                with open(f"/proc/{self.pid}/task/{task}/comm") as comm:
                    names.append(comm.read().strip())
            except OSError:
                pass
        own = [name for name in names if not name.startswith("pool-")]
        # The program's own memory: anonymous pages. File pages (libraries,
        # fonts, caches mapped in) come and go with the page cache.
        return int(fields["RssAnon"].split()[0]), len(own), files


class BoxFaults(FaultTest):

    def test_silent_box_for_30_seconds_then_answering(self):
        s = self.session
        self.start_run()
        s.control("silent 1 on")
        slowest = self.switch_pages_for(30)
        print(f"slowest page: {slowest:.2f} s")
        self.assertLess(slowest, PAGE_SECONDS, f"a page took {slowest:.2f} s to show while the box was silent")
        # Thirty seconds are not enough to give the box up: its empty reads
        # (the first ones wait 10 s each) are marked in the debug log, one
        # dot each, and the connection holds.
        last_line = self.tail(self.debug_log, 2000).rsplit("\n", 1)[-1]
        self.assertGreaterEqual(last_line.count("."), 2, f"the empty reads marked in the debug log: {last_line!r}")
        self.assertNotIn(LOSS_LINE, self.tail(self.device_log))
        self.assert_answered("30 s of a silent box")

        s.control("silent 1 off")
        self.wait_run_moves("the box answering again", timeout=15)
        self.assertEqual(s.fields("status 1").get("link"), "1")
        self.assert_answered("the silent box answering again")

    def test_silent_box_given_up_then_answering(self):
        s = self.session
        s.control("silent 1 on")
        began = time.monotonic()
        slowest = self.switch_pages_for(70, until=lambda: LOSS_LINE in self.tail(self.device_log))
        self.assertIn(LOSS_LINE, self.tail(self.device_log), "the silent box is given up")
        print(f"the silent box was given up after {time.monotonic() - began:.1f} s")
        s.wait_find("push button", "Connect")
        # Still attached and still silent: the program asks it who it is now
        # and then, never holding up the window.
        slowest = max(slowest, self.switch_pages_for(10))
        print(f"slowest page: {slowest:.2f} s")
        self.assertLess(slowest, PAGE_SECONDS, f"a page took {slowest:.2f} s to show while the box was silent")
        self.assert_answered("a silent box given up")

        s.control("silent 1 off")
        self.wait_reconnected(timeout=45)
        s.wait_find("push button", "Start")
        self.assert_answered("the silent box answering again")

    def test_in_endpoint_halted(self):
        s = self.session
        s.control("fault 1 0x86 halt")
        self.wait_logged(self.device_log, LOSS_LINE, timeout=20)
        self.wait_reconnected(timeout=30)
        self.start_run()
        self.assert_answered("a halted IN endpoint")

    def test_garbage_during_a_run(self):
        s = self.session
        self.start_run()
        # Seed 1's first header announces 16,034 bytes: more than any frame holds.
        s.control("garbage 1 64 1")
        self.wait_logged(self.debug_log, OUT_OF_STEP, timeout=5)
        # Back in step, the next elapsed-time ticks of the box (one a second)
        # show without delay: twice within 3 s, on a loaded machine too.
        began = time.monotonic()
        self.wait_run_moves("after the garbage", timeout=3)
        print(f"the elapsed time moved twice {time.monotonic() - began:.1f} s after the garbage was seen")
        self.assert_answered("garbage during a run")

    def test_unplug_during_a_run_and_plug_back(self):
        s = self.session
        self.start_run()
        s.control("unplug 1")
        self.wait_logged(self.device_log, LOSS_LINE, timeout=15)
        s.wait_find("push button", "Connect")
        s.control("plug 1")
        self.wait_reconnected(timeout=30)
        # The box went on copying while it was away; the display follows it again.
        self.assertEqual(s.fields("status 1").get("phase"), "copy")
        self.wait_run_moves("after plugging back")
        self.assert_answered("an unplug during a run")


class Cycles(FaultTest):
    # The memory counted is what the program holds, not how glibc keeps what
    # was freed: one malloc arena (a thread started anew for each connection
    # would otherwise touch a fresh arena of its own), and large blocks
    # always mapped and given back when freed (glibc otherwise raises its
    # mapping threshold after the first large free and keeps later ones in
    # the heap). Without these, one-off steps of 6-10 MB showed.
    PROGRAM_ENV = {"GLIBC_TUNABLES": "glibc.malloc.arena_max=1:glibc.malloc.mmap_threshold=131072:"
                                     "glibc.malloc.trim_threshold=131072"}

    def test_quick_unplug_plug_cycles(self):
        s = self.session

        def cycle():
            s.control("unplug 1")
            time.sleep(0.3)
            s.control("plug 1")
            time.sleep(0.7)

        def settled():
            self.wait_reconnected(timeout=30)
            s.wait_find("push button", "Start")
            time.sleep(2)
            return self.tail(self.device_log, 400000).count("Connected to "), self.resources()

        # A few cycles first, so that what the program makes once (caches,
        # the look for boxes, the link's threads) is there before the count.
        for _ in range(5):
            cycle()
        counts = [settled()]
        # Two rounds of 20: a one-off allocation (a step of about 4 MB shows
        # at some point of the first cycles, once) can fall in one round; a
        # leak shows in both.
        for _ in range(2):
            for _ in range(20):
                cycle()
            counts.append(settled())
        connections = [b[0] - a[0] for a, b in zip(counts, counts[1:])]
        figures = [c[1] for c in counts]
        print(f"connections in each round of 20 cycles: {connections}")
        print(f"RSS (anonymous) KiB, threads, open files: {figures}")
        self.assertGreaterEqual(min(connections), 3, "the program reconnects during the cycles")
        for before, after in zip(figures, figures[1:]):
            self.assertEqual(after[1], before[1], "threads before and after the cycles")
            self.assertEqual(after[2], before[2], "open files before and after the cycles")
        # The logs keep every line (about 12 KiB of text and its layout a
        # cycle); a leak of 50 KiB a cycle would show in both rounds.
        growth = [b[0] - a[0] for a, b in zip(figures, figures[1:])]
        self.assertLessEqual(min(growth), 1024, f"the program's memory grew in both rounds: {growth} KiB")
        self.assert_answered("45 quick unplug/plug cycles")
