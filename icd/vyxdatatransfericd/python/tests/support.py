"""Shared pieces of the module's tests: the C++ peer program, vyxBroker, middleware objects on free ports,
sample descriptions both sides print, and scenarios in a child interpreter under a time limit."""
import os
import signal
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import zlib
from pathlib import Path

import pyqorcpp as q
import ModVyxdatatransfericd as M

DT = M.Zan.Vyx.Datatransfer
BR = DT.DataBrokerRegistration
BIN = Path(os.environ.get("VYX_TEST_BINARY_DIR", "")) / "bin"
HERE = Path(__file__).resolve().parent


# Ports and port ranges of this test process alone, among all test processes of the machine.
sys.path.insert(0, str(HERE.parents[3] / "tests" / "ports"))
from freeports import free_port  # noqa: E402  (free_port(span=1): the first of `span` consecutive ports)


def wait_until(condition, seconds=30, step=0.01):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(step)
    return condition()


def factory(uri):
    return q.loadQorForUri(uri, {})


def publisher(family, port, stream, properties=None):
    uri = f"wsn.ps://*:{port}/{stream}"
    return getattr(DT, family).staticGetPublisher(factory(uri), uri, q.PsQoSList(), properties or {})


def subscriber(family, port, stream, properties=None, mrv=False):
    uri = f"wsn.ps://127.0.0.1:{port}/{stream}"
    make = getattr(DT, family).staticGetMrvSubscriber if mrv else getattr(DT, family).staticGetSubscriber
    return make(factory(uri), uri, q.PsQoSList(), properties or {})


class Arrivals:
    """A notifier subscription: it waits until the publisher routes to the subscriber, consumes nothing,
    and counts what arrives."""

    def __init__(self, family, sub):
        self.count = 0
        cls = getattr(DT, family)
        self.subscription = cls.staticSubscribeAsyncNotifier(sub, cls.staticGetDataEventFilter(), self._arrived)

    def _arrived(self, sub):
        self.count += 1

    def wait(self, count, seconds=30):
        assert wait_until(lambda: self.count >= count, seconds), f"{self.count} of {count} samples arrived"


# What both sides print of a sample: every field; a blob as MIME type, size and CRC-32.
def describe_blob(blob):
    return f"{blob.mimeType}:{len(blob)}:{zlib.crc32(memoryview(blob)):08x}"


def describe_sample(s):
    return (f"{s.getTopic_id()}|{s.getMeta_data_length()}|{describe_blob(s.getMeta_data())}|{s.getSample_id()}|"
            f"{s.getData_length()}|{describe_blob(s.getData())}")


def describe_packet(p):
    return (f"{p.getData_stream_identifier()}|{int(p.getNotification_type())}|{p.getSample_length()}|"
            f"{p.getWriter_index()}|{p.getTimestamp()}|{describe_sample(p.getSample())}")


DESCRIBE = {"DataPacket": describe_packet, "Sample": describe_sample}


def fill_sample(s, i, size):
    s.setTopic_id(i % 3)
    s.setMeta_data_length(i + 1)
    s.setMeta_data(q.Blob("application/x-meta", os.urandom(i + 1)))
    s.setSample_id(-2**31 + i)
    s.setData_length(size)
    s.setData(q.Blob("application/octet-stream", os.urandom(size)))


def fill_packet(p, i, size, stream="py"):
    p.setData_stream_identifier(stream)
    p.setNotification_type(DT.NotificationType(i % 5))  # 4: a value receivers do not know
    p.setSample_length(size)
    p.setWriter_index(-i)
    p.setTimestamp(2**64 - 1 - i)
    fill_sample(p.getSample(), i, size)


FILL = {"DataPacket": fill_packet, "Sample": fill_sample}


class Process:
    """A child process whose output lines are collected on a thread."""

    def __init__(self, args, env=None):
        self.lines = []
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, env=env, errors="replace")
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def running(self):
        return self.proc.poll() is None

    def wait_for_line(self, text, seconds=60):
        assert wait_until(lambda: text in self.lines or not self.running(), seconds) and text in self.lines, \
            self.output()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self, sig=signal.SIGTERM):
        if self.running():
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            self.proc.send_signal(sig)
        try:
            return self.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.wait(30)

    def wait(self, seconds):
        """Its exit status once it has ended and all it wrote is in `lines`."""
        status = self.proc.wait(seconds)
        # What it wrote last may still be in the pipe: all of it is read once the pipe closes (within the
        # limit, as a process it left behind may hold the pipe open).
        self.reader.join(seconds)
        return status

    def output(self):
        return "\n".join(self.lines)


def peer(*args):
    return Process([str(BIN / "dt-py-peer"), *map(str, args)])


def run_peer(*args, seconds=120):
    done = subprocess.run([str(BIN / "dt-py-peer"), *map(str, args)], capture_output=True, text=True,
                          timeout=seconds, errors="replace")
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout.splitlines()


class Broker(Process):
    """vyxBroker on a free port with a configuration folder of its own; its segments go with it."""

    def __init__(self):
        self.config = tempfile.TemporaryDirectory(prefix="vyx-o2-")
        folder = Path(self.config.name)
        min_port = free_port(41)
        (folder / "databroker.ini").write_text(
            "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time=2\nheartbeat_interval=1\n"
            f"heartbeat_timeout=30\nmin_port={min_port}\nmax_port={min_port + 40}\n")
        env = dict(os.environ, VYX_TRANSFERCONFIG_PATH=str(folder))
        for _ in range(5):
            self.port = free_port()
            super().__init__(["stdbuf", "-oL", str(BIN / "vyxBroker"), f"wsn.rr://*:{self.port}"], env=env)
            if wait_until(lambda: any("Server ready" in l for l in self.lines) or not self.running(), 30) \
                    and self.running():
                return
            self.stop(signal.SIGKILL)
        raise RuntimeError("no broker started:\n" + self.output())

    @property
    def uri(self):
        return f"wsn.rr://127.0.0.1:{self.port}/broker/Broker1"

    def close(self):
        self.stop()
        for path in Path("/dev/shm").glob(f"vyx-{self.port}_*"):
            path.unlink(missing_ok=True)
        self.config.cleanup()


def client(kind, uri, properties=None, reply_ms=20000):
    submodule = getattr(BR, "DataBrokerRegistration" + kind)
    made = submodule.staticGetClient(factory(uri), q.Uri(uri), q.RrQoSList([q.ReplyTime(reply_ms)]),
                                     properties or {})
    assert made is not None
    return made


class PythonService:
    """A middleware server on 127.0.0.1 serving `obj` as "Broker1" under "/broker"."""

    def __init__(self, obj, asynchronous=False):
        self.port = free_port()
        uri = f"wsn.rr://127.0.0.1:{self.port}/broker"
        self.server = factory(uri).getQor(uri).createServer(uri, q.RrQoSList(), {})
        form = BR.DataBrokerRegistrationAsyncService if asynchronous else BR.DataBrokerRegistrationSyncService
        form.registerService(self.server, "Broker1", obj)
        self.runner = threading.Thread(target=self.server.run, daemon=True)
        self.runner.start()

    @property
    def uri(self):
        return f"wsn.rr://127.0.0.1:{self.port}/broker/Broker1"

    def close(self):
        self.server.stop()
        self.runner.join(30)
        assert not self.runner.is_alive()
        self.server = None


def show(value):
    """A result as the C++ peer prints it."""
    if value is None:
        return "void"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, int):
        return str(value)
    if isinstance(value, str):
        return '"' + "".join(chr(b) if 0x20 <= b < 0x7f else f"\\x{b:x}" for b in value.encode()) + '"'
    return f"[{len(value)}:" + "".join(show(v) + "," for v in value) + "]"


ODD = "été €"
# The 25 operations in interface order, with the arguments the peer passes.
CALLS = [
    ("UpdateHeartbeat", ("uuid-1",)),
    ("RegisterPublisher", ("cam", 2**31 - 1, -2**31, 1048576, 4, True, "wsn.rr://h:1")),
    ("UnregisterPublisher", ("cam",)),
    ("PublishData", ("cam",)),
    ("RegisterSubscriber", ("u1", "cam", "", 10000, 10)),
    ("RegisterRemoteSubscriber", ("wsn.rr://127.0.0.1:1", "u2", "cam", 1, 2)),
    ("UnregisterSubscriber", ("cam", "u1")),
    ("get_max_data_sample_size", ("cam",)),
    ("get_number_of_samples", (ODD,)),
    ("get_publishing_uri", ("cam",)),
    ("get_notification_port", ("cam",)),
    ("get_statistics", ("cam",)),
    ("get_heartbeat_interval", ()),
    ("get_heartbeat_timeout", ()),
    ("get_compute_checksum", ("cam",)),
    ("get_shm_id", ("cam",)),
    ("get_shm_full_path", ("cam",)),
    ("get_broker_uri", ()),
    ("CheckPubRegistrationPermitted", ("cam",)),
    ("CheckPublisherExists", ("cam",)),
    ("CheckRemotePublisherExists", ("wsn.rr://127.0.0.1:1", "cam")),
    ("UpdateStatistics", ("cam", -5, 2**64 - 1)),
    ("GetMaxPossibleBufferSize", (1048576,)),
    ("GetRegisteredStreams", ()),
    ("GetConnectedBrokers", ()),
]


def call_all(c, resolve=lambda result: result):
    """The peer's lines for the 25 calls made from Python; `resolve` turns an asynchronous result into
    its value."""
    lines = []
    for name, args in CALLS:
        try:
            text = show(resolve(getattr(c, name)(*args)))
        except Exception as e:  # noqa: BLE001 - the peer prints every failure the same way
            text = "!" + str(e)
        lines.append(f"{name} {text}")
    return lines


def run_scenario(code, seconds=60):
    """Runs `code` in a child interpreter; a deadlock shows as the time limit passing."""
    preamble = "import sys\nsys.path.insert(0, %r)\n" % str(HERE)
    try:
        done = subprocess.run([sys.executable, "-c", preamble + textwrap.dedent(code)], capture_output=True,
                              text=True, timeout=seconds)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"scenario hung for {seconds} s (deadlock): {expired.stdout} {expired.stderr}")
    return done.returncode, done.stdout, done.stderr
