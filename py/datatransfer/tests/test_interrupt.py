"""SIGINT while RegisterPublisher or RegisterSubscriber waits for a broker, in a child interpreter: nobody
listens at the address, or the broker is stopped (SIGSTOP) and answers once it is resumed."""
import signal
import subprocess
import sys
import time

import pytest

from support import Process, free_port

# argv: role, SIGINT disposition, URI of the call that gets the signal, URI of the real broker, stream.
CHILD = r"""
import signal, sys, threading
import VyxDataTransfer as dt

role, disposition, first_uri, broker_uri, stream = sys.argv[1:6]
if disposition == "own handler":
    signal.signal(signal.SIGINT, lambda *_: print("handler ran", flush=True))
elif disposition == "raising handler":
    def stop(*_):
        raise RuntimeError("stopped by the program's handler")
    signal.signal(signal.SIGINT, stop)
elif disposition == "ignored":
    signal.signal(signal.SIGINT, signal.SIG_IGN)

publisher = dt.VyxDataPublisher(None)
publisher.SetBufferSize(1000, 4)
subscriber = dt.VyxDataSubscriber(None)
other = subscriber if role == "publisher" else publisher

def register(who, uri):
    if who is publisher:
        return publisher.RegisterPublisher(uri, stream)
    return subscriber.RegisterSubscriber(uri, stream, reading_frequency=0)

me = publisher if role == "publisher" else subscriber
if role == "subscriber" and register(publisher, broker_uri) != 1:
    sys.exit("no publisher")
print("ready", flush=True)
sys.stdin.readline()
print("calling", flush=True)
try:
    print("returned", register(me, first_uri), flush=True)
except (KeyboardInterrupt, RuntimeError) as e:
    print("raised", type(e).__name__, flush=True)
    sys.stdin.readline()  # the broker answers again
    print("registered again", register(me, broker_uri), flush=True)
if role == "publisher" and register(subscriber, broker_uri) != 1:
    sys.exit("no subscriber")
print("subscribers", subscriber.get_statistics().num_subscribers, flush=True)
# A sample goes through: both ends work.
arrived = threading.Event()
connection = subscriber.connect(lambda: subscriber.ReadData() is not None and arrived.set())
for n in range(400):
    publisher.WriteData(n, bytearray(b"x" * 10), bytearray())
    publisher.PublishData()
    if arrived.wait(0.05):
        break
print("sample arrived" if arrived.is_set() else "no sample", flush=True)
connection.disconnect()
subscriber.UnregisterSubscriber()
publisher.UnregisterPublisher()
"""

# Where the call waits, and how SIGINT is handled; what the call then raises.
INTERRUPTED = [
    ("nothing listens", "default", "KeyboardInterrupt"),
    ("broker stopped", "default", "KeyboardInterrupt"),
    ("nothing listens", "raising handler", "RuntimeError"),
]
# Without the signal the call waits at least 8 s more (the connection wait, or the reply time of 10 s of the
# test's datatransferlib.ini): an end within this many seconds of it is the signal's.
ENDED_BY_SIGNAL = 5


def start(role, disposition, first_uri, broker):
    child = Process([sys.executable, "-c", CHILD, role, disposition, first_uri, broker.uri, "sigint-" + role],
                    stdin=subprocess.PIPE)
    assert child.wait_for_line("ready", 60), child.output()
    return child


def go(child):
    child.proc.stdin.write("go\n")
    child.proc.stdin.flush()


def signal_in_the_call(child, broker, stop_broker):
    """Sends SIGINT 2 s into the call, with the broker stopped meanwhile when `stop_broker`."""
    if stop_broker:
        broker.proc.send_signal(signal.SIGSTOP)
    go(child)
    assert child.wait_for_line("calling", 30), child.output()
    time.sleep(2)
    child.proc.send_signal(signal.SIGINT)


def finish(child):
    status = child.wait(90)
    if status is None:
        child.stop(signal.SIGKILL)
    assert status == 0, child.output()
    return child.lines


@pytest.mark.parametrize("role", ["publisher", "subscriber"])
@pytest.mark.parametrize("where, disposition, raised", INTERRUPTED, ids=[" ".join(c[:2]) for c in INTERRUPTED])
def test_sigint_ends_a_waiting_registration_with_its_exception_and_the_object_registers_again(
        broker, role, where, disposition, raised):
    first_uri = f"wsn.rr://localhost:{free_port()}" if where == "nothing listens" else broker.uri
    child = start(role, disposition, first_uri, broker)
    try:
        try:
            signal_in_the_call(child, broker, stop_broker=where == "broker stopped")
            ended = child.wait_for_line("raised", ENDED_BY_SIGNAL)
        finally:
            broker.proc.send_signal(signal.SIGCONT)
        assert ended, "the call went on after SIGINT:\n" + child.output()
        go(child)
        lines = finish(child)
    finally:
        child.stop(signal.SIGKILL)
    # Nothing of the interrupted call is left at the broker: the same object registers, alone.
    assert [line for line in lines if line.split()[0] in ("returned", "raised", "registered", "subscribers")] == \
        [f"raised {raised}", "registered again 1", "subscribers 1"], child.output()
    assert "sample arrived" in lines, child.output()


@pytest.mark.parametrize("role", ["publisher", "subscriber"])
@pytest.mark.parametrize("disposition", ["own handler", "ignored"])
def test_a_registration_goes_on_when_sigint_raises_nothing(broker, role, disposition):
    child = start(role, disposition, broker.uri, broker)
    try:
        try:
            signal_in_the_call(child, broker, stop_broker=True)
            if disposition == "own handler":
                # The program's handler runs while the call waits, as in Python's own blocking calls.
                assert child.wait_for_line("handler ran", ENDED_BY_SIGNAL), child.output()
            else:
                time.sleep(1)
            assert not any(line.startswith(("returned", "raised")) for line in child.lines), child.output()
        finally:
            broker.proc.send_signal(signal.SIGCONT)
        lines = finish(child)
    finally:
        child.stop(signal.SIGKILL)
    assert [line for line in lines if line.split()[0] in ("returned", "raised", "subscribers")] == \
        ["returned 1", "subscribers 1"], child.output()
    assert "sample arrived" in lines, child.output()
