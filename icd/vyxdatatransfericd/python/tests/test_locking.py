"""Native calls that wait for a middleware thread while that thread waits for the interpreter lock, and
interpreter exit with live objects. Each scenario runs in a child interpreter under a time limit: a
deadlock fails it, a release without the lock crashes it."""
import pytest

from support import run_scenario

CALLBACK_WAITING = """
    import datetime, threading, time
    from support import DT, fill_packet, free_port, publisher, subscriber
    port = free_port()
    pub = publisher("DataPacket", port, "lock")
    sub = subscriber("DataPacket", port, "lock")
    inside, left = threading.Event(), threading.Event()
    def listener(*args):
        inside.set()
        time.sleep(0.5)  # the delivering thread needs the lock again to leave
        left.set()
    subscription = DT.DataPacket.{subscribe}(sub, DT.DataPacket.staticGetDataEventFilter(), listener)
    packet = pub.createDataEntity()
    fill_packet(packet, 0, 8, "x")
    pub.publish(packet, datetime.timedelta(seconds=5))
    assert inside.wait(30)
    sys.setswitchinterval(1000)  # this thread keeps the lock unless a native call gives it up
"""


@pytest.mark.parametrize("subscribe", ["staticSubscribeAsync", "staticSubscribeAsyncNotifier"])
@pytest.mark.parametrize(
    "ending, check",
    [
        # Closing waits for the running callback: it has left when close returns.
        ("subscription.close()", "assert left.is_set()"),
        ("sub.close()", "assert left.is_set()"),
        ("del subscription", "assert left.is_set()"),
        # The callback holds a share of the subscriber: the last share goes on the delivering thread.
        ("del sub", "pass"),
        ("del subscription, sub", "assert left.is_set()"),
    ],
)
def test_subscription_or_subscriber_ended_while_its_callback_waits_for_the_lock(subscribe, ending, check):
    status, out, err = run_scenario(CALLBACK_WAITING.format(subscribe=subscribe) + f"""
    {ending}
    {check}
    print("ENDED", flush=True)
    """)
    assert status == 0 and "ENDED" in out, err


def test_subscribing_while_another_callback_waits_for_the_lock():
    """Subscribing waits for the publisher to route to the new subscription."""
    status, out, err = run_scenario(CALLBACK_WAITING.format(subscribe="staticSubscribeAsync") + """
    other = subscriber("DataPacket", port, "lock")
    second = DT.DataPacket.staticSubscribeAsync(other, DT.DataPacket.staticGetDataEventFilter(), listener)
    mrv = DT.DataPacket.staticGetMrvSubscriber(__import__("pyqorcpp").loadQorForUri("wsn.ps://127.0.0.1:1/x", {}),
                                              f"wsn.ps://127.0.0.1:{port}/lock", __import__("pyqorcpp").PsQoSList(), {})
    mrv.close()
    print("ENDED", flush=True)
    """)
    assert status == 0 and "ENDED" in out, err


def test_interpreter_exit_with_live_objects():
    status, out, err = run_scenario("""
    import concurrent.futures, datetime, time
    from support import (BR, DT, Arrivals, PythonService, client, fill_packet, free_port, publisher,
                         subscriber)
    port = free_port()
    pub = publisher("DataPacket", port, "exit")
    sub = subscriber("DataPacket", port, "exit")
    mrv = subscriber("DataPacket", port, "exit", mrv=True)
    arrivals = Arrivals("DataPacket", sub)
    slow = DT.DataPacket.staticSubscribeAsync(sub, DT.DataPacket.staticGetDataEventFilter(),
                                              lambda s, event: time.sleep(0.01))
    polled = DT.DataPacket.staticSubscribe(sub, DT.DataPacket.staticGetDataEventFilter(), lambda s, e: None)
    loaned = sub.loanedRead()
    class Never:
        kept = []
        def GetConnectedBrokers(self):
            self.kept.append(concurrent.futures.Future())  # never completed
            return self.kept[-1]
    served = PythonService(Never(), asynchronous=True)
    asynchronous = client("Async", served.uri)
    pending = asynchronous.GetConnectedBrokers()
    registration = asynchronous.registerConnectionListener(lambda up: None)
    for i in range(200):
        packet = pub.createDataEntity()
        fill_packet(packet, i, 64, "x")
        pub.publish(packet, datetime.timedelta(seconds=5))
    arrivals.wait(1)
    assert pending.wait_for(100) == 1
    print("EXITING", flush=True)
    """)
    assert status == 0 and "EXITING" in out, err
