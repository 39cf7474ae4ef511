"""The Python viewer under a virtual X server: remote commands from the C++ remote-client program, from
a Python client in another process and on another thread of the viewer, and a stream's samples from a C++
publisher through vyxBroker; what the window shows is checked on pictures of the screen."""
import contextlib
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

import remote_support
from remote_support import (BUSY, CALLABLE_FAILED, CLIENT, FAILED, InteractiveProcess, new_uri, python_env,
                            signal_x_client, wait_serving)
from support import BIN, Broker, Process, free_port, run_python, wait_until, write_config

def client(uri, command, *arguments, **options):
    """The remote-client program's reply from the viewer's image widget."""
    return remote_support.client(uri, command, *arguments, widget="image", **options)


VIEWER = Path(__file__).resolve().parents[1] / "viewer.py"
FITS_WIDTH, FITS_HEIGHT = 64, 48


def viewer_command(uri, folder, *options):
    return ["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable, "-u", str(VIEWER), "--uri", uri,
            "--folder", str(folder), *options]


class Viewer(InteractiveProcess):
    """The viewer driven by lines on its standard input."""

    def __init__(self, folder, *options):
        self.uri = new_uri()
        super().__init__(viewer_command(self.uri, folder, "--control-stdin", *options), env=python_env())
        assert self.saw("READY"), self.output()
        assert wait_serving(self.uri), self.output()

    def grab(self, path):
        self.send(f"grab {path}")
        assert self.saw(f"GRABBED {path}"), self.output()
        return grey_boxes(path)


def grey_boxes(path):
    """Per grey level 85 and 170 of the picture at `path`: (pixel count, bounding box x0, y0, x1, y1)."""
    import numpy as np
    from PySide6.QtGui import QImage
    image = QImage(str(path)).convertToFormat(QImage.Format_RGB32)
    assert not image.isNull()
    stride = image.bytesPerLine() // 4
    rgb = np.frombuffer(image.constBits(), np.uint32, count=image.height() * stride)
    rgb = rgb.reshape(image.height(), stride)[:, :image.width()] & 0xFFFFFF
    found = {}
    for level in (85, 170):
        ys, xs = np.nonzero(rgb == level * 0x010101)
        if len(xs):
            found[level] = (len(xs), int(xs.min()), int(ys.min()), int(xs.max()), int(ys.max()))
    return found


def filled(box):
    """The box's width and height when its pixels fill it, else None."""
    count, x0, y0, x1, y1 = box
    width, height = x1 - x0 + 1, y1 - y0 + 1
    return (width, height) if count == width * height else None


@pytest.fixture
def folder(tmp_path):
    remote = tmp_path / "remote"
    remote.mkdir()
    subprocess.run([str(BIN / "vyx-viewer-test-fits"), str(remote / "quad.fits"), str(FITS_WIDTH),
                    str(FITS_HEIGHT)], check=True, timeout=60)
    subprocess.run([str(BIN / "vyx-viewer-test-fits"), str(tmp_path / "outside.fits"), "8", "8"], check=True,
                   timeout=60)
    return remote


@pytest.fixture
def viewer(folder):
    v = Viewer(folder)
    yield v
    status = v.close()
    assert status == 0, v.output()
    assert "VIEWER DONE" in v.output()


def test_remote_client_loads_cuts_and_zooms_and_the_window_shows_the_image(viewer, tmp_path):
    replies = [client(viewer.uri, *command) for command in (
        ["load", "quad.fits"], ["cuts", "minmax"], ["zoom", "i"], ["load", "../outside.fits"], ["list"],
        ["frobnicate"])]
    assert replies == ["Loaded quad.fits: 64 x 48", "Cut values: 0 1500", "Scale: 2",
                       "Error: file outside the folder for remote files: ../outside.fits", "quad.fits",
                       "Unknown command: frobnicate"]
    boxes = viewer.grab(tmp_path / "zoomed.png")
    # Upper left quadrant (500) and lower right (1000), each 32 x 24 image pixels shown twice their size.
    assert filled(boxes[85]) == (64, 48) and filled(boxes[170]) == (64, 48), boxes
    assert (boxes[170][1] - boxes[85][1], boxes[170][2] - boxes[85][2]) == (64, 48), boxes
    assert client(viewer.uri, "flip", "h") == "Flip: horizontal on, vertical off"
    boxes = viewer.grab(tmp_path / "flipped.png")
    assert (boxes[85][1] - boxes[170][1], boxes[170][2] - boxes[85][2]) == (64, 48), boxes


def test_second_command_while_one_runs_is_refused_and_a_raising_callable_answers_at_once(viewer):
    viewer.send("hold")
    assert viewer.saw("HOLDING")
    waiting = subprocess.Popen([str(CLIENT), "-s", viewer.uri, "-i", "image", "-c", "load", "-a", "quad.fits", "-f"],
                               stdout=subprocess.PIPE)
    try:
        assert viewer.saw("COMMAND load")
        assert client(viewer.uri, "zoom", "i") == BUSY
        viewer.send("release")
        assert b"REPLY[Loaded quad.fits: 64 x 48]" in waiting.communicate(timeout=60)[0]
    finally:
        waiting.kill()
        waiting.wait()
    # No widget of that name: the viewer's callable raises; the client waits for ever unless answered.
    reply = remote_support.client(viewer.uri, "zoom", "i", widget="nosuchwidget")
    assert reply.startswith(f"{CALLABLE_FAILED}KeyError"), reply
    assert viewer.saw("HOOK KeyError")
    assert client(viewer.uri, "zoom", "i") == "Scale: 2"


def test_late_reply_of_a_command_timed_out_behind_a_busy_gui_never_reaches_the_next_client(viewer):
    viewer.send("hold")
    assert viewer.saw("HOLDING")
    assert client(viewer.uri, "zoom", "o", timeout="1") == FAILED
    flip = subprocess.Popen([str(CLIENT), "-s", viewer.uri, "-i", "image", "-c", "flip", "-a", "v", "-f"],
                            stdout=subprocess.PIPE)
    try:
        assert viewer.saw("COMMAND flip")
        viewer.send("release")
        assert b"REPLY[Flip: horizontal off, vertical on]" in flip.communicate(timeout=60)[0]
    finally:
        flip.kill()
        flip.wait()
    assert viewer.saw("reply of an abandoned command dropped: Scale: "), viewer.output()
    assert client(viewer.uri, "flip", "v") == "Flip: horizontal off, vertical off"


ASK_SCRIPT = """
import sys, VyxRemoteLib
c = VyxRemoteLib.VyxRemoteClient()
assert c.Init(["vyxRemoteClient", "-s", sys.argv[1], "-i", "image", "-c", "cuts", "-a", "100", "200", "-t", "60"]) == 0
print("REPLY[" + c.Run() + "]")
"""


def test_python_clients_in_another_process_and_on_a_thread_of_the_viewer(viewer):
    assert client(viewer.uri, "load", "quad.fits") == "Loaded quad.fits: 64 x 48"
    assert client(viewer.uri, "cuts", "-100", "500") == "Cut values: -100 500"
    other = run_python(ASK_SCRIPT, 60, viewer.uri)
    assert "REPLY[Cut values: 100 200]" in other.stdout, other.stdout + other.stderr
    # The client's Run waits with the interpreter lock released, so the viewer's callable runs meanwhile.
    viewer.send("ask zoom i")
    assert viewer.saw("ASKED Scale: 2"), viewer.output()


STREAM_WIDTH, STREAM_HEIGHT = 40, 30


def split_shown(boxes):
    """The split column of the stream image a picture shows (500 left of it, 1000 from it on)."""
    left, right = filled(boxes[85]), filled(boxes[170])
    assert left and right and left[1] == right[1] == STREAM_HEIGHT, boxes
    assert left[0] + right[0] == STREAM_WIDTH and boxes[170][1] == boxes[85][3] + 1, boxes
    return left[0]


@contextlib.contextmanager
def published(tmp_path, monkeypatch, stream, width, height, interval_ms):
    """A broker and the C++ publisher of its stream of width x height images: (broker, publisher)."""
    write_config(tmp_path)
    monkeypatch.setenv("VYX_TRANSFERCONFIG_PATH", str(tmp_path))
    broker = Broker()
    publisher = None
    try:
        publisher = Process([str(BIN / "vyx-viewer-test-publisher"), "--broker", broker.uri, "--stream", stream,
                             "--width", str(width), "--height", str(height), "--interval-ms", str(interval_ms)])
        assert publisher.wait_for_line("registered", 30), publisher.output()
        yield broker, publisher
    finally:
        if publisher is not None:
            publisher.stop()
        assert broker.stop() == 0, broker.output()
        broker.remove_segments()


@pytest.fixture
def cam(tmp_path, monkeypatch):
    """A broker and the C++ publisher of its stream "cam", a sample every 300 ms: (broker, publisher)."""
    with published(tmp_path, monkeypatch, "cam", STREAM_WIDTH, STREAM_HEIGHT, 300) as running:
        yield running


def test_samples_of_a_cpp_publisher_reach_the_viewer_and_change_the_picture(folder, tmp_path, cam):
    broker, publisher = cam
    viewer = None
    try:
        viewer = Viewer(folder, "--broker", broker.uri, "--stream", "cam")
        assert viewer.saw("SAMPLE"), viewer.output()
        # Fixed cut levels: 500 and 1000 are shown as the greys 85 and 170.
        assert client(viewer.uri, "cuts", "0", "1500") == "Cut values: 0 1500"
        seen = set()
        for n in range(20):
            seen.add(split_shown(viewer.grab(tmp_path / f"sample{n}.png")))
            if len(seen) >= 2:
                break
            shown = sum("SAMPLE" in line for line in viewer.lines)
            assert viewer.saw("SAMPLE", shown + 1), viewer.output()
        assert len(seen) >= 2, "the picture did not change with the samples"
        published = {1 + int(line.split()[1]) % (STREAM_WIDTH - 1) for line in publisher.lines
                     if line.startswith("sample ")}
        assert seen <= published
    finally:
        if viewer is not None:
            assert viewer.close() == 0, viewer.output()


def test_viewer_logs_no_line_per_sample_or_command_by_default_but_its_errors(folder, cam):
    """What a script reads: READY, SAMPLE and COMMAND lines and VIEWER DONE, beside the few log lines of the
    viewer's start and end; the libraries' lines per sample and per command (DEBUG) stay out, its errors
    show."""
    broker, _ = cam
    (folder / "broken.fits").write_bytes(b"not a FITS file")
    viewer = Viewer(folder, "--broker", broker.uri, "--stream", "cam")
    try:
        for n in range(1, 6):
            assert viewer.saw("SAMPLE", n), viewer.output()
            assert client(viewer.uri, "zoom", "i").startswith("Scale: "), viewer.output()
        assert client(viewer.uri, "load", "broken.fits") == "Error: cannot load broken.fits"
    finally:
        assert viewer.close() == 0, viewer.output()
    assert "VIEWER DONE" in viewer.lines
    assert [line for line in viewer.lines if line.startswith(("DEBUG - ", "TRACE - "))] == [], viewer.output()
    assert [line for line in viewer.lines if line.startswith("ERROR - PyViewer - ") and "broken.fits" in line], \
        viewer.output()


def numbers_after(lines, word):
    """The numbers that follow `word` at the start of lines."""
    return [int(line.split()[1]) for line in lines if line.startswith(word + " ") and line.split()[1].isdigit()]


def test_viewer_answers_commands_while_a_16_mib_stream_runs_and_then_shows_a_newer_sample(folder, tmp_path,
                                                                                         monkeypatch):
    # 4096 x 2048 pixels of 16 bits at 4 Hz: a viewer that queued every sample for its GUI thread would fall
    # further behind with each one and answer late; the remote client's own time-out (3 s) is the bound.
    with published(tmp_path, monkeypatch, "big", 4096, 2048, 250) as (broker, publisher):
        viewer = Viewer(folder, "--broker", broker.uri, "--stream", "big")
        try:
            assert viewer.saw("SAMPLE"), viewer.output()
            commands = [(("zoom", "o"), "Scale: 1/2"), (("cuts", "0", "1500"), "Cut values: 0 1500"),
                        (("flip", "h"), "Flip: horizontal on, vertical off"), (("rotate", "c"), "Rotation: 90"),
                        (("cuts", "minmax"), "Cut values: 500 1000"), (("zoom", "d"), "Scale: 1"),
                        (("flip", "h"), "Flip: horizontal off, vertical off"), (("rotate", "a"), "Rotation: 0")]
            for command, expected in commands:
                assert client(viewer.uri, *command, timeout="3") == expected, (command, viewer.output())
            # The newest sample published by now is shown in time, not after the ones published before it.
            newest = max(numbers_after(publisher.lines, "sample"))
            assert wait_until(lambda: max(numbers_after(viewer.lines, "SAMPLE"), default=-1) >= newest, 60), viewer.output()
        finally:
            assert viewer.close() == 0, viewer.output()


# Per pixel type the metadata can name: (name, data type, array type code, low, high, lowest, highest).
# With the lowest and the highest value as cut levels, low shows as grey 85 and high as 170. Signed types go
# below zero, UINT32 above 2**31, the floating-point types hold fractions.
PIXEL_TYPES = [
    ("UINT8", 0, "B", 50, 100, 0, 150),
    ("SINT16", 1, "h", -250, 250, -750, 750),
    ("SINT32", 2, "i", -2 ** 20, 2 ** 20, -3 * 2 ** 20, 3 * 2 ** 20),
    ("FLOAT32", 3, "f", -0.25, 0.25, -0.75, 0.75),
    ("FLOAT64", 4, "d", -2.0 ** -30, 2.0 ** -30, -3 * 2.0 ** -30, 3 * 2.0 ** -30),
    ("UINT16", 5, "H", 500, 1000, 0, 1500),
    ("UINT32", 6, "I", 2 ** 31 + 2 ** 29, 2 ** 31 + 2 ** 30, 2 ** 31, 2 ** 31 + 6 * 2 ** 28),
]


def image_sample(sample_id, data_type, code, low, high, lowest, highest, little_endian, bytes_per_pixel=None,
                 number_pixels_y=STREAM_HEIGHT + 1):
    """(data, metadata) of a STREAM_WIDTH x (STREAM_HEIGHT + 1) image: in STREAM_HEIGHT rows the pixels left
    of column split(sample_id) hold `low` and the others `high`; one more row holds `lowest` and `highest`,
    which "cuts minmax" makes the cut levels."""
    import array
    import VyxDataTransfer
    split = 1 + sample_id % (STREAM_WIDTH - 1)
    half = STREAM_WIDTH // 2
    rows = ([low] * split + [high] * (STREAM_WIDTH - split)) * STREAM_HEIGHT
    pixels = array.array(code, rows + [lowest] * half + [highest] * (STREAM_WIDTH - half))
    if little_endian != (sys.byteorder == "little"):
        pixels.byteswap()
    meta = VyxDataTransfer.MetaDataElementsImage2D()
    meta.meta_data_base.bytes_per_pixel = pixels.itemsize if bytes_per_pixel is None else bytes_per_pixel
    meta.meta_data_base.number_dimensions = 2
    meta.meta_data_base.byte_order_little_endian = little_endian
    meta.meta_data_base.data_type = data_type
    meta.number_pixels_x, meta.number_pixels_y = STREAM_WIDTH, number_pixels_y
    encoder = VyxDataTransfer.VyxEncDecImage2D()
    encoder.Encode(meta)
    return bytearray(pixels.tobytes()), bytearray(encoder.get_meta_data())


def test_stream_samples_of_every_pixel_type_and_byte_order_are_shown_and_others_refused_on_the_status_line(
        folder, tmp_path, monkeypatch):
    import VyxDataTransfer
    import VyxUtils
    write_config(tmp_path)
    monkeypatch.setenv("VYX_TRANSFERCONFIG_PATH", str(tmp_path))
    broker = Broker()
    viewer = publisher = None
    try:
        logger = VyxUtils.VyxLogger("viewer-test")
        logger.SetLogLevel(3)
        publisher = VyxDataTransfer.VyxDataPublisher(logger)
        publisher.SetBufferSize(STREAM_WIDTH * (STREAM_HEIGHT + 1) * 8, 4)
        publisher.set_topic_id(0)  # two-dimensional images
        assert publisher.RegisterPublisher(broker.uri, "typed") == 1
        viewer = Viewer(folder, "--broker", broker.uri, "--stream", "typed")

        def publish(sample_id, *image, **options):
            publisher.WriteData(sample_id, *image_sample(sample_id, *image, **options))
            publisher.PublishData()

        sample_id = 0
        for name, *image in PIXEL_TYPES:
            for little_endian in (True, False):
                sample_id += 1
                case = f"{name} {'little' if little_endian else 'big'}-endian"
                publish(sample_id, *image, little_endian)
                assert viewer.saw(f"SAMPLE {sample_id}"), case + "\n" + viewer.output()
                assert client(viewer.uri, "cuts", "minmax").startswith("Cut values: "), case
                shown = split_shown(viewer.grab(tmp_path / f"{name}{sample_id}.png"))
                assert shown == 1 + sample_id % (STREAM_WIDTH - 1), case

        # A sample's data is the whole area of its ring slot: only pixels beyond that area are missing.
        uint16 = PIXEL_TYPES[5][2:]
        refused = [
            ((7, *uint16, True), {}, "data type 7 is not supported"),
            ((5, *uint16, True), {"bytes_per_pixel": 4}, "4 bytes per pixel do not fit data type UINT16"),
            ((5, *uint16, False), {"number_pixels_y": 1000},
             f"bytes of data where {STREAM_WIDTH} x 1000 pixels of UINT16 need {STREAM_WIDTH * 1000 * 2}"),
        ]
        for image, options, reason in refused:
            sample_id += 1
            publish(sample_id, *image, **options)
            status = f"STATUS Sample {sample_id} not shown: "
            assert viewer.saw(status), viewer.output()
            assert reason in next(line for line in viewer.lines if status in line), viewer.output()
        sample_id += 1
        publish(sample_id, *PIXEL_TYPES[0][1:], True)
        assert viewer.saw(f"SAMPLE {sample_id}"), viewer.output()
        assert not [line for line in viewer.lines if "HOOK" in line or "Traceback" in line], viewer.output()
    finally:
        if viewer is not None:
            assert viewer.close() == 0, viewer.output()
        if publisher is not None:
            assert publisher.UnregisterPublisher() == 1
        assert broker.stop() == 0, broker.output()
        broker.remove_segments()


def test_viewer_ends_while_a_command_callable_waits_for_the_interpreter_lock(folder):
    viewer = Viewer(folder)
    sending = None
    try:
        viewer.send("spin-quit")
        assert viewer.saw("SPINNING")
        sending = subprocess.Popen([str(CLIENT), "-s", viewer.uri, "-i", "image", "-c", "zoom", "-a", "i", "-t", "15"],
                                   stdout=subprocess.PIPE)
        status = viewer.close(timeout=60)
        assert status == 0, viewer.output()
        # The callable got the lock once the server's destruction gave it up, before the viewer ended.
        # Log lines of other threads share the viewer's output, so a marker may sit inside another line.
        lines = viewer.lines
        zoom = next((i for i, line in enumerate(lines) if "COMMAND zoom" in line), None)
        done = next((i for i, line in enumerate(lines) if "VIEWER DONE" in line), None)
        assert zoom is not None and done is not None and zoom <= done, viewer.output()
        assert b"REPLY[" in sending.communicate(timeout=60)[0]
    finally:
        if sending is not None:
            sending.kill()
            sending.wait()
        if viewer.running():
            viewer.stop()


def test_viewer_started_with_standard_input_at_its_end_keeps_serving(folder):
    """As a desktop launcher, a service manager, nohup or "ssh host cmd </dev/null" start it."""
    uri = new_uri()
    viewer = Process(viewer_command(uri, folder), env=python_env(), stdin=subprocess.DEVNULL)
    try:
        assert viewer.wait_for_line("READY", 30) and wait_serving(uri), viewer.output()
        time.sleep(3)
        assert client(uri, "zoom", "i") == "Scale: 2", viewer.output()
        assert viewer.running(), viewer.output()
    finally:
        if viewer.running():
            signal_x_client(viewer.proc, signal.SIGTERM)
        assert viewer.wait(60) == 0, viewer.output()


@pytest.mark.parametrize("number, commanded",
                         [(signal.SIGINT, False), (signal.SIGTERM, False), (signal.SIGTERM, True)],
                         ids=["SIGINT", "SIGTERM", "SIGTERM-while-a-command-runs"])
def test_signal_ends_the_viewer_as_closing_its_window_does(folder, cam, number, commanded):
    import VyxDataTransfer
    import VyxUtils
    broker, _ = cam
    viewer = watcher = None
    try:
        viewer = Viewer(folder, "--broker", broker.uri, "--stream", "cam")
        assert viewer.saw("SAMPLE"), viewer.output()
        # A subscriber of the test's own reads the broker's count of the stream's subscribers.
        logger = VyxUtils.VyxLogger("viewer-test")
        logger.SetLogLevel(3)
        watcher = VyxDataTransfer.VyxDataSubscriber(logger)
        assert watcher.RegisterSubscriber(broker.uri, "cam") == 1
        assert watcher.get_statistics().num_subscribers == 2
        if commanded:
            viewer.send("hold")
            assert viewer.saw("HOLDING"), viewer.output()
            waiting = subprocess.Popen([str(CLIENT), "-s", viewer.uri, "-i", "image", "-c", "load", "-a", "quad.fits",
                                        "-f"], stdout=subprocess.PIPE)
            assert viewer.saw("COMMAND load"), viewer.output()
        signal_x_client(viewer.proc, number)
        if commanded:
            # The command that the GUI thread held when the signal came is answered before the viewer ends.
            viewer.send("release")
            try:
                assert b"REPLY[Loaded quad.fits: 64 x 48]" in waiting.communicate(timeout=60)[0]
            finally:
                waiting.kill()
                waiting.wait()
        assert viewer.wait(60) == 0, viewer.output()
        assert "VIEWER DONE" in viewer.output()
        assert sum("Remote Control Server stopped" in line for line in viewer.lines) == 1, viewer.output()
        # Released by the viewer itself as it ended: the broker's heartbeat supervision would drop it only
        # seconds later.
        assert watcher.get_statistics().num_subscribers == 1
    finally:
        if viewer is not None and viewer.running():
            viewer.close()
        if watcher is not None:
            assert watcher.UnregisterSubscriber() == 1


def offscreen_viewer(uri, folder, *options, shell=None):
    """The viewer without an X server (as with Ctrl-C in a terminal, signals reach it alone), or started by
    `shell`, a command of sh that runs the viewer's words "$@"."""
    env = dict(python_env(), QT_QPA_PLATFORM="offscreen")
    words = [sys.executable, "-u", str(VIEWER), "--uri", uri, "--folder", str(folder), *options]
    return words if shell is None else ["sh", "-c", shell, "sh", *words], env


USAGE = "usage: viewer.py [-h] --uri URI --folder FOLDER"


@pytest.mark.parametrize("case", ["port-taken", "no-publisher", "no-publisher-as-printed", "invalid-name", "no-broker",
                                  "broker-without-stream", "stream-without-broker", "remote-broker-alone"])
def test_viewer_that_cannot_start_says_why_in_one_line_before_ready_and_ends_with_status_one(folder, request, case):
    import socket
    uri, taken = new_uri(), None
    nowhere = f"wsn.rr://127.0.0.1:{free_port()}"
    # A broker whose only stream is "cam".
    broker = request.getfixturevalue("cam")[0].uri if case.startswith("no-publisher") or case == "invalid-name" \
        else nowhere
    options, usage, said = {
        # The server's port is another program's: the viewer would run without its server.
        "port-taken": ([], False, f"viewer.py: cannot serve remote commands on {uri}: "),
        "no-publisher": (["--broker", broker, "--stream", "other"], False,
                         f"viewer.py: cannot show stream other: the stream has no publisher yet at {broker} "),
        # The URI as the broker prints it, with its service's "/broker".
        "no-publisher-as-printed": (["--broker", broker + "/broker", "--stream", "other"], False,
                                    f"viewer.py: cannot show stream other: the stream has no publisher yet at {broker}/broker "),
        "invalid-name": (["--broker", broker, "--stream", "bad name"], False,
                         "viewer.py: cannot show stream bad name: the name is invalid: a data stream identifier has 1 "
                         "to 200 characters"),
        "no-broker": (["--broker", nowhere, "--stream", "cam"], False,
                      f"viewer.py: cannot show stream cam: no broker answers at {nowhere}"),
        "broker-without-stream": (["--broker", nowhere], True, "viewer.py: error: --broker and --stream go together"),
        "stream-without-broker": (["--stream", "cam"], True, "viewer.py: error: --broker and --stream go together"),
        "remote-broker-alone": (["--remote-broker", nowhere], True,
                                "viewer.py: error: --remote-broker needs --broker and --stream"),
    }[case]
    if case == "port-taken":
        taken = socket.create_server(("127.0.0.1", int(uri.rsplit(":", 1)[1])))
    try:
        words, env = offscreen_viewer(uri, folder, *options)
        run = subprocess.run(words, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
    finally:
        if taken is not None:
            taken.close()
    assert run.returncode == 1, run.stdout + run.stderr
    *before, last = run.stderr.splitlines() or [""]
    assert last.startswith(said), run.stderr
    if usage:  # it may take several lines, each but the first indented
        assert run.stderr.startswith(USAGE) and all(line.startswith(" ") for line in before[1:]), run.stderr
    else:
        assert before == [], run.stderr
    assert "READY" not in run.stdout and "Traceback" not in run.stdout + run.stderr, run.stdout + run.stderr


def test_sigint_ignored_from_the_start_stays_ignored_and_sigterm_still_ends_the_viewer(folder):
    """A script's "viewer.py ... &": a non-interactive shell starts it with SIGINT ignored, and the Ctrl-C
    at the terminal, meant for the script's foreground program, reaches the viewer too."""
    uri = new_uri()
    words, env = offscreen_viewer(uri, folder, shell='"$@" & echo "PID $!"; wait "$!"')
    viewer = Process(words, env=env)
    pid = None
    try:
        assert viewer.wait_for_line("PID ", 30), viewer.output()
        pid = int(next(line for line in viewer.lines if line.startswith("PID ")).split()[1])
        assert viewer.wait_for_line("READY", 60) and wait_serving(uri), viewer.output()
        os.kill(pid, signal.SIGINT)
        time.sleep(1)  # time for a handler to close the window
        assert client(uri, "zoom", "i") == "Scale: 2", viewer.output()
        assert viewer.running() and "VIEWER DONE" not in viewer.output(), viewer.output()
        os.kill(pid, signal.SIGTERM)
        assert viewer.wait(60) == 0, viewer.output()
        assert "VIEWER DONE" in viewer.output()
    finally:
        if viewer.running() and pid is not None:
            os.kill(pid, signal.SIGKILL)
        viewer.stop(signal.SIGKILL)


def test_viewer_shows_the_stream_of_another_brokers_publisher_through_the_broker_of_its_host(folder, tmp_path,
                                                                                             cam):
    """The broker of the viewer's host imports the stream from the publisher's broker, which the viewer names
    with --remote-broker."""
    publishing, publisher = cam
    local = Broker()
    viewer = None
    try:
        viewer = Viewer(folder, "--broker", local.uri, "--stream", "cam", "--remote-broker", publishing.uri)
        assert viewer.saw("SAMPLE"), viewer.output()
        shown = int(next(line for line in viewer.lines if line.startswith("SAMPLE ")).split()[1])
        assert f"sample {shown}" in publisher.lines, publisher.output()
        assert client(viewer.uri, "zoom", "i") == "Scale: 2"
        # A stream the remote broker does not have: said in one line, as for a stream of this host.
        words, env = offscreen_viewer(new_uri(), folder, "--broker", local.uri, "--stream", "other",
                                      "--remote-broker", publishing.uri)
        run = subprocess.run(words, env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)
        assert run.returncode == 1, run.stdout + run.stderr
        assert run.stderr.splitlines() == [
            f"viewer.py: cannot show stream other: the stream has no publisher yet at the remote broker "
            f"{publishing.uri}"], run.stderr
    finally:
        if viewer is not None:
            assert viewer.close() == 0, viewer.output()
        assert local.stop() == 0, local.output()
        local.remove_segments()


# Threads of the viewer print at once: the GUI thread "SAMPLE <id>" per sample shown, the middleware's
# thread "COMMAND <name>" per command, and the libraries under them write log lines through the viewer's
# logger, which the C++ logger writes to the same standard output through a buffer of its own. Each line
# must reach a reader of the pipe whole.
WRITERS = r"""
import runpy, sys, threading
import VyxUtils
viewer = runpy.run_path(sys.argv[1], run_name="viewer")
logger = VyxUtils.VyxLogger("PyViewer")  # a logger as the viewer's: no configuration, standard output
logger.Configure("PyViewer")
sys.setswitchinterval(1e-6)  # the threads take turns as often as on a loaded machine
start = threading.Barrier(4)

def write(word):
    start.wait()
    for n in range(3000):
        viewer["say"](f"{word} {n}")

def log(word):
    start.wait()
    for n in range(3000):
        logger.Write(3, f"{word} {n}")

threads = [threading.Thread(target=write, args=(word,)) for word in ("SAMPLE", "COMMAND zoom")]
threads += [threading.Thread(target=log, args=(word,)) for word in ("reader", "server")]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
"""


@pytest.mark.parametrize("unbuffered", [True, False], ids=["unbuffered", "pipe-buffered"])
def test_lines_and_log_lines_printed_by_several_threads_at_once_each_reach_the_pipe_whole(unbuffered):
    """As the tests start the viewer (-u), and as a script does that reads its output through a pipe."""
    words = [sys.executable, *(["-u"] if unbuffered else []), "-c", WRITERS, str(VIEWER)]
    run = subprocess.run(words, env=python_env(), stdin=subprocess.DEVNULL, capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    lines = run.stdout.splitlines()
    broken = [line for line in lines
              if not re.fullmatch(r"SAMPLE \d+|COMMAND zoom \d+|WARN - PyViewer - (reader|server) \d+", line)]
    assert broken == [] and len(lines) == 12000, broken[:5]
