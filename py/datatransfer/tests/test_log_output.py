"""Where the lines of a program without a log configuration and without a logger of its own go."""
import os
import subprocess
import sys

from support import free_port

# The README's way of using the module: None for the logger. No broker listens on the URI, so the
# middleware's client has something to report.
PROGRAM = """
import VyxDataTransfer as V
p = V.VyxDataPublisher(None)
p.SetBufferSize(1024, 4)
print("registered:", p.RegisterPublisher("wsn.rr://127.0.0.1:PORT", "nolog"), flush=True)
"""


def test_program_without_logger_or_log_configuration_logs_the_middleware_to_standard_output():
    env = {key: value for key, value in os.environ.items() if key != "VYX_LOGCONFIG_PATH"}
    result = subprocess.run([sys.executable, "-c", PROGRAM.replace("PORT", str(free_port()))], env=env,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "registered: -1" in result.stdout, result.stdout + result.stderr
    assert "log4cplus:ERROR" not in result.stderr, result.stderr
