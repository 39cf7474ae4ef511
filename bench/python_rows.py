"""Python rows of ./dev bench: the Python subscriber and the Python publisher of VyxDataTransfer beside the
C++ ones (vyx-bench-peer), through one broker, for 4 KiB, 1 MiB and 4 MiB samples, in one run; then 16 MiB
images the way an image program handles them (a subscriber taking the sample through its buffer protocol, a
publisher writing a numpy array) beside the C++ local 16 MiB row of the same ./dev bench run, and 32 MiB images
(4096 x 4096, 16 bits) taken through the buffer protocol beside the C++ local 32 MiB row.

Every run is a publisher process and a subscriber process with the protocol of bench/src/PythonPeer.cpp:
the publisher never writes a lap of the ring ahead of the subscriber, so nothing is lost, and the rate is
samples read over the time from the first write to the last read.

    python3 bench/python_rows.py [--quick] [--json FILE] [--work FOLDER] [--bench-json FILE]
    python3 bench/python_rows.py --role publisher|subscriber ...   (a process of a run)
"""
import argparse
import json
import mmap
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(TOP / "py" / "datatransfer" / "tests"))
from support import free_port  # noqa: E402  (the tests' choice of free ports)
BIN = TOP / "build" / "release" / "bin"
SIZES = [(4 << 10, "4 KiB", 3000), (1 << 20, "1 MiB", 300), (4 << 20, "4 MiB", 100)]
IMAGE_COUNT = 30  # as vyx-bench's local 16 and 32 MiB rows: 30 samples after a lap untimed
# Images: (size, the C++ row of vyx-bench's group "local" beside them, the routes measured).
IMAGES = [(16 << 20, "16 MiB, 1 sub, no checksum", (("Python local 16 MiB, 1 sub, buffer", "C++", "Python", "buffer"),
                                                    ("Python WriteData 16 MiB numpy", "Python", "C++", "numpy"))),
          (32 << 20, "32 MiB, 1 sub, no checksum", (("Python local 32 MiB, 1 sub, buffer", "C++", "Python",
                                                     "buffer"),))]
SLOTS = 8


class Progress:
    """The two int32 of the progress file: last sample id read, subscriber ready."""

    def __init__(self, path):
        self.file = open(path, "r+b")
        self.map = mmap.mmap(self.file.fileno(), 8)

    def last_id(self):
        return struct.unpack_from("i", self.map, 0)[0]

    def set_last_id(self, value):
        struct.pack_into("i", self.map, 0, value)

    def ready(self):
        return struct.unpack_from("i", self.map, 4)[0]

    def set_ready(self):
        struct.pack_into("i", self.map, 4, 1)


def python_publisher(a, progress):
    import VyxDataTransfer as dt
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(a.size, a.slots)
    if publisher.RegisterPublisher(a.broker, a.stream) != 1:
        print("register failed")
        return 3
    print("registered", flush=True)
    if a.take == "numpy":  # an image of 16-bit pixels, handed over as it is
        import numpy
        data = numpy.full(a.size // 2, 0x5A5A, numpy.uint16)
    else:
        data = bytearray(b"\x5a" * a.size)
    meta = bytearray(b"\x01" * 16)
    give_up = time.monotonic() + 60
    while not progress.ready() and time.monotonic() < give_up:
        time.sleep(0.001)
    for i in range(a.count):
        while i - progress.last_id() > a.slots - 2 and time.monotonic() < give_up:
            time.sleep(0)
        if i == a.warmup:
            print("start", time.monotonic_ns(), flush=True)
        publisher.WriteData(i, data, meta)
        publisher.PublishData()
    while progress.last_id() < a.count - 1 and time.monotonic() < give_up:
        time.sleep(0.001)
    publisher.UnregisterPublisher()
    return 0


def python_subscriber(a, progress):
    import VyxDataTransfer as dt
    subscriber = dt.VyxDataSubscriber(None)
    if subscriber.RegisterSubscriber(a.broker, a.stream, "", 0) != 1:
        print("register failed")
        return 3
    state = {"read": 0, "end": 0, "bytes": 0}
    done = threading.Event()

    if a.take == "buffer":
        import numpy

    def on_sample():
        sample = subscriber.ReadData()
        if sample is not None:
            progress.set_last_id(sample.sample_id)
            # A reader takes the sample's bytes: the conversion of `data` belongs to the figure.
            if a.take == "buffer":
                pixels = numpy.frombuffer(sample, numpy.uint8)
                if pixels[0] == 0x5A and pixels[-1] == 0x5A:
                    state["bytes"] += pixels.nbytes
            else:
                state["bytes"] += len(sample.data)
            state["read"] += 1
            if state["read"] == a.count:
                state["end"] = time.monotonic_ns()
                done.set()

    connection = subscriber.connect(on_sample)
    progress.set_ready()
    done.wait(120)
    connection.disconnect()
    subscriber.UnregisterSubscriber()
    print("end", state["end"], state["read"], state["bytes"], flush=True)
    return 0


def start_broker(work, config):
    env = dict(os.environ, VYX_TRANSFERCONFIG_PATH=str(config))
    for _ in range(10):
        port = free_port()
        log = open(work / "python-rows-broker.log", "w")
        # Line-buffered, so that "Server ready" reaches the log file when it is written.
        broker = subprocess.Popen(["stdbuf", "-oL", str(BIN / "vyxBroker"), f"wsn.rr://*:{port}"], stdout=log,
                                  stderr=subprocess.STDOUT, env=env)
        end = time.monotonic() + 30
        while time.monotonic() < end and broker.poll() is None:
            if "Server ready" in (work / "python-rows-broker.log").read_text(errors="replace"):
                return broker, port
            time.sleep(0.05)
        broker.kill()
        broker.wait()
    raise RuntimeError("no broker started")


def peer(kind, role, a):
    """Command line of a C++ or Python process of a run."""
    common = ["--broker", a["broker"], "--stream", a["stream"], "--size", str(a["size"]), "--count",
              str(a["count"]), "--slots", str(SLOTS), "--progress", a["progress"], "--warmup", str(a["warmup"])]
    if kind == "C++":
        return [str(BIN / "vyx-bench-peer"), "--role", role] + common
    return [sys.executable, str(Path(__file__).resolve()), "--role", role, "--take", a["take"]] + common


def cpp_row(path, row):
    """samples/s and MB/s of vyx-bench's C++ local row `row` in its JSON file, or None."""
    try:
        figures = json.loads(Path(path).read_text())["figures"]
    except (OSError, ValueError, KeyError, TypeError):
        return None
    for f in figures:
        if f.get("group") == "local" and f.get("figure") == row and f.get("status") == "measured":
            return f["samples_per_second"], f["value"]
    return None


def one_run(publisher_kind, subscriber_kind, size, count, broker_uri, work, config, tag, take="list", warmup=0):
    """(samples/s, MB/s) of `count` samples after `warmup` untimed ones, or None."""
    progress_path = work / f"progress-{tag}"
    progress_path.write_bytes(struct.pack("ii", -1, 0))
    a = dict(broker=broker_uri, stream=f"pyrows{tag}", size=size, count=warmup + count, progress=str(progress_path),
             take=take, warmup=warmup)
    env = dict(os.environ, VYX_TRANSFERCONFIG_PATH=str(config))
    with open(work / f"{tag}-publisher.log", "w") as plog, open(work / f"{tag}-subscriber.log", "w") as slog:
        publisher = subprocess.Popen(peer(publisher_kind, "publisher", a), stdout=subprocess.PIPE, stderr=plog,
                                     text=True, env=env)
        # The stream is registered before the subscriber asks for it.
        first = publisher.stdout.readline()
        if first.strip() != "registered":
            publisher.kill()
            publisher.wait()
            (work / f"{tag}-output.log").write_text(f"publisher:\n{first}\n")
            return None
        subscriber = subprocess.Popen(peer(subscriber_kind, "subscriber", a), stdout=subprocess.PIPE,
                                      stderr=slog, text=True, env=env)
        try:
            pub_out, _ = publisher.communicate(timeout=240)
            sub_out, _ = subscriber.communicate(timeout=240)
        except subprocess.TimeoutExpired:
            publisher.kill()
            subscriber.kill()
            return None
    (work / f"{tag}-output.log").write_text(f"publisher:\n{pub_out}\nsubscriber:\n{sub_out}\n")
    start = [int(line.split()[1]) for line in pub_out.splitlines() if line.startswith("start ")]
    end = [line.split() for line in sub_out.splitlines() if line.startswith("end ")]
    if not start or not end or int(end[0][2]) != warmup + count:
        return None
    if len(end[0]) > 3 and int(end[0][3]) != (warmup + count) * size:  # a Python subscriber: the bytes it took
        return None
    seconds = (int(end[0][1]) - start[0]) / 1e9
    return count / seconds, count * size / seconds / 1e6


def report(rows, name, size, count, figure, reference, work, **more):
    """Prints a row and adds it to `rows`: (samples/s, MB/s) of the figure beside its C++ reference."""
    if figure is None or reference is None:
        print(f"{name:44} {'n/a (a run lost samples or failed; see ' + str(work) + ')'}")
        rows.append(dict(name=name, samples_per_s=None))
        return
    print(f"{name:44} {figure[0]:10.1f} {figure[1]:9.1f}   {reference[0]:13.1f} {reference[1]:9.1f} "
          f"{figure[1] / reference[1]:6.2f}")
    rows.append(dict(name=name, size=size, samples=count, samples_per_s=figure[0], mb_per_s=figure[1],
                     cpp_samples_per_s=reference[0], cpp_mb_per_s=reference[1], **more))


def image_rows(a, scale, uri, work, config, rows):
    """Images through the routes an image program takes, beside the C++ local row of their size of the same
    ./dev bench run (its JSON file); without one, beside a C++ publisher and subscriber run here."""
    count = max(10, int(IMAGE_COUNT * scale))
    for size, cpp_name, routes in IMAGES:
        reference = cpp_row(a.bench_json, cpp_name) if a.bench_json else None
        where = f"C++ local {cpp_name}"
        if reference is None:
            reference = one_run("C++", "C++", size, count, uri, work, config, f"cc{size}", warmup=SLOTS)
            where = "C++ publisher and subscriber, run here"
        print(f"{size >> 20} MiB images, beside {where}")
        for name, pub, sub, take in routes:
            figure = one_run(pub, sub, size, count, uri, work, config, f"{pub[0]}{sub[0]}{take}{size}", take, SLOTS)
            report(rows, name, size, count, figure, reference, work, beside=where)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role")
    for name in ("broker", "stream", "progress", "json", "work", "bench-json"):
        parser.add_argument("--" + name)
    for name in ("size", "count", "slots"):
        parser.add_argument("--" + name, type=int)
    parser.add_argument("--warmup", type=int, default=0)
    parser.add_argument("--take", default="list")  # a process's road: list, buffer (subscriber), numpy
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--scale", type=float, default=1.0)
    a, _ = parser.parse_known_args()
    if a.role:
        progress = Progress(a.progress)
        return python_publisher(a, progress) if a.role == "publisher" else python_subscriber(a, progress)

    work = Path(a.work or tempfile.mkdtemp(prefix="vyx-python-rows-"))
    work.mkdir(parents=True, exist_ok=True)
    config = work / "config"
    config.mkdir(exist_ok=True)
    base = free_port()
    (config / "databroker.ini").write_text(
        "[databroker]\nshm_timeout=2\nwaiting_time=1000\nreply_time=6\nheartbeat_interval=1\n"
        f"heartbeat_timeout=10\nmin_port={base}\nmax_port={base + 40}\n")
    (config / "datatransferlib.ini").write_text("[datatransferlib]\nreply_time=6\nmax_age_data_sample=10000\n")
    broker, port = start_broker(work, config)
    uri = f"wsn.rr://127.0.0.1:{port}"
    scale = a.scale * (0.2 if a.quick else 1.0)
    rows = []
    print("\nPython modules beside the C++ library (publisher -> subscriber processes, 8 slots, no checksum)")
    print(f"{'figure':44} {'samples/s':>10} {'MB/s':>9}   {'C++ samples/s':>13} {'C++ MB/s':>9} {'ratio':>6}")
    try:
        for size, label, count in SIZES:
            count = max(10, int(count * scale))
            reference = one_run("C++", "C++", size, count, uri, work, config, f"cc{size}")
            for what, pub, sub in (("Python subscriber", "C++", "Python"), ("Python publisher", "Python", "C++")):
                figure = one_run(pub, sub, size, count, uri, work, config, f"{pub[0]}{sub[0]}{size}")
                report(rows, f"{what}, {label}", size, count, figure, reference, work)
        image_rows(a, scale, uri, work, config, rows)
    finally:
        broker.send_signal(signal.SIGTERM)
        try:
            broker.wait(30)
        except subprocess.TimeoutExpired:
            broker.kill()
        for path in Path("/dev/shm").glob(f"vyx-{port}_*"):
            path.unlink(missing_ok=True)
    if a.json:
        Path(a.json).write_text(json.dumps(rows, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
