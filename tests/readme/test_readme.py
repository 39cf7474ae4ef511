"""The examples of the top README.md, taken out of it and run as they stand: only the addresses, ports and
folders become the test's own, and what a test says it changes. An example is the fenced block right after a
line <!-- example: NAME -->."""
import re
import shlex
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

from remote_support import InteractiveProcess, new_uri, signal_x_client, wait_serving
from support import BIN, Broker, Process, free_port, write_config

ROOT = Path(__file__).resolve().parents[2]
EXAMPLES = dict(re.findall(r"<!-- example: ([\w-]+) -->\n```\w*\n(.*?)\n```", (ROOT / "README.md").read_text(),
                           re.S))
BROKER = "wsn.rr://localhost:5001"


def example(name, replacements):
    """The example's text with each of its addresses replaced by the test's own."""
    text = EXAMPLES[name]
    for old, new in replacements.items():
        assert old in text, f"{old!r} is no longer in the example {name}"
        text = text.replace(old, new)
    return text


def python(name, replacements):
    return [sys.executable, "-u", "-c", example(name, replacements)]


def test_every_example_of_the_readme_is_run_here():
    assert set(EXAMPLES) == {"python-publisher", "python-subscriber", "viewer", "fits-folder", "remote-client",
                             "opcua-server", "opcua"}


def in_environment(name, replacements):
    """The words of a shell example that starts with "./dev run": the tests run inside the build environment
    already, from the top folder."""
    words = shlex.split(example(name, replacements))
    assert words[:2] == ["./dev", "run"], words
    return words[2:]


@pytest.fixture
def broker(tmp_path, monkeypatch):
    write_config(tmp_path)
    monkeypatch.setenv("VYX_TRANSFERCONFIG_PATH", str(tmp_path))
    b = Broker()
    yield b
    assert b.stop() == 0, b.output()
    b.remove_segments()


def publisher_example(broker, **changes):
    """The publisher example on the test's broker, once it publishes."""
    publisher = Process(python("python-publisher", {BROKER: broker.uri, **changes}))
    assert publisher.wait_for_line("publishing", 60), publisher.output()
    return publisher


@pytest.fixture
def publishing(broker):
    publisher = publisher_example(broker)
    yield publisher
    assert publisher.running(), publisher.output()  # it publishes for a minute
    publisher.stop()


def test_python_subscriber_receives_the_images_of_the_python_publisher(broker, publishing):
    subscriber = Process(python("python-subscriber", {BROKER: broker.uri}))
    assert subscriber.wait(120) == 0, subscriber.output()
    samples = [line.split() for line in subscriber.lines if line.startswith("sample ")]
    assert len(samples) == 10, subscriber.output()
    assert all(words[2:5] == ["320", "x", "240"] for words in samples), subscriber.output()
    # The first pixel of image n is the gradient's value there, read through the sample's buffer.
    assert all(words[5:] == ["first", "pixel", str(4 * int(words[1]) % 4096)] for words in samples), \
        subscriber.output()
    ids = [int(words[1]) for words in samples]
    assert ids == sorted(set(ids)), ids


def test_python_subscriber_receives_every_sample_of_a_fast_publisher(broker):
    # The publisher example with a pause of 3 ms in place of 100 ms and images of one level, made without a
    # Python list (the gradient takes milliseconds): some hundred samples a second in the release build, more
    # than one per default reading period (under AddressSanitizer writing and publishing a sample take about
    # as long as that period). Its ring of 64 slots in place of 8 lets the subscriber keep up through a
    # moment's stall of a loaded machine.
    publisher = publisher_example(broker, **{
        "time.sleep(0.1)": "time.sleep(0.003)", "range(600)": "range(100000)",
        '[(x + 4 * n) % 4096 for x in range(320)] * 240)': '[n % 4096]) * (320 * 240)',
        "320 * 240 * 2, 8)": "320 * 240 * 2, 64)"})
    try:
        subscriber = Process(python("python-subscriber", {BROKER: broker.uri,
                                                          "len(received) == 10": "len(received) == 400"}))
        assert subscriber.wait(120) == 0, subscriber.output()
    finally:
        publisher.stop()
    # Samples may come in between the 400th and the disconnection.
    ids = [int(line.split()[1]) for line in subscriber.lines if line.startswith("sample ")]
    gaps = [(before, after) for before, after in zip(ids, ids[1:]) if after != before + 1]
    assert len(ids) >= 400 and not gaps, gaps


def test_python_publisher_refused_on_a_stream_that_has_one_blames_no_missing_broker(broker, publishing):
    message = re.search(r'raise SystemExit\("(.*)"\)', example("python-publisher", {BROKER: broker.uri})).group(1)
    second = Process(python("python-publisher", {BROKER: broker.uri}))
    assert second.wait(60) == 1, second.output()
    assert message in second.lines, second.output()
    # The broker is there, and the stream has a publisher.
    assert "no broker" not in message
    assert publishing.running(), publishing.output()


def test_python_publisher_goes_on_when_its_broker_is_stopped_and_started_again(broker, publishing):
    assert broker.stop() == 0, broker.output()
    time.sleep(1)
    again = Broker(broker.port)
    try:
        # The example subscriber gives up on a stream its broker does not have yet.
        for _ in range(60):
            subscriber = Process(python("python-subscriber", {BROKER: again.uri}))
            if subscriber.wait(120) != 1 or not publishing.running():
                break
            assert "cannot subscribe to camera" in subscriber.output(), subscriber.output()
            time.sleep(1)
        assert subscriber.wait(0) == 0, subscriber.output() + publishing.output()
        assert publishing.running(), publishing.output()
    finally:
        assert again.stop() == 0, again.output()
        again.remove_segments()


def test_viewer_shows_the_stream_and_answers_the_remote_client(broker, publishing, tmp_path, monkeypatch):
    pytest.importorskip("vyxWidgets")
    # The folder example, made in the test's folder (its lines with python3 for "./dev run python3").
    made = subprocess.run(["bash", "-ec", example("fits-folder", {"./dev run python3": shlex.quote(sys.executable)})],
                          cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert made.returncode == 0, made.stdout + made.stderr
    viewer_uri = new_uri()
    words = in_environment("viewer", {"wsn.rr://127.0.0.1:5010": viewer_uri, BROKER: broker.uri,
                                      "--folder fits": f"--folder {tmp_path / 'fits'}"})
    assert words[0] == "python3", words
    monkeypatch.chdir(ROOT)
    # Its standard input as a desktop launcher or a service manager gives it: it ends by a signal.
    viewer = Process(["xvfb-run", "-a", "-s", "-screen 0 1024x768x24", sys.executable, "-u", *words[1:]],
                     stdin=subprocess.DEVNULL)
    try:
        assert viewer.wait_for_line("READY", 30) and wait_serving(viewer_uri), viewer.output()
        assert viewer.wait_for_line("SAMPLE", 30), viewer.output()
        said = re.search(r'here "(.*)"', EXAMPLES["remote-client"]).group(1)
        for command, reply in [('"zoom", "-a", "i"', said), ('"load", "-a", "gradient.fits"',
                                                              "Loaded gradient.fits: 320 x 240")]:
            client = subprocess.run(python("remote-client", {"wsn.rr://127.0.0.1:5010": viewer_uri,
                                                             '"zoom", "-a", "i"': command}),
                                    capture_output=True, text=True, timeout=60)
            assert client.returncode == 0, client.stdout + client.stderr
            assert reply in client.stdout.splitlines(), client.stdout
    finally:
        # Ctrl-C of the viewer alone (not of the X server that xvfb-run started for it).
        if viewer.running():
            signal_x_client(viewer.proc, signal.SIGINT)
        status = viewer.wait(60)
        if status is None:
            viewer.stop(signal.SIGKILL)
    assert status == 0, viewer.output()
    assert "VIEWER DONE" in viewer.output()


def test_opcua_example_against_the_opcua_server_of_the_readme():
    port = free_port()
    words = in_environment("opcua-server", {"build/release/bin/opcua-test-server": str(BIN / "opcua-test-server"),
                                            " 4840": f" {port}"})
    server = InteractiveProcess(words)
    try:
        assert server.saw("ready"), server.output()
        run = subprocess.run(python("opcua", {"localhost:4840": f"localhost:{port}"}), capture_output=True, text=True,
                             timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        # Without a log configuration the middleware's lines go to standard error: standard output is the example's.
        assert run.stdout.splitlines() == ["camera NotificationType.PUB_REG"], run.stdout + run.stderr
        assert "log4cplus" not in run.stderr, run.stderr
    finally:
        assert server.close() == 0, server.output()
