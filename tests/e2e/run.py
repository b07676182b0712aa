"""Runs one end-to-end test in a D-Bus session of its own:
    run.py MODULE TEST      e.g. run.py test_window test_connects_by_itself
Exit code 0 passed, 1 failed, 77 skipped (CTest's skip code; the reason is
printed). The whole run is bounded by NERIVO_E2E_TIMEOUT seconds (default 50).
"""

import os
import shutil
import signal
import sys
import unittest

SKIPPED = 77
SESSION_MARK = "NERIVO_E2E_IN_SESSION"


def skip(reason):
    if os.environ.get("NERIVO_E2E_REQUIRED"):
        print(f"FAILED: the end-to-end tests must run here, but {reason}")
        sys.exit(1)
    print(f"SKIPPED: {reason}")
    sys.exit(SKIPPED)


def in_own_session(args):
    """Starts this script again inside dbus-run-session, so that the program,
    its accessibility bus and the test share a session bus of their own."""
    if not shutil.which("dbus-run-session"):
        skip("dbus-run-session is missing (install dbus)")
    env = dict(os.environ, **{SESSION_MARK: "1"})
    os.execvpe("dbus-run-session", ["dbus-run-session", "--", sys.executable, os.path.abspath(__file__), *args], env)


def main(args):
    if len(args) != 2:
        print(__doc__)
        return 2
    if not os.environ.get(SESSION_MARK):
        in_own_session(args)
    module_name, test_name = args
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

    def out_of_time(signum, frame):
        raise TimeoutError("the test ran out of time")

    signal.signal(signal.SIGALRM, out_of_time)
    signal.alarm(int(os.environ.get("NERIVO_E2E_TIMEOUT", "50")))

    suite = unittest.defaultTestLoader.loadTestsFromName(module_name)
    chosen = unittest.TestSuite(t for group in suite for t in group if t._testMethodName == test_name)
    if chosen.countTestCases() != 1:
        print(f"no test {test_name} in {module_name}")
        return 2
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(chosen)
    if result.skipped and result.wasSuccessful():
        print(f"SKIPPED: {result.skipped[0][1]}")
        return SKIPPED
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
