"""The OPC UA mapping from Python programs against the test OPC UA server (opcua-test-server), which a test
can stop (SIGSTOP) to make every call wait for it."""
import signal
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from support import BIN, Process, free_port, wait_until

# The nodes of a topic on the test server, in value order.
SAMPLE_FIELDS = ["topic_id", "meta_data_length", "meta_data.mimeType", "meta_data.blob", "sample_id", "data_length",
                 "data.mimeType", "data.blob"]
FIELDS = {"NotificationSample": ["data_stream_identifier", "notification_type"], "Sample": SAMPLE_FIELDS}

# What every program below starts with: PORT is the server's; topic_uri(topic) the URI of a topic's nodes.
PREAMBLE = """
import datetime, os, sys, threading, time
import pyqorcpp as q, ModVyxdatatransfericd as M
DT = M.Zan.Vyx.Datatransfer
FIELDS = %r
PORT = %d
def topic_uri(topic):
    return "opcua.ps://127.0.0.1:%%d#" %% PORT + ",".join("ns=1;s=%%s.%%s" %% (topic, f) for f in FIELDS[topic])
def factory(uri):
    return q.loadQorForUri(uri, {})
def say(*words):
    # A line of its own in one write: the client thread's log lines come in pieces, between which a line
    # written in pieces (print's) or written at once could otherwise land.
    sys.stdout.write("\\n" + " ".join(map(str, words)) + "\\n")
    sys.stdout.flush()
def wait_for_line():
    return sys.stdin.readline().strip()
"""


class Server(Process):
    """opcua-test-server on a free port; pause() stops it as a hung server would, resume() lets it go on."""

    def __init__(self):
        self.port = free_port()
        super().__init__([str(BIN / "opcua-test-server"), str(self.port)])
        self.wait_for_line("ready", 60)
        self.paused = False

    def pause(self):
        """Returns once every thread of the server has stopped."""
        self.proc.send_signal(signal.SIGSTOP)
        self.paused = True
        assert wait_until(lambda: all(self._state(task) in ("T", "t") for task in Path(f"/proc/{self.proc.pid}/task").iterdir()), 10)

    @staticmethod
    def _state(task):
        try:
            return (task / "stat").read_text().rsplit(")", 1)[1].split()[0]
        except OSError:
            return "T"  # a thread that ended

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)
        self.paused = False

    def close(self):
        if self.paused:
            self.resume()
        self.stop(signal.SIGKILL)


@pytest.fixture
def server():
    s = Server()
    yield s
    s.close()


def program(server, code):
    """A Python program of the test's own against the server, with its output collected line by line."""
    text = PREAMBLE % (FIELDS, server.port) + textwrap.dedent(code)
    return Process([sys.executable, "-u", "-c", text])


def lines_starting(proc, word):
    return [line for line in proc.lines if line.split()[:1] == [word]]


def wait_for_word(proc, word, seconds):
    wait_until(lambda: lines_starting(proc, word) or not proc.running(), seconds)
    found = lines_starting(proc, word)
    assert found, proc.output()
    return found[0].split()[1:]


# How a 16 MiB publish to a server that reads nothing ends: its time-out (s), whether SIGINT comes while it
# sends, the exception it leaves with.
LARGE_PUBLISH_ENDS = {
    "by its time-out": (2, False, "TimeoutException"),
    "on Ctrl-C": (60, True, "KeyboardInterrupt"),
}


@pytest.mark.parametrize("way", sorted(LARGE_PUBLISH_ENDS))
def test_large_publish_to_a_stopped_server_ends_while_it_sends_and_is_not_delivered_later(server, way):
    """A 16 MiB Sample published while the server reads nothing ends with its time-out, or with
    KeyboardInterrupt on Ctrl-C, while the server is still stopped; the server never gets that sample once it
    resumes, and the next publish of the same publisher is written."""
    seconds, interrupt, ending = LARGE_PUBLISH_ENDS[way]
    proc = program(server, f"""
        uri = topic_uri("Sample")
        publisher = DT.Sample.staticGetPublisher(factory(uri), uri, q.PsQoSList(), {{}})
        def sample(sample_id, size):
            s = publisher.createDataEntity()
            s.setSample_id(sample_id)
            s.setData_length(size)
            s.setData(q.Blob("application/octet-stream", os.urandom(size)))
            return s
        def publish(s, seconds):
            began = time.monotonic()
            try:
                publisher.publish(s, datetime.timedelta(seconds=seconds))
                return "published %.2f" % (time.monotonic() - began)
            except BaseException as e:
                return "%s %.2f %s" % (type(e).__name__, time.monotonic() - began, e)
        def held():
            latest = DT.Sample.staticGetMrvSubscriber(factory(uri), uri, q.PsQoSList(),
                                                       {{"opc.ps.usePollSubscriber": "1"}})
            ids = [str(v.getSample_id()) for v in latest.readMostRecent(datetime.timedelta(seconds=3))]
            latest.close()
            return " ".join(ids)
        say("first", publish(sample(1, 1000), 20))
        wait_for_line()
        large = sample(2, 16 << 20)
        say("sending")
        say("large", publish(large, {seconds}))
        wait_for_line()
        time.sleep(3)  # time enough for a write still under way to arrive
        say("held", held())
        say("next", publish(sample(3, 1000), 20))
        say("then", held())
        publisher.close()
    """)
    try:
        assert wait_for_word(proc, "first", 60)[0] == "published"
        server.pause()
        proc.send("go")
        wait_for_word(proc, "sending", 10)
        if interrupt:
            time.sleep(0.5)  # into the call; a signal that came before it would be raised all the same
            proc.proc.send_signal(signal.SIGINT)
        # Resumed after 20 s: a call that ends by its time-out or by the interrupt has ended long before.
        ended = wait_until(lambda: lines_starting(proc, "large") or not proc.running(), 20)
        server.resume()
        assert ended and lines_starting(proc, "large"), \
            "the publish did not end while the server was stopped:\n" + proc.output()
        assert wait_for_word(proc, "large", 1)[0] == ending, proc.output()
        proc.send("go")
        assert wait_for_word(proc, "held", 60) == ["1"], proc.output()
        assert wait_for_word(proc, "next", 60)[0] == "published", proc.output()
        assert wait_for_word(proc, "then", 60) == ["3"], proc.output()
        assert proc.proc.wait(60) == 0, proc.output()
    finally:
        proc.stop(signal.SIGKILL)


def test_huge_time_outs_wait_for_what_they_wait_for_and_report_no_failure_for_a_written_value(server):
    """Time-outs of a million days and timedelta.max: a publish that is written returns normally, and a read
    or a poll waits for the sample that comes half a second later instead of returning at once or refusing
    the time-out as negative."""
    proc = program(server, """
        uri = topic_uri("NotificationSample")
        publisher = DT.NotificationSample.staticGetPublisher(factory(uri), uri, q.PsQoSList(), {})
        reader = DT.NotificationSample.staticGetSubscriber(factory(uri), uri, q.PsQoSList(), {})
        poller = DT.NotificationSample.staticGetSubscriber(factory(uri), uri, q.PsQoSList(), {})
        everything = DT.NotificationSample.staticGetDataEventFilter()
        polled = []
        subscription = DT.NotificationSample.staticSubscribe(
            poller, everything, lambda s, e: polled.append(e.data.getData_stream_identifier()))
        def publish(name, limit=datetime.timedelta(seconds=20)):
            s = publisher.createDataEntity()
            s.setData_stream_identifier(name)
            publisher.publishWithTimestamp(time.time(), s, limit)
        def outcome(call):
            try:
                return "returned " + str(call())
            except Exception as e:
                return "%s %s" % (type(e).__name__, e)
        def names(events):
            return ",".join(e.data.getData_stream_identifier() for e in events) or "-"
        # What the subscribers find on the server when they start is not what this is about.
        reader.readDataEvents(everything, 0, datetime.timedelta(seconds=3))
        poller.poll(0, datetime.timedelta(seconds=1))
        for label, limit in [("days", datetime.timedelta(days=10**6)), ("max", datetime.timedelta.max)]:
            later = threading.Timer(0.5, publish, args=("read-" + label,))
            later.start()
            say("read", label, outcome(lambda: names(reader.readDataEvents(everything, 1, limit))))
            later.join()
            poller.poll(0, datetime.timedelta(seconds=2))  # the read's sample
            del polled[:]
            later = threading.Timer(0.5, publish, args=("poll-" + label,))
            later.start()
            say("poll", label, outcome(lambda: poller.poll(1, limit)), ",".join(polled))
            later.join()
            reader.readDataEvents(everything, 0, datetime.timedelta(seconds=2))  # the poll's sample
            say("publish", label, outcome(lambda: publish("publish-" + label, limit)))
            say("received", label, names(reader.readDataEvents(everything, 1, datetime.timedelta(seconds=20))))
        subscription.close()
        for each in (reader, poller, publisher):
            each.close()
        say("end")
    """)
    try:
        wait_for_word(proc, "end", 240)
        assert proc.proc.wait(60) == 0, proc.output()
        expected = []
        for label in ("days", "max"):
            expected += [f"read {label} returned read-{label}", f"poll {label} returned 1 poll-{label}",
                         f"publish {label} returned None", f"received {label} publish-{label}"]
        assert [line for line in proc.lines if line.split()[:1] and line.split()[0] in ("read", "poll", "publish", "received")] == \
            expected, proc.output()
    finally:
        proc.stop(signal.SIGKILL)


# A blocking call of each kind with a 60 s time-out: what is set up first, whether the server is stopped
# before the call (so that a request sent waits for its answer), and the call.
BLOCKING_CALLS = {
    "most-recent-value read": ("""
        uri = topic_uri("NotificationSample")
        mrv = DT.NotificationSample.staticGetMrvSubscriber(factory(uri), uri, q.PsQoSList(), {})
        """, False, "mrv.readMostRecent(datetime.timedelta(seconds=60))"),
    "readDataEvents": ("""
        uri = topic_uri("NotificationSample")
        sub = DT.NotificationSample.staticGetSubscriber(factory(uri), uri, q.PsQoSList(), {})
        everything = DT.NotificationSample.staticGetDataEventFilter()
        sub.readDataEvents(everything, 0, datetime.timedelta(seconds=2))  # the values found at the start
        """, False, "sub.readDataEvents(DT.NotificationSample.staticGetDataEventFilter(), 1, "
                    "datetime.timedelta(seconds=60))"),
    "poll": ("""
        uri = topic_uri("NotificationSample")
        sub = DT.NotificationSample.staticGetSubscriber(factory(uri), uri, q.PsQoSList(), {})
        subscription = DT.NotificationSample.staticSubscribe(
            sub, DT.NotificationSample.staticGetDataEventFilter(), lambda s, e: None)
        sub.poll(0, datetime.timedelta(seconds=2))  # the values found at the start
        """, False, "sub.poll(1, datetime.timedelta(seconds=60))"),
    "synchronous publish": ("""
        uri = topic_uri("NotificationSample")
        publisher = DT.NotificationSample.staticGetPublisher(factory(uri), uri, q.PsQoSList(), {})
        sample = publisher.createDataEntity()
        sample.setData_stream_identifier("before")
        publisher.publish(sample, datetime.timedelta(seconds=20))
        """, True, "publisher.publish(sample, datetime.timedelta(seconds=60))"),
    "synchronous call": ("""
        uri = "opcua.rr://127.0.0.1:%d#" % PORT + ",".join("ns=1;s=Broker,ns=1;i=%d" % (100 + i) for i in range(25))
        BR = DT.DataBrokerRegistration
        client = BR.DataBrokerRegistrationSync.staticGetClient(factory(uri), q.Uri(uri), q.RrQoSList([q.ReplyTime(60000)]), {})
        client.get_heartbeat_interval()
        """, True, "client.get_heartbeat_interval()"),
    # An asynchronous call waits for nothing but the sending of its request, which a stopped server holds.
    "asynchronous call with a 16 MiB argument": ("""
        uri = "opcua.rr://127.0.0.1:%d#" % PORT + ",".join("ns=1;s=Broker,ns=1;i=%d" % (100 + i) for i in range(25))
        BR = DT.DataBrokerRegistration
        client = BR.DataBrokerRegistrationAsync.staticGetClient(factory(uri), q.Uri(uri), q.RrQoSList([q.ReplyTime(60000)]), {})
        client.get_heartbeat_interval().get()
        large = "x" * (16 << 20)
        """, True, "client.get_shm_id(large)"),
}


@pytest.mark.parametrize("kind", sorted(BLOCKING_CALLS))
def test_ctrl_c_ends_a_blocking_call_with_keyboard_interrupt(server, kind):
    setup, pause, call = BLOCKING_CALLS[kind]
    proc = program(server, textwrap.dedent(setup) + textwrap.dedent(f"""
        say("ready")
        wait_for_line()
        say("waiting")
        began = time.monotonic()
        try:
            {call}
            say("returned")
        finally:
            say("left after %.1f s" % (time.monotonic() - began))
        """))
    try:
        wait_for_word(proc, "ready", 60)
        if pause:
            server.pause()
        proc.send("go")
        wait_for_word(proc, "waiting", 10)
        time.sleep(0.5)  # into the call; a signal that came before it would be raised all the same
        proc.proc.send_signal(signal.SIGINT)
        # Well before the call's 60 s: only the interrupt can have ended it.
        ended = wait_until(lambda: not proc.running(), 20)
        server.resume()
        assert ended, "the call went on after Ctrl-C:\n" + proc.output()
        assert proc.wait(30) == -signal.SIGINT, proc.output()
        assert "KeyboardInterrupt" in proc.output() and not lines_starting(proc, "returned"), proc.output()
    finally:
        proc.stop(signal.SIGKILL)


def test_events_a_read_had_taken_when_ctrl_c_ended_it_stay_queued_for_the_next_read(server):
    """Two events are queued when readDataEvents starts to wait for five; Ctrl-C ends it with
    KeyboardInterrupt, and the next read gets both, in order."""
    proc = program(server, """
        uri = topic_uri("NotificationSample")
        publisher = DT.NotificationSample.staticGetPublisher(factory(uri), uri, q.PsQoSList(), {})
        sub = DT.NotificationSample.staticGetSubscriber(factory(uri), uri, q.PsQoSList(), {})
        everything = DT.NotificationSample.staticGetDataEventFilter()
        def names(events):
            return ",".join(e.data.getData_stream_identifier() for e in events) or "-"
        sub.readDataEvents(everything, 0, datetime.timedelta(seconds=3))  # the values found at the start
        # A notifier is told of each event that is queued, and leaves it there.
        queued = threading.Semaphore(0)
        note = DT.NotificationSample.staticSubscribeAsyncNotifier(sub, everything, lambda s: queued.release())
        for name in ("a", "b"):
            sample = publisher.createDataEntity()
            sample.setData_stream_identifier(name)
            publisher.publishWithTimestamp(time.time(), sample, datetime.timedelta(seconds=20))
            assert queued.acquire(timeout=20), "not queued: " + name
        note.close()
        say("ready")
        wait_for_line()
        say("waiting")
        try:
            say("returned", names(sub.readDataEvents(everything, 5, datetime.timedelta(seconds=60))))
        except KeyboardInterrupt:
            say("interrupted")
        say("after", names(sub.readDataEvents(everything, 0, datetime.timedelta(seconds=3))))
        for each in (sub, publisher):
            each.close()
    """)
    try:
        wait_for_word(proc, "ready", 60)
        proc.send("go")
        wait_for_word(proc, "waiting", 10)
        time.sleep(0.5)  # into the call; a signal that came before it would be raised all the same
        proc.proc.send_signal(signal.SIGINT)
        wait_for_word(proc, "after", 30)
        assert proc.proc.wait(60) == 0, proc.output()
        assert [line for line in proc.lines if line.split()[:1] in (["returned"], ["interrupted"], ["after"])] == \
            ["interrupted", "after a,b"], proc.output()
    finally:
        proc.stop(signal.SIGKILL)
