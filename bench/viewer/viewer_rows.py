"""Viewer rows of ./dev bench: the image widget's hand-over and paint of large images, and the Python viewer
(py/remotecontrol/viewer/viewer.py, offscreen Qt platform) under a stream of 16 MiB images, in one run.

    python3 bench/viewer/viewer_rows.py [--quick] [--json FILE] [--work FOLDER]

- widget: vyx-widget-bench, AttachImageFromPointer and the view's repaint of UINT16 images (4096 x 4096,
  4096 x 2048, 1024 x 1024), beside one memcpy of the same pixels; target for 4096 x 4096: 0.2 s.
- stream: a broker, the test publisher of 4096 x 2048 UINT16 images at 4 Hz and a viewer of that stream; the
  reply times of remote commands (zoom, flip, cuts, rotate) from a client in this process, one after the
  other with short pauses, beside the same commands to a viewer without a stream; targets: median 0.3 s,
  largest below 3 s. Also the samples the viewer showed meanwhile beside those published.
- load: the reply time of "load" of a 4096 x 4096 int16 FITS file by the viewer without a stream, beside
  astropy reading the same file; target: 1 s.
"""
import argparse
import contextlib
import json
import os
import random
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

TOP = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(TOP / "bench"))
sys.path.insert(0, str(TOP / "py" / "datatransfer" / "tests"))
from python_rows import start_broker  # noqa: E402  (the broker of the Python rows, same settings)
from support import free_port, write_config  # noqa: E402  (the tests' ports and settings)
BIN = TOP / "build" / "release" / "bin"
VIEWER = TOP / "py" / "remotecontrol" / "viewer" / "viewer.py"
COMMANDS = [("zoom", "i"), ("flip", "h"), ("cuts", "minmax"), ("rotate", "c"), ("zoom", "o"), ("flip", "h"),
            ("cuts", "auto"), ("rotate", "a")]


class Viewer:
    """viewer.py on the offscreen platform, its output lines collected."""

    def __init__(self, folder, log, *options):
        self.uri = f"wsn.rr://127.0.0.1:{free_port()}"
        env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
        self.lines = []
        self.log = open(log, "w")
        self.proc = subprocess.Popen([sys.executable, "-u", str(VIEWER), "--uri", self.uri, "--folder", str(folder),
                                      *options], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     errors="replace", env=env)
        threading.Thread(target=self._read, daemon=True).start()
        if not self.wait_for(lambda: "READY" in self.lines, 60):
            self.stop()
            raise RuntimeError(f"the viewer did not start; see {log}")

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))
            self.log.write(line)
            self.log.flush()

    def wait_for(self, predicate, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.proc.poll() is None:
            if predicate():
                return True
            time.sleep(0.05)
        return predicate()

    def samples(self):
        return sum(line.startswith("SAMPLE ") for line in list(self.lines))

    def command(self, command, *arguments):
        """(seconds from sending the command to its reply, the reply)."""
        import VyxRemoteLib
        client = VyxRemoteLib.VyxRemoteClient()
        args = ["bench", "-s", self.uri, "-i", "image", "-c", command, "-t", "60"]
        if arguments:
            args += ["-a", *arguments]
        if client.Init(args) != VyxRemoteLib.INIT_OK:
            raise RuntimeError(f"the client could not reach the viewer at {self.uri}")
        start = time.perf_counter()
        reply = client.Run()
        return time.perf_counter() - start, reply

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@contextlib.contextmanager
def quiet(log):
    """The remote client library writes its log lines to standard output: meanwhile they go to `log`."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(log, "a") as file:
        os.dup2(file.fileno(), 1)
    try:
        yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def commands(viewer, count, seed):
    """Reply times of `count` commands, each after a pause of up to a sample's interval (so that the commands
    meet the samples at every phase)."""
    pause = random.Random(seed)
    times = []
    for n in range(count):
        time.sleep(pause.uniform(0.0, 0.25))
        seconds, reply = viewer.command(*COMMANDS[n % len(COMMANDS)])
        if reply.startswith("Error") or "timeout" in reply:
            raise RuntimeError(f"command {COMMANDS[n % len(COMMANDS)]} answered {reply!r}")
        times.append(seconds)
    return times


def widget_rows(rounds):
    """Per image size, the medians of vyx-widget-bench's rounds."""
    out = subprocess.run([str(BIN / "vyx-widget-bench"), str(rounds)], check=True, capture_output=True, text=True,
                         timeout=900).stdout
    runs = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
    return {size: {key: statistics.median(r[key] for r in runs if r["size"] == size)
                   for key in ("attach", "paint", "memcpy")} for size in dict.fromkeys(r["size"] for r in runs)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--json")
    parser.add_argument("--work")
    a, _ = parser.parse_known_args()
    import numpy as np
    from astropy.io import fits

    work = Path(a.work or tempfile.mkdtemp(prefix="vyx-viewer-rows-"))
    work.mkdir(parents=True, exist_ok=True)
    load_start = os.getloadavg()
    results = {"load_average_start": load_start}
    print("\nViewer and image widget (offscreen Qt platform; load average at the start "
          f"{load_start[0]:.1f})")
    print(f"{'figure':58} {'value':>17}   {'reference':>26} {'ratio':>6}  target")

    widget = widget_rows(3 if a.quick else 7)
    results["widget"] = widget
    for size in ("4096x4096", "4096x2048", "1024x1024"):
        steps = widget[size]
        total = steps["attach"] + steps["paint"]
        target = "<= 0.2 s" if size == "4096x4096" else ""
        print(f"{'image widget attach + paint, ' + size.replace('x', ' x ') + ' UINT16':58} {total:15.3f} s   "
              f"{'memcpy of the pixels ' + format(steps['memcpy'], '.4f') + ' s':>26} "
              f"{total / steps['memcpy']:6.0f}  {target}")
        print(f"{'  of which attach / paint':58} {steps['attach']:7.3f} / {steps['paint']:.3f} s")

    folder = work / "fits"
    folder.mkdir(exist_ok=True)
    image = folder / "big.fits"
    sky = np.random.default_rng(1).normal(1000, 30, (4096, 4096))
    fits.writeto(image, sky.astype(np.int16), overwrite=True)
    # The idle viewer's image for the reference commands: the stream's size and pixel type.
    fits.writeto(folder / "frame.fits", sky[:2048].astype(np.uint16), overwrite=True)
    config = work / "config"
    config.mkdir(exist_ok=True)
    write_config(config)
    os.environ["VYX_TRANSFERCONFIG_PATH"] = str(config)
    count = 20 if a.quick else 40

    idle = Viewer(folder, work / "viewer-idle.log")
    try:
        with quiet(work / "clients.log"):
            idle.command("load", "frame.fits")
            reference = commands(idle, count, 1)
            loads = [idle.command("load", "big.fits")[0] for _ in range(3 if a.quick else 5)]
    finally:
        idle.stop()
    astropy = []
    for _ in range(3):
        start = time.perf_counter()
        with fits.open(image) as units:
            np.array(units[0].data)
        astropy.append(time.perf_counter() - start)

    broker, port = start_broker(work, config)
    publisher = viewer = None
    try:
        publisher = subprocess.Popen([str(BIN / "vyx-viewer-test-publisher"), "--broker", f"wsn.rr://127.0.0.1:{port}",
                                      "--stream", "big", "--width", "4096", "--height", "2048", "--interval-ms", "250"],
                                     stdout=subprocess.PIPE, text=True)
        if publisher.stdout.readline().strip() != "registered":
            raise RuntimeError("the publisher did not register")
        published = []
        threading.Thread(target=lambda: published.extend(publisher.stdout), daemon=True).start()
        viewer = Viewer(folder, work / "viewer-stream.log", "--broker", f"wsn.rr://127.0.0.1:{port}", "--stream",
                        "big")
        if not viewer.wait_for(lambda: viewer.samples() > 0, 60):
            raise RuntimeError("the viewer showed no sample")
        shown_before, published_before, start = viewer.samples(), len(published), time.monotonic()
        with quiet(work / "clients.log"):
            streaming = commands(viewer, count, 2)
        seconds = time.monotonic() - start
        shown, sent = viewer.samples() - shown_before, len(published) - published_before
    finally:
        if viewer is not None:
            viewer.stop()
        if publisher is not None:
            publisher.send_signal(signal.SIGTERM)
            publisher.wait(60)
        broker.send_signal(signal.SIGTERM)
        broker.wait(60)

    median, largest = statistics.median(streaming), max(streaming)
    idle_median = statistics.median(reference)
    print(f"{'viewer, 4096 x 2048 UINT16 at 4 Hz: reply, median of ' + str(count):58} {median:15.3f} s   "
          f"{'without a stream ' + format(idle_median, '.3f') + ' s':>26} {median / idle_median:6.1f}  <= 0.3 s")
    print(f"{'viewer, 4096 x 2048 UINT16 at 4 Hz: reply, largest':58} {largest:15.3f} s   "
          f"{'without a stream ' + format(max(reference), '.3f') + ' s':>26} {largest / max(reference):6.1f}  < 3 s")
    print(f"{'viewer, samples shown / published meanwhile':58} {shown:7d} / {sent:<7d}   "
          f"{'over ' + format(seconds, '.1f') + ' s':>26}")
    load_median = statistics.median(loads)
    print(f"{'viewer, load of a 4096 x 4096 int16 FITS file, median':58} {load_median:15.3f} s   "
          f"{'astropy reads it ' + format(statistics.median(astropy), '.3f') + ' s':>26} "
          f"{load_median / statistics.median(astropy):6.1f}  <= 1 s")
    load_end = os.getloadavg()
    print(f"(load average at the end {load_end[0]:.1f})")
    results.update(stream=dict(replies=streaming, idle_replies=reference, shown=shown, published=sent,
                               seconds=seconds), load=dict(replies=loads, astropy=astropy),
                   load_average_end=load_end)
    if a.json:
        Path(a.json).write_text(json.dumps(results, indent=1))
    return 0


if __name__ == "__main__":
    sys.exit(main())
