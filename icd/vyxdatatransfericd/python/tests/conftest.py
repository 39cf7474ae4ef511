import os
import sys


def pytest_unconfigure(config):
    # The test process's own interpreter finalisation sometimes hangs after every test has passed (a thread
    # of the middleware left from the tests; not yet found). Exit scenarios are tested in child
    # interpreters; this process ends with pytest's verdict instead of waiting.
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(config._vyx_exitstatus if hasattr(config, "_vyx_exitstatus") else 0)


def pytest_sessionfinish(session, exitstatus):
    session.config._vyx_exitstatus = int(exitstatus)
