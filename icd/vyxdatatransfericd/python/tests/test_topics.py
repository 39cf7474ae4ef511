"""Topics over the wsn flavour: across languages with the C++ peer, and the reading operations of the
Python subscriber."""
import datetime
import gc
import signal
import sys
import textwrap
import threading

import pytest

import pyqorcpp as q
from support import (DESCRIBE, DT, FILL, Arrivals, Process, fill_packet, free_port, peer, publisher, subscriber,
                     wait_until)

SIZES = [1024, 65536, 1 << 20, 16 << 20]
SECONDS = datetime.timedelta(seconds=10)


@pytest.mark.parametrize("family, kind", [("DataPacket", "packet"), ("Sample", "sample")])
def test_python_publisher_to_cpp_subscriber(family, kind):
    port, stream = free_port(), f"py2cpp{kind}"
    pub = publisher(family, port, stream)
    other = peer("subscribe", kind, port, stream, len(SIZES))
    try:
        other.wait_for_line("joined")
        sent = []
        for i, size in enumerate(SIZES):
            sample = pub.createDataEntity()
            FILL[family](sample, i, size, stream) if family == "DataPacket" else FILL[family](sample, i, size)
            pub.publish(sample, SECONDS)
            sent.append(DESCRIBE[family](sample))
        other.wait_for_line("done", 120)
        assert [l for l in other.lines if "|" in l] == sent  # every field and byte, in order
    finally:
        other.stop()
        pub.close()


@pytest.mark.parametrize("family, kind", [("DataPacket", "packet"), ("Sample", "sample")])
def test_cpp_publisher_to_python_subscriber(family, kind):
    port, stream = free_port(), f"cpp2py{kind}"
    other = peer("publish", kind, port, stream, *SIZES)
    try:
        other.wait_for_line("ready")
        sub = subscriber(family, port, stream)
        received = []
        cls = getattr(DT, family)
        subscription = cls.staticSubscribeAsync(sub, cls.staticGetDataEventFilter(),
                                                lambda s, event: received.append(DESCRIBE[family](event.data)))
        other.send("go")
        other.wait_for_line("done", 120)
        assert wait_until(lambda: len(received) == len(SIZES), 60), received
        assert received == [l for l in other.lines if "|" in l]
        subscription.close()
        sub.close()
    finally:
        other.stop()


@pytest.fixture
def topic():
    """A Python publisher and a joined Python subscriber of DataPacket on a free port."""
    port = free_port()
    pub = publisher("DataPacket", port, "local")
    sub = subscriber("DataPacket", port, "local")
    arrivals = Arrivals("DataPacket", sub)

    def send(*streams, size=16):
        first = arrivals.count
        for i, stream in enumerate(streams):
            packet = pub.createDataEntity()
            fill_packet(packet, i, size, stream)
            packet.setWriter_index(first + i)
            pub.publish(packet, SECONDS)
        arrivals.wait(first + len(streams))

    yield pub, sub, send
    arrivals.subscription.close()
    sub.close()
    pub.close()


def indexes(packets):
    return [(p.getData_stream_identifier(), p.getWriter_index()) for p in packets]


def test_reads_take_samples_in_order(topic):
    pub, sub, send = topic
    assert sub.read(0) == []
    send("a", "b", "a", "c")
    assert indexes(sub.read(2)) == [("a", 0), ("b", 1)]
    assert indexes(sub.read(0)) == [("a", 2), ("c", 3)] and sub.read(0) == []
    send("a", "b", "b")
    key = sub.createDataEntity()
    key.setData_stream_identifier("b")
    assert indexes([sub.readInstance(key)]) == [("b", 5)]
    value = sub.createDataEntity()
    assert sub.readInstanceValue(key, value) and indexes([value]) == [("b", 6)]
    assert sub.readInstance(key) is None and not sub.readInstanceValue(key, value)
    assert indexes(sub.read(0)) == [("a", 4)]


def test_loaned_data_outlives_its_entity(topic):
    pub, sub, send = topic
    send("a", "b")
    data = sub.loanedRead().getData()  # the loaned entity is dropped at once
    gc.collect()
    assert indexes([data]) == [("a", 0)] and data.getSample().getData_length() == 16
    key = sub.createDataEntity()
    key.setData_stream_identifier("b")
    loaned = sub.loanedReadInstance(key)
    kept = loaned.getData()
    loaned.close()
    del loaned
    assert indexes([kept]) == [("b", 1)]
    assert sub.loanedRead() is None


def test_read_data_events_with_filters(topic):
    pub, sub, send = topic
    send("a", "b", "a", "b")
    key = sub.createDataEntity()
    key.setData_stream_identifier("a")
    only_a = DT.DataPacket.staticGetDataEventFilter().setInstance(key)
    events = sub.readDataEvents(only_a, 0, datetime.timedelta(0))
    assert [(indexes([e.data])[0], e.event, e.state) for e in events] == [
        (("a", 0), q.InstanceEvent.CREATED, q.InstanceState.ALIVE),
        (("a", 2), q.InstanceEvent.UPDATED, q.InstanceState.ALIVE)]
    assert all(e.hasValidData() and e.sourceTimestamp > 1.7e9 for e in events)
    created = DT.DataPacket.staticGetDataEventFilter().setInstanceEvents({q.InstanceEvent.CREATED})
    assert indexes(e.getData() for e in sub.readDataEvents(created, 0, 0.0)) == [("b", 1)]
    assert indexes(e.data for e in sub.readDataEvents(DT.DataPacket.staticGetDataEventFilter(), 5, 0.05)) == [("b", 3)]


def test_poll_runs_the_listener_on_the_polling_thread(topic):
    pub, sub, send = topic
    seen = []
    listener = lambda s, event: seen.append((s is sub, threading.current_thread().name, indexes([event.data])[0]))
    subscription = DT.DataPacket.staticSubscribe(sub, DT.DataPacket.staticGetDataEventFilter(), listener)
    send("a", "b")
    assert sub.poll(0, datetime.timedelta(0)) == 2
    assert seen == [(True, threading.current_thread().name, ("a", 0)), (True, threading.current_thread().name, ("b", 1))]
    subscription.close()


def test_async_listener_gets_its_subscriber_and_events_that_stay_valid(topic):
    pub, sub, send = topic
    kept = []
    subscription = DT.DataPacket.staticSubscribeAsync(sub, DT.DataPacket.staticGetDataEventFilter(),
                                                      lambda s, event: kept.append((s, event)))
    send("a", "b")
    assert wait_until(lambda: len(kept) == 2)
    subscription.close()
    del subscription
    gc.collect()
    assert all(s is sub for s, _ in kept)
    assert [(indexes([e.data])[0], e.event) for _, e in kept] == [(("a", 0), q.InstanceEvent.CREATED),
                                                                    (("b", 1), q.InstanceEvent.CREATED)]


def test_async_notifier_reads_from_its_callback(topic):
    pub, sub, send = topic
    read = []
    subscription = DT.DataPacket.staticSubscribeAsyncNotifier(sub, DT.DataPacket.staticGetDataEventFilter(),
                                                              lambda s: read.extend(indexes(s.read(0))))
    send("a", "b", "c")
    assert wait_until(lambda: len(read) == 3) and read == [("a", 0), ("b", 1), ("c", 2)]
    subscription.close()


def test_callback_errors_go_to_the_unraisable_hook(topic, monkeypatch):
    pub, sub, send = topic
    reported = []
    monkeypatch.setattr("sys.unraisablehook", lambda report: reported.append(report.exc_value))

    def failing(s, event=None):
        raise ValueError("callback failed")

    f = DT.DataPacket.staticGetDataEventFilter()
    polled = DT.DataPacket.staticSubscribe(sub, f.setInstanceEvents({q.InstanceEvent.CREATED}), failing)
    notified = DT.DataPacket.staticSubscribeAsyncNotifier(sub, f, failing)
    send("a")
    assert sub.poll(0, 0.0) == 1
    assert wait_until(lambda: len(reported) == 2)
    assert all(isinstance(e, ValueError) and str(e) == "callback failed" for e in reported)
    polled.close()
    notified.close()


def test_properties_overlay_the_defaults():
    port = free_port()
    pub = publisher("DataPacket", port, "overlay")
    limited = subscriber("DataPacket", port, "overlay", {"wsn.ps.queueLimit": "2"})
    plain = subscriber("DataPacket", port, "overlay", {})
    counts = [Arrivals("DataPacket", limited), Arrivals("DataPacket", plain)]
    for i in range(5):
        packet = pub.createDataEntity()
        fill_packet(packet, i, 8, "s")
        pub.publish(packet, SECONDS)
    for arrivals in counts:
        arrivals.wait(5)
    assert [p.getWriter_index() for p in limited.read(0)] == [-3, -4]
    assert len(plain.read(0)) == 5
    for s in (limited, plain):
        s.close()
    pub.close()


def test_most_recent_values_per_key():
    port = free_port()
    pub = publisher("DataPacket", port, "mrv")
    mrv = subscriber("DataPacket", port, "mrv", mrv=True)

    def send(stream, index):
        packet = pub.createDataEntity()
        fill_packet(packet, 0, 8, stream)
        packet.setWriter_index(index)
        pub.publish(packet, SECONDS)

    # The subscriber connects by itself: probe until the first value is there.
    assert wait_until(lambda: send("a", 0) or mrv.readMostRecent(datetime.timedelta(milliseconds=50)), 30)
    for stream, index in [("b", 1), ("a", 2), ("b", 3), ("c", 4)]:
        send(stream, index)
    latest = lambda: indexes(mrv.readMostRecent(0.0))
    assert wait_until(lambda: latest() == [("a", 2), ("b", 3), ("c", 4)]), latest()
    with pytest.raises(q.QorException, match="negative timeout"):
        mrv.readMostRecent(-1.0)
    mrv.close()
    with pytest.raises(q.IllegalStateException):
        mrv.readMostRecent(0.0)
    pub.close()


def test_publisher_serves_the_instance_publisher_methods():
    port = free_port()
    pub = publisher("NotificationSample", port, "note")
    sub = subscriber("NotificationSample", port, "note")
    arrivals = Arrivals("NotificationSample", sub)
    assert isinstance(pub, DT.NotificationSampleInstancePublisher) and pub.getQor().flavour() == "wsn"
    key = pub.createDataEntity()
    key.setData_stream_identifier("n1")
    single = pub.createInstancePublisher(key)
    note = single.createDataEntity()
    note.setData_stream_identifier("n1")
    note.setNotification_type(DT.PUB_REG)
    single.publishWithTimestamp(1234.5, note, SECONDS)
    note.setData_stream_identifier("other")
    with pytest.raises(q.QorException):
        single.publish(note, SECONDS)  # not this publisher's instance
    arrivals.wait(1)
    [event] = sub.readDataEvents(DT.NotificationSample.staticGetDataEventFilter(), 0, 0.0)
    assert event.getSourceTimestamp() == 1234.5 and event.data.getNotification_type() == DT.PUB_REG
    single.close()
    pub.close()
    with pytest.raises(q.IllegalStateException):
        pub.publish(note, SECONDS)
    arrivals.subscription.close()
    sub.close()


# What each program below starts with: a NotificationSample publisher on a free port, publish(name) through
# it, subscriber() of it, names(events) of events read.
PREAMBLE = """
import datetime, sys, threading, time
import pyqorcpp as q, ModVyxdatatransfericd as M
NS = M.Zan.Vyx.Datatransfer.NotificationSample
PORT = %d
def factory(uri):
    return q.loadQorForUri(uri, {})
def say(*words):
    # A line of its own in one write, whatever the middleware's threads log meanwhile.
    sys.stdout.write("\\n" + " ".join(map(str, words)) + "\\n")
    sys.stdout.flush()
uri = "wsn.ps://*:%%d/ctrlc" %% PORT
publisher = NS.staticGetPublisher(factory(uri), uri, q.PsQoSList(), {})
def publish(name):
    sample = publisher.createDataEntity()
    sample.setData_stream_identifier(name)
    publisher.publish(sample, datetime.timedelta(seconds=20))
def subscriber(mrv=False):
    uri = "wsn.ps://127.0.0.1:%%d/ctrlc" %% PORT
    return (NS.staticGetMrvSubscriber if mrv else NS.staticGetSubscriber)(factory(uri), uri, q.PsQoSList(), {})
def names(events):
    return ",".join(e.data.getData_stream_identifier() + ":" + e.event.name for e in events) or "-"
"""


def program(code):
    return Process([sys.executable, "-u", "-c", PREAMBLE % free_port() + textwrap.dedent(code)])


def main_thread_asleep(proc):
    """What the kernel says of the child's main thread: sleeping (in a wait), or gone."""
    try:
        with open(f"/proc/{proc.proc.pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "S"
    except OSError:
        return True


def said(proc, *words):
    """The child's lines that start with one of `words`."""
    return [line for line in proc.lines if line.split()[:1] and line.split()[0] in words]


def interrupt_its_wait(proc):
    """Lets the child make its call, and sends SIGINT once its main thread sleeps there."""
    for word, seconds in (("ready", 60), ("waiting", 10)):
        wait_until(lambda: said(proc, word) or not proc.running(), seconds)
        assert said(proc, word), proc.output()
        if word == "ready":
            proc.send("go")
    assert wait_until(lambda: main_thread_asleep(proc), 10), proc.output()
    proc.proc.send_signal(signal.SIGINT)


# A wait of a wsn subscriber that nothing but Ctrl-C ends: what is set up (a joined subscriber: what is
# published from then on reaches it), call(limit), and again(), which uses the subscriber after the interrupt.
WSN_WAITS = {
    "readDataEvents": """
        sub = subscriber()
        joined = NS.staticSubscribeAsyncNotifier(sub, NS.staticGetDataEventFilter(), lambda s: None)
        def call(limit):
            return names(sub.readDataEvents(NS.staticGetDataEventFilter(), 1, limit))
        def again():
            publish("after")
            return call(datetime.timedelta(seconds=20))
        """,
    "poll": """
        sub = subscriber()
        joined = NS.staticSubscribeAsyncNotifier(sub, NS.staticGetDataEventFilter(), lambda s: None)
        polled = []
        listening = NS.staticSubscribe(sub, NS.staticGetDataEventFilter(), lambda s, e: polled.append(names([e])))
        def call(limit):
            return "%d %s" % (sub.poll(1, limit), ",".join(polled))
        def again():
            publish("after")
            return call(datetime.timedelta(seconds=20))
        """,
    "readMostRecent": """
        sub = subscriber(mrv=True)
        def call(limit):
            return ",".join(s.getData_stream_identifier() for s in sub.readMostRecent(limit)) or "-"
        def again():
            # It subscribes by itself: publish until the first value is there.
            end = time.monotonic() + 20
            while time.monotonic() < end:
                publish("after")
                seen = call(datetime.timedelta(milliseconds=50))
                if seen != "-":
                    return seen
            return "-"
        """,
}
AGAIN = {"readDataEvents": "after:CREATED", "poll": "1 after:CREATED", "readMostRecent": "after"}


@pytest.mark.parametrize("limit", ["datetime.timedelta(seconds=60)", "float('inf')"])
@pytest.mark.parametrize("kind", sorted(WSN_WAITS))
def test_ctrl_c_ends_a_wait_of_a_wsn_subscriber_that_serves_the_next_call(kind, limit):
    """Ctrl-C while the call waits (also with a time-out beyond the clock, which must wait) raises
    KeyboardInterrupt well before the time-out; the subscriber then serves the same call."""
    proc = program(textwrap.dedent(WSN_WAITS[kind]) + textwrap.dedent(f"""
        say("ready")
        sys.stdin.readline()
        say("waiting")
        try:
            say("returned", call({limit}))
        except KeyboardInterrupt:
            say("interrupted")
        say("again", again())
        """))
    try:
        interrupt_its_wait(proc)
        # Well before the call's 60 s: only the interrupt can have ended it.
        assert wait_until(lambda: said(proc, "again") or not proc.running(), 30), proc.output()
        assert proc.proc.wait(30) == 0, proc.output()
        assert said(proc, "returned", "interrupted", "again") == ["interrupted", "again " + AGAIN[kind]], proc.output()
    finally:
        proc.stop(signal.SIGKILL)


def test_events_a_read_had_taken_when_ctrl_c_ended_it_stay_queued_where_they_arrived():
    """Two events of instance a are queued around one of c when readDataEvents starts to wait for five of a;
    Ctrl-C ends it with KeyboardInterrupt, and the next read gets all three, in arrival order."""
    proc = program("""
        sub = subscriber()
        everything = NS.staticGetDataEventFilter()
        # A notifier is told of each event that is queued, and leaves it there.
        queued = threading.Semaphore(0)
        note = NS.staticSubscribeAsyncNotifier(sub, everything, lambda s: queued.release())
        for name in ("a", "c", "a"):
            publish(name)
            assert queued.acquire(timeout=20), "not queued: " + name
        note.close()
        key = sub.createDataEntity()
        key.setData_stream_identifier("a")
        only_a = NS.staticGetDataEventFilter().setInstance(key)
        say("ready")
        sys.stdin.readline()
        say("waiting")
        try:
            say("returned", names(sub.readDataEvents(only_a, 5, datetime.timedelta(seconds=60))))
        except KeyboardInterrupt:
            say("interrupted")
        say("after", names(sub.readDataEvents(everything, 0, datetime.timedelta(0))))
    """)
    try:
        interrupt_its_wait(proc)
        assert wait_until(lambda: said(proc, "after") or not proc.running(), 30), proc.output()
        assert proc.proc.wait(30) == 0, proc.output()
        assert said(proc, "returned", "interrupted", "after") == \
            ["interrupted", "after a:CREATED,c:CREATED,a:UPDATED"], proc.output()
    finally:
        proc.stop(signal.SIGKILL)
