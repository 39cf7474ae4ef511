"""Processes and servers of the remote-control tests: the C++ test viewer and remote-client programs, a
Python service on a middleware server, and scenarios run in a child interpreter under a time limit."""
import os
import subprocess
import sys
import textwrap
import threading
import time

import pyqorcpp as q
import ModVyxremotecontrolicd as M

RC = M.Zan.Vyx.Remotecontrol.RemoteControlRegistration
BIN = os.path.join(os.environ.get("VYX_TEST_BINARY_DIR", ""), "bin")


# Ports of this test process alone, among all test processes of the machine.
TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "..")
sys.path.insert(0, os.path.join(TOP, "tests", "ports"))
from freeports import free_port  # noqa: E402


def wait_until(condition, seconds=30):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.02)
    return condition()


class Viewer:
    """The C++ test viewer serving on 127.0.0.1:port (service "RemoteControl" under "/viewer")."""

    def __init__(self, port):
        self.lines = []
        self.process = subprocess.Popen(
            [os.path.join(BIN, "vyx-remotecontrol-test-viewer"), f"wsn.rr://127.0.0.1:{port}"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        threading.Thread(target=self._read, daemon=True).start()
        assert wait_until(lambda: any("Remote Control Server ready" in l for l in self.lines)), self.lines

    def _read(self):
        for line in self.process.stdout:
            self.lines.append(line)

    def kill(self):
        self.process.kill()
        self.process.wait(30)

    def stop(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            return self.process.wait(30)
        return self.process.returncode


def run_remote_client(port, command, arguments=(), timeout="10"):
    """The C++ remote-client program: one command; its reply and log lines."""
    args = [os.path.join(BIN, "vyx-remotecontrol-test-client"), "-s", f"wsn.rr://127.0.0.1:{port}", "-i", "w1",
            "-c", command, "-t", timeout]
    if arguments:
        args += ["-a", *arguments]
    done = subprocess.run(args, capture_output=True, text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


class PythonService:
    """A middleware server on 127.0.0.1:port/viewer serving `obj` as "RemoteControl"."""

    def __init__(self, obj, asynchronous=False):
        self.port = free_port()
        uri = f"wsn.rr://127.0.0.1:{self.port}/viewer"
        self.server = q.loadQorForUri(uri, {}).getQor(uri).createServer(uri, q.RrQoSList(), {})
        submodule = RC.RemoteControlRegistrationAsyncService if asynchronous else RC.RemoteControlRegistrationSyncService
        submodule.registerService(self.server, "RemoteControl", obj)
        self.runner = threading.Thread(target=self.server.run, daemon=True)
        self.runner.start()

    def client_uri(self):
        return f"wsn.rr://127.0.0.1:{self.port}/viewer/RemoteControl"

    def close(self):
        self.server.stop()
        self.runner.join(30)
        assert not self.runner.is_alive()
        self.server = None


def client(kind, uri, properties=None):
    submodule = getattr(RC, "RemoteControlRegistration" + kind)
    made = submodule.staticGetClient(q.loadQorForUri(uri, {}), q.Uri(uri), q.RrQoSList([q.ReplyTime(30000)]),
                                     properties or {})
    assert made is not None
    return made


def run_scenario(code, seconds=60):
    """Runs `code` in a child interpreter; a deadlock shows as the time limit passing."""
    preamble = "import sys\nsys.path.insert(0, %r)\n" % os.path.dirname(__file__)
    try:
        done = subprocess.run([sys.executable, "-c", preamble + textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=seconds)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"scenario hung for {seconds} s (deadlock): {expired.stdout} {expired.stderr}")
    return done.returncode, done.stdout, done.stderr
