"""The fault tier's faults as a benchmark: runs the tests of
tests/e2e/fault_box.py (CTest label `fault`) and reports, for each fault,
how quickly the window answered the X11 ping probe against the goal of
100 ms: the slowest answer, the 99th percentile and the share of pings over
100 ms. The tests themselves only hold the window to never freezing (no
ping unanswered for 1 s); the goal is this report's.

    xvfb-run -a -s '-screen 0 1280x1024x24 -noreset' python3 bench/e2e/fault_bench.py [BUILD_DIR]

Exit code: that of the tests (0 when they passed), whatever the figures.
"""

import json
import os
import subprocess
import sys
import tempfile

GOAL_MS = 100.0


def main(args):
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    build = os.path.abspath(args[0] if args else os.path.join(root, "build"))
    with tempfile.TemporaryDirectory() as folder:
        figures_path = os.path.join(folder, "figures.jsonl")
        env = dict(os.environ, GDK_BACKEND="x11", NO_AT_BRIDGE="1", NERIVO_E2E_REQUIRED="1",
                   NERIVO_FAULT_FIGURES=figures_path)
        tests = subprocess.run(["ctest", "--test-dir", build, "-L", "fault", "--output-on-failure"], env=env)
        rows = []
        if os.path.exists(figures_path):
            with open(figures_path) as lines:
                rows = [json.loads(line) for line in lines if line.strip()]
    print()
    print(f"{'fault':<58} {'pings':>6} {'slowest':>9} {'99th %':>8} {'over':>7}  goal {GOAL_MS:.0f} ms")
    for row in rows:
        share = 100.0 * row["over100"] / max(1, row["pings"])
        held = "held" if row["max_ms"] <= GOAL_MS else "missed"
        print(f"{row['what']:<58} {row['pings']:>6} {row['max_ms']:>7.0f}ms {row['p99_ms']:>6.0f}ms "
              f"{share:>6.1f}%  {held}")
    if not rows:
        print("no figures: the fault tier did not run (is it built, with X11 and duplicator-sim?)")
    return tests.returncode


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
