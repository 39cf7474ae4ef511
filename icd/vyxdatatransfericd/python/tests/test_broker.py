"""The broker interface: the Python clients against vyxBroker beside the C++ client, asyncio futures of
list results, and Python services answering the C++ client."""
import asyncio
import concurrent.futures
import sys
import threading

import pytest

import pyqorcpp as q
from support import CALLS, ODD, Broker, PythonService, call_all, client, run_peer, show


@pytest.fixture
def brokers():
    started = []

    def start():
        started.append(Broker())
        return started[-1]

    yield start
    for broker in started:
        broker.close()


def normalised(lines, broker):
    """Without the broker's port, and without the free space of /dev/shm, which changes between runs."""
    return [("GetMaxPossibleBufferSize N" if line.startswith("GetMaxPossibleBufferSize ")
             else line.replace(str(broker.port), "PORT")) for line in lines]


@pytest.mark.parametrize("kind", ["Sync", "Async"])
def test_clients_answer_as_the_cpp_client(brokers, kind):
    reference = brokers()
    expected = normalised(run_peer("call", "sync", reference.uri), reference)
    assert len(expected) == 25 and expected[0] == "UpdateHeartbeat void"
    ours = brokers()
    made = client(kind, ours.uri)
    got = call_all(made, (lambda future: future.get()) if kind == "Async" else (lambda result: result))
    assert normalised(got, ours) == expected
    made.close()


def test_list_futures_read_again_and_bridge_to_asyncio(brokers):
    broker = brokers()
    made = client("Async", broker.uri)
    future = made.GetConnectedBrokers()
    assert type(future).__name__ == "FutureList_String" and future.wait_for(30000) == 0
    assert future.get() == [] and future.result() == [] and future.valid()
    made.RegisterPublisher("pystream", 10000, 10, 4096, 2, False, "").get()
    streams = made.GetRegisteredStreams()
    assert streams.get() == ["pystream"] and streams.get() == ["pystream"]  # read again, not moved out

    async def awaited():
        return await asyncio.wait_for(made.GetRegisteredStreams().create_future(), 30)

    assert asyncio.run(awaited()) == ["pystream"]
    assert made.UnregisterPublisher("pystream").get() == 1
    made.close()


class Gate:
    """A service whose get_statistics waits for the test, then fails or answers."""

    def __init__(self):
        self.entered, self.release = threading.Event(), threading.Event()
        self.fail = False

    def get_statistics(self, stream):
        self.entered.set()
        self.release.wait(30)
        if self.fail:
            raise ValueError("no statistics for " + stream)
        return ["late"]


def test_create_future_carries_the_error_type_and_text():
    gate = Gate()
    gate.fail = True
    gate.release.set()
    served = PythonService(gate)
    made = client("Async", served.uri)

    async def awaited():
        return await asyncio.wait_for(made.get_statistics("cam").create_future(), 30)

    with pytest.raises(q.UnhandledRemoteException, match="ValueError: no statistics for cam"):
        asyncio.run(awaited())
    made.close()
    served.close()


def test_create_future_cancelled_before_the_reply_drops_the_late_reply_unreported(monkeypatch):
    reports = []
    monkeypatch.setattr(sys, "unraisablehook", lambda report: reports.append((report.exc_type, report.object)))
    gate = Gate()
    served = PythonService(gate)
    made = client("Async", served.uri)
    pending = made.get_statistics("cam")

    async def cancelled():
        future = pending.create_future()
        await asyncio.get_running_loop().run_in_executor(None, gate.entered.wait, 30)
        future.cancel()
        await asyncio.sleep(0)
        return future

    future = asyncio.run(cancelled())
    gate.release.set()
    assert pending.get() == ["late"]  # the reply came and was dropped by the cancelled side
    assert future.cancelled()
    made.close()  # after the thread that delivered the reply
    served.close()
    assert reports == []  # completing the cancelled future would have raised InvalidStateError


ANSWERS = {
    "UpdateHeartbeat": None, "RegisterPublisher": -2**31, "UnregisterPublisher": -1, "PublishData": None,
    "RegisterSubscriber": -2, "RegisterRemoteSubscriber": -3, "UnregisterSubscriber": -4,
    "get_max_data_sample_size": 2**31 - 1, "get_number_of_samples": 0, "get_publishing_uri": "wsn.ps://*:5102/cam",
    "get_notification_port": 5103, "get_statistics": ["1734150000123", "", ODD], "get_heartbeat_interval": 1,
    "get_heartbeat_timeout": -2**31, "get_compute_checksum": True, "get_shm_id": "vyx-5001_cam",
    "get_shm_full_path": "", "get_broker_uri": "wsn.rr://host:5001", "CheckPubRegistrationPermitted": False,
    "CheckPublisherExists": True, "CheckRemotePublisherExists": False, "UpdateStatistics": None,
    "GetMaxPossibleBufferSize": 524288, "GetRegisteredStreams": [], "GetConnectedBrokers": ["wsn.rr://other:5001"] * 1000,
}


def recording(wrap):
    """An implementation of all 25 operations that records its arguments; `wrap` makes the returned
    object from the answer (the answer itself, or a future of it)."""
    calls = []

    class Service:
        pass

    def method(name):
        def operation(self, *args):
            calls.append((name, args))
            answer = ANSWERS[name]
            if name == "get_statistics":
                answer = tuple(answer)  # any sequence of str will do
            if name == "UpdateHeartbeat" and wrap is None:
                answer = "ignored"  # any value will do where there is no result
            return answer if wrap is None else wrap(answer)
        return operation

    for name in ANSWERS:
        setattr(Service, name, method(name))
    return Service(), calls


def completed_later(answer):
    future = concurrent.futures.Future()
    threading.Timer(0.01, future.set_result, (answer,)).start()
    return future


@pytest.fixture
def event_loop_thread():
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever, daemon=True)
    runner.start()
    yield loop
    loop.call_soon_threadsafe(loop.stop)
    runner.join(30)
    loop.close()


@pytest.mark.parametrize("form", ["sync", "concurrent", "asyncio"])
@pytest.mark.parametrize("caller", ["sync", "async"])
def test_python_services_answer_the_cpp_client(form, caller, event_loop_thread):
    async def answer_later(answer):
        await asyncio.sleep(0.001)
        return answer

    def on_loop(answer):
        return asyncio.run_coroutine_threadsafe(answer_later(answer), event_loop_thread)

    wrap = {"sync": None, "concurrent": completed_later, "asyncio": on_loop}[form]
    service, calls = recording(wrap)
    served = PythonService(service, asynchronous=form != "sync")
    try:
        lines = run_peer("call", caller, served.uri)
    finally:
        served.close()
    assert lines == [f"{name} {show(ANSWERS[name])}" for name, _ in CALLS]
    assert calls == CALLS


class Partial:
    def get_broker_uri(self):
        return "only this"

    def get_shm_id(self, stream):
        raise q.TimeoutException("slow " + stream)

    def get_shm_full_path(self, stream):
        class Bare(Exception):
            _cpp_exception_factory = staticmethod(lambda args: q.QorPythonExceptionObjectPtr())
        raise Bare()

    def get_publishing_uri(self, stream):
        class Counted(Exception):
            @staticmethod
            def _cpp_exception_factory(args):
                return q.QorException._cpp_exception_factory([f"{len(args)} arguments"])
        raise Counted()

    def get_heartbeat_interval(self):
        return None


class Coroutines:
    async def get_broker_uri(self):
        return "never"


@pytest.mark.parametrize(
    "impl, asynchronous, operation, args, text",
    [
        (Partial, False, "get_broker_uri", (), None),
        (Partial, False, "get_statistics", ("cam",), "AttributeError: 'Partial' object has no attribute 'get_statistics'"),
        (Partial, False, "get_shm_id", ("cam",), "slow cam"),
        (Partial, False, "get_shm_full_path", ("cam",), "Python implementation exception handler - unknown error"),
        (Partial, False, "get_publishing_uri", ("cam",), "0 arguments"),
        (Partial, False, "get_heartbeat_interval", (), "Unable to cast Python instance"),
        (Coroutines, True, "get_broker_uri", (), "AttributeError: 'coroutine' object has no attribute 'add_done_callback'"),
    ],
)
def test_service_failures_reach_the_caller(impl, asynchronous, operation, args, text):
    served = PythonService(impl(), asynchronous=asynchronous)
    made = client("Sync", served.uri)
    try:
        if text is None:
            assert getattr(made, operation)(*args) == "only this"
        else:
            with pytest.raises(q.UnhandledRemoteException) as raised:
                getattr(made, operation)(*args)
            message = str(raised.value)
            assert message.startswith("Code:7 Message:" + text) and "Traceback" not in message, message
    finally:
        made.close()
        served.close()
