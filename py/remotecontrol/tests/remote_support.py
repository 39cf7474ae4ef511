"""Helpers of the VyxRemoteLib tests: the remote-client test program and a Python viewer stand-in."""
import os
import signal
import subprocess
import sys
import threading
from pathlib import Path

from support import BIN, Process, free_port, wait_until

HERE = Path(__file__).resolve().parent
CLIENT = BIN / "vyx-remotecontrol-test-client"
TEST_VIEWER = BIN / "vyx-remotecontrol-test-viewer"
BUSY = "Server is active! Another remote command is in process."
# The reply to a "stop_remote" that stopped a command, and the error text its client then receives.
STOPPED = "Remote command stopped. Remote server available."
# What the client library's Run returns when no reply came in time.
FAILED = "Configured timeout elapsed"
# How the client library's Run reports a command callable that raised.
CALLABLE_FAILED = "Code:7 Message:VyxRemoteLib: the command callable failed: "


def new_uri():
    return f"wsn.rr://127.0.0.1:{free_port()}"


def client(uri, command, *arguments, timeout="-f", widget="w1"):
    """Runs the remote-client program; its reply, or None when it printed none. The default waits for
    ever: a reply that never comes makes the test time out rather than pass by a time-out of the client."""
    args = [str(CLIENT), "-s", uri, "-i", widget, "-c", command]
    if arguments:
        args += ["-a", *arguments]
    args += [timeout] if timeout == "-f" else ["-t", timeout]
    out = subprocess.run(args, capture_output=True, timeout=120).stdout
    start = out.find(b"REPLY[")
    if start < 0:
        return None
    return out[start + 6:out.rfind(b"]")].decode(errors="replace")


def wait_serving(uri):
    """True once the server on uri answers "list_commands"."""
    return wait_until(lambda: (client(uri, "list_commands", timeout="2") or "").startswith("Supported commands:"),
                      60, step=0.1)


def signal_x_client(xvfb_run, number):
    """Sends signal `number` to the program that the xvfb-run process `xvfb_run` (a Popen) runs, not to the X
    server it started for it: as from a terminal whose Ctrl-C reaches the program alone."""
    found = []
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text() if entry.name.isdigit() else ""
        except OSError:  # ended meanwhile
            continue
        # The fields after the command name, which may hold spaces: state, parent's process id, ...
        fields = stat[stat.rfind(")") + 2:].split()
        if fields[1:2] == [str(xvfb_run.pid)] and not stat.startswith(f"{entry.name} (Xvfb)"):
            found.append(int(entry.name))
    assert len(found) == 1, found
    os.kill(found[0], number)


def python_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    return env


class InteractiveProcess(Process):
    """A child process with its standard input open; closing it ends the programs these tests drive."""

    def __init__(self, args, env=None):
        self.lines = []
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def close(self, timeout=60):
        """Closes its input, which ends it; its exit status (None: it hangs, and is killed)."""
        self.proc.stdin.close()
        status = self.wait(timeout)
        if status is None:
            self.stop(signal.SIGKILL)
        return status

    def saw(self, text, count=1):
        return self.wait_for_line(text, 30, count)


class PythonViewer(InteractiveProcess):
    """viewer_stub.py in a child interpreter serving on a free port."""

    def __init__(self, *options):
        self.uri = new_uri()
        super().__init__([sys.executable, "-u", str(HERE / "viewer_stub.py"), self.uri, *options], env=python_env())


class CppViewer(InteractiveProcess):
    """The remote-control test viewer program on a free port: it answers "echo" at once and each "slow"
    once it has read a line "release"; it announces each command as "COMMAND <name>"."""

    def __init__(self):
        self.uri = new_uri()
        super().__init__([str(TEST_VIEWER), self.uri])
