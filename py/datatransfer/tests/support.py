"""Helpers of the VyxDataTransfer tests: a real broker process, the sample pattern of the end-to-end
programs, and child interpreters run with a time limit."""
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

BIN = Path(os.environ.get("VYX_TEST_BINARY_DIR", "build/release")) / "bin"
HERE = Path(__file__).resolve().parent


def sample_data(sample_id, length):
    """The bytes the end-to-end programs write for a sample (the same linear congruential sequence)."""
    a, c, mask = 1664525, 1013904223, 0xFFFFFFFF
    xs = np.empty(length, np.uint32)
    if length == 0:
        return b""
    xs[0] = ((2654435761 * (sample_id + 1)) * a + c) & mask
    # Fill by doubling: step A, C applies the generator `filled` times.
    step_a, step_c, filled = a, c, 1
    while filled < length:
        n = min(filled, length - filled)
        xs[filled:filled + n] = xs[:n] * np.uint32(step_a) + np.uint32(step_c)
        step_a, step_c = (step_a * step_a) & mask, (step_a * step_c + step_c) & mask
        filled += n
    return (xs >> 24).astype(np.uint8).tobytes()


def sample_meta(sample_id, length):
    return f"id={sample_id};len={length};".encode()


def check_sample(sample, expected_id, topic_id=2):
    """Empty string when `sample` is sample `expected_id` of the pattern, else what is wrong."""
    meta = bytes(sample.meta_data[:sample.meta_data_length]).decode(errors="replace")
    try:
        fields = dict(item.split("=") for item in meta.strip(";").split(";"))
        sample_id, length = int(fields["id"]), int(fields["len"])
    except (ValueError, KeyError):
        return f"metadata {meta!r}"
    if sample_id != expected_id or sample.sample_id != expected_id:
        return f"sample {sample.sample_id} (metadata {sample_id}) where {expected_id} was due"
    if sample.topic_id != topic_id:
        return f"topic id {sample.topic_id}"
    if bytes(sample.data) != sample_data(sample_id, length):
        return f"data of sample {sample_id} ({len(sample.data)} bytes where {length} were written)"
    return ""


# Ports and port ranges of this test process alone, among all test processes of the machine.
sys.path.insert(0, str(HERE.parents[2] / "tests" / "ports"))
from freeports import free_port  # noqa: E402  (free_port(span=1): the first of `span` consecutive ports)


def wait_until(predicate, timeout, step=0.02):
    end = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > end:
            return False
        time.sleep(step)
    return True


def write_config(folder):
    """INI files of a test: short time-outs and notification ports of its own."""
    min_port = free_port(41)
    (folder / "databroker.ini").write_text(
        "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=1\n"
        f"heartbeat_timeout=12\nmin_port={min_port}\nmax_port={min_port + 40}\n")
    (folder / "datatransferlib.ini").write_text(
        "[datatransferlib]\nreply_time=10\nmax_age_data_sample=60000\n")


class Process:
    """A child process whose output lines are collected on a thread."""

    def __init__(self, args, env=None, stdin=None):
        self.lines = []
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     env=env, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def running(self):
        return self.proc.poll() is None

    def wait_for_line(self, text, timeout, count=1):
        return wait_until(lambda: sum(text in line for line in list(self.lines)) >= count or not self.running(),
                          timeout) and sum(text in line for line in list(self.lines)) >= count

    def stop(self, sig=signal.SIGTERM, timeout=30):
        if self.running():
            self.proc.send_signal(sig)
        status = self.wait(timeout)
        if status is None:
            self.proc.kill()
            self.wait(10)
        return status

    def wait(self, timeout):
        """Its exit status once it has ended and all it wrote is in `lines`; None while it runs."""
        end = time.monotonic() + timeout
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        # What it wrote last may still be in the pipe: all of it is read once the pipe closes (within the
        # limit, as a process it left behind may hold the pipe open).
        self.reader.join(max(end - time.monotonic(), 1))
        return status

    def output(self):
        return "\n".join(self.lines)


class Broker(Process):
    """vyxBroker on a free port of its own (or on `port`, to start a broker again), serving once it has said
    so."""

    def __init__(self, port=None):
        for _ in range(5 if port is None else 1):
            self.port = free_port() if port is None else port
            # Line-buffered: the log lines come through a pipe as they are written.
            super().__init__(["stdbuf", "-oL", str(BIN / "vyxBroker"), f"wsn.rr://*:{self.port}"])
            if self.wait_for_line("Server ready", 30) and self.running():
                return
            self.stop(signal.SIGKILL)
        raise RuntimeError("no broker started:\n" + self.output())

    @property
    def uri(self):
        return f"wsn.rr://127.0.0.1:{self.port}"

    def remove_segments(self):
        for path in Path("/dev/shm").glob(f"vyx-{self.port}_*"):
            path.unlink(missing_ok=True)


def run_python(script, timeout, *args):
    """Runs `script` in a child interpreter; a child that does not end within `timeout` seconds hangs
    (a deadlock) and fails the test."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(HERE), env.get("PYTHONPATH", "")])
    try:
        return subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                              timeout=timeout, env=env)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"child did not end within {timeout} s (hangs)\nstdout:\n{e.stdout}\nstderr:\n{e.stderr}")
