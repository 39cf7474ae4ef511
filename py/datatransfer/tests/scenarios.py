"""Child-interpreter programs of test_callbacks.py: each ends with status 0 when the behaviour holds and
hangs (and is stopped by the test's time limit) where the interpreter lock or a thread would wait for
itself. Arguments: scenario name, broker URI."""
import sys
import threading
import time

import VyxDataTransfer as dt
from support import wait_until


def hold_the_lock(seconds):
    # A long switch interval: a thread waiting for the lock cannot take it while this thread runs Python.
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        pass


def pair(uri, stream):
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(1024, 8)
    assert publisher.RegisterPublisher(uri, stream) == 1
    subscriber = dt.VyxDataSubscriber(None)
    assert subscriber.RegisterSubscriber(uri, stream, reading_frequency=2) == 1
    return publisher, subscriber


def publish(publisher, count=1):
    for i in range(count):
        publisher.WriteData(i, [i % 256] * 16, [1])
        publisher.PublishData()


def main_thread_stops_a_waiting_callback(uri, how):
    publisher, subscriber = pair(uri, how)
    calls = []
    subscriber.connect(lambda: calls.append(1))
    publish(publisher, 2)
    sys.setswitchinterval(1000)
    hold_the_lock(1.0)  # meanwhile the reader thread announces a sample and waits for the lock in the slot
    if how == "unregister":
        assert subscriber.UnregisterSubscriber() == 1
    else:
        del subscriber
    sys.setswitchinterval(0.005)
    publisher.UnregisterPublisher()
    print("stopped after", len(calls), "calls")


def unregister_inside_callback(uri):
    publisher, subscriber = pair(uri, "inside")
    refusals = []

    def listener():
        subscriber.ReadData()
        try:
            subscriber.UnregisterSubscriber()
        except RuntimeError as e:
            refusals.append(str(e))

    connection = subscriber.connect(listener)
    for i in range(3):
        publish(publisher)
        assert wait_until(lambda: len(refusals) > i, 20), refusals
    connection.disconnect()
    assert subscriber.UnregisterSubscriber() == 1
    publisher.UnregisterPublisher()


def drop_inside_callback(uri):
    publisher, subscriber = pair(uri, "drop")
    released = threading.Event()

    class Listener:
        def __init__(self, subscriber):
            self.subscriber = subscriber

        def __call__(self):
            self.subscriber = None  # the last reference: the subscriber goes while its callback runs

        def __del__(self):
            released.set()  # the subscriber's signal let go of its slot: the subscriber is destroyed

    subscriber.connect(Listener(subscriber))
    del subscriber
    publish(publisher)
    assert released.wait(30), "the subscriber was never destroyed"
    publisher.UnregisterPublisher()


def drop_inside_callback_with_logger(uri):
    """As above, with a logger whose last reference went to the subscriber: the logger stays until the
    subscriber is destroyed, since the destruction logs through it."""
    import weakref
    import VyxUtils
    events = []
    logger_released = threading.Event()
    log = VyxUtils.VyxLogger("revdrop")
    log.SetLogLevel(0)
    weakref.finalize(log, lambda: (events.append("logger"), logger_released.set()))
    publisher = dt.VyxDataPublisher(None)
    publisher.SetBufferSize(1024, 8)
    assert publisher.RegisterPublisher(uri, "revdrop") == 1
    subscriber = dt.VyxDataSubscriber(log)
    assert subscriber.RegisterSubscriber(uri, "revdrop", reading_frequency=2) == 1
    del log

    class Listener:
        def __init__(self, subscriber):
            self.subscriber = subscriber

        def __call__(self):
            self.subscriber = None

        def __del__(self):
            events.append("slot")  # released by the subscriber's destruction

    subscriber.connect(Listener(subscriber))
    del subscriber
    publish(publisher)
    assert logger_released.wait(30), "the logger was never released"
    assert events == ["slot", "logger"], events
    publisher.UnregisterPublisher()


def errors_go_to_the_hook(uri):
    publisher, subscriber = pair(uri, "hook")
    reports = []
    sys.unraisablehook = lambda report: reports.append((report.exc_type, report.object))

    def raising():
        raise ValueError("from the callback")

    subscriber.connect(raising)
    subscriber.connect(42)
    for i in range(3):
        publish(publisher)
        assert wait_until(lambda: len(reports) >= 2 * (i + 1), 20), reports
    assert reports.count((ValueError, raising)) == 3, reports
    assert reports.count((TypeError, 42)) == 3, reports
    subscriber.UnregisterSubscriber()
    publisher.UnregisterPublisher()


def exit_while_registered(uri):
    publisher, subscriber = pair(uri, "exit")
    seen = []
    subscriber.connect(lambda: seen.append(subscriber.ReadData()))
    publish(publisher)
    assert wait_until(lambda: seen, 20)
    publish(publisher, 5)  # samples still being announced while the interpreter ends
    import builtins
    builtins.vyx_kept_alive = (publisher, subscriber)  # alive until the interpreter is finalised
    sys.setswitchinterval(1000)
    hold_the_lock(0.5)


if __name__ == "__main__":
    name, uri = sys.argv[1], sys.argv[2]
    if name in ("unregister", "drop"):
        main_thread_stops_a_waiting_callback(uri, name)
    else:
        globals()[name](uri)
    print("scenario done")
