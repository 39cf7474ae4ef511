"""Where the middleware's lines go in a program that makes no log configuration: its standard output is its
own, unless it logs through a VyxLogger (which logs everything to standard output without a properties file)."""
import os
import re
import subprocess
import sys

import pytest

from support import free_port

LOG_LINE = re.compile(r"(TRACE|DEBUG|INFO|WARN|ERROR|FATAL) - ")

# The README's way of using the module: None for the logger, or a logger of the program's. No broker listens
# on the URI, so the middleware's client has something to report.
PROGRAM = """
import VyxDataTransfer as V
import VyxUtils
PRELUDE
p = V.VyxDataPublisher(LOGGER)
p.SetBufferSize(1024, 4)
print("registered:", p.RegisterPublisher("wsn.rr://127.0.0.1:PORT", "nolog"), flush=True)
"""


# A logger that ended before the middleware's first object took the configuration it made with it: the program
# is one without a configuration again.
@pytest.mark.parametrize("prelude, logger, middleware_on", [
    ("", "None", "stderr"),
    ("", 'VyxUtils.VyxLogger("prog")', "stdout"),
    ('ended = VyxUtils.VyxLogger("ended")\ndel ended', "None", "stderr"),
], ids=["without-logger", "with-vyxlogger", "vyxlogger-ended-before"])
def test_middleware_lines_go_to_standard_error_unless_the_program_logs_through_a_vyxlogger(prelude, logger,
                                                                                            middleware_on):
    env = {key: value for key, value in os.environ.items() if key != "VYX_LOGCONFIG_PATH"}
    program = PROGRAM.replace("PRELUDE", prelude).replace("LOGGER", logger).replace("PORT", str(free_port()))
    result = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    both = result.stdout + result.stderr
    assert result.returncode == 0, both
    assert [line for line in result.stdout.splitlines() if not LOG_LINE.match(line)] == ["registered: -1"], both
    logged = {name: any(LOG_LINE.match(line) for line in text.splitlines())
              for name, text in (("stdout", result.stdout), ("stderr", result.stderr))}
    assert logged == {"stdout": middleware_on == "stdout", "stderr": middleware_on == "stderr"}, both
    assert "log4cplus" not in result.stderr, both
