"""Python clients against the C++ test viewer; the C++ remote-client program against Python services."""
import asyncio
import concurrent.futures
import threading

import pytest

import pyqorcpp as q
from support import RC, PythonService, Viewer, client, free_port, run_remote_client, wait_until


@pytest.fixture
def viewer():
    port = free_port()
    v = Viewer(port)
    v.port = port
    yield v
    assert v.stop() == 0, "".join(v.lines)


def test_python_clients_get_the_viewer_replies(viewer):
    uri = f"wsn.rr://127.0.0.1:{viewer.port}/viewer/RemoteControl"
    sync = client("Sync", uri)
    assert sync.HandleRemoteCommand("w1", "echo", ["a", "b c"]) == "w1|echo|a,b c"
    assert sync.HandleRemoteCommand("w1", "echo", []) == "w1|echo|"
    asynchronous = client("Async", uri)
    asynchronous.asyncConnect().wait()
    future = asynchronous.HandleRemoteCommand("w2", "echo", ["x"])
    assert future.get() == "w2|echo|x"
    assert future.get() == "w2|echo|x"
    sync.close()
    asynchronous.close()


class Echo:
    def __init__(self):
        self.calls = []

    def reply(self, widget, command, arguments):
        self.calls.append((widget, command, arguments))
        if command == "fail":
            raise ValueError("bad widget " + widget)
        if command == "stop_remote":
            return "stopped"
        return f"{widget}|{command}|{','.join(arguments)}"


class SyncEcho(Echo):
    def HandleRemoteCommand(self, widget, command, arguments):
        return self.reply(widget, command, arguments)


class PoolEcho(Echo):
    pool = concurrent.futures.ThreadPoolExecutor(2)

    def HandleRemoteCommand(self, widget, command, arguments):
        return self.pool.submit(self.reply, widget, command, arguments)


class AsyncioEcho(Echo):
    def __init__(self):
        super().__init__()
        self.loop = asyncio.new_event_loop()
        threading.Thread(target=self.loop.run_forever, daemon=True).start()

    def HandleRemoteCommand(self, widget, command, arguments):
        async def answer():
            await asyncio.sleep(0.01)
            return self.reply(widget, command, arguments)

        async def start():
            return asyncio.ensure_future(answer())

        # An asyncio future of the loop's thread, created there.
        return asyncio.run_coroutine_threadsafe(start(), self.loop).result()


@pytest.mark.parametrize("service, asynchronous", [(SyncEcho, False), (PoolEcho, True), (AsyncioEcho, True)],
                         ids=["sync", "concurrent.futures", "asyncio"])
def test_remote_client_program_gets_python_service_replies(service, asynchronous):
    obj = service()
    served = PythonService(obj, asynchronous)
    try:
        status, out = run_remote_client(served.port, "echo", ["p", "q"])
        assert status == 0 and "REPLY[w1|echo|p,q]" in out, out
        assert obj.calls[0] == ("w1", "echo", ["p", "q"]) and type(obj.calls[0][2]) is list
        status, out = run_remote_client(served.port, "echo")
        assert "REPLY[w1|echo|]" in out and obj.calls[-1][2] == [], out

        status, out = run_remote_client(served.port, "fail")
        assert status == 0, out
        assert "ValueError: bad widget w1" in out, out
        assert "Traceback" not in out and 'File "' not in out, out
    finally:
        served.close()


class FactoryError(Exception):
    calls = []

    @staticmethod
    def _cpp_exception_factory(arguments):
        FactoryError.calls.append(arguments)
        return q.TimeoutException._cpp_exception_factory(arguments)


class Raising:
    def __init__(self, error):
        self.error = error

    def HandleRemoteCommand(self, widget, command, arguments):
        raise self.error


class NoFactoryResult(Exception):
    @staticmethod
    def _cpp_exception_factory(arguments):
        return q.QorPythonExceptionObjectPtr()


@pytest.mark.parametrize(
    "error, expected",
    [
        (FactoryError("too late", 3), "('too late', 3)"),
        (NoFactoryResult("x"), "Python implementation exception handler - unknown error"),
        (ValueError("plain"), "ValueError: plain"),
    ],
    ids=["factory", "factory-without-exception", "no-factory"],
)
def test_python_exception_reaches_python_client_translated(error, expected):
    FactoryError.calls.clear()
    served = PythonService(Raising(error))
    try:
        sync = client("Sync", served.client_uri())
        with pytest.raises(q.QorException) as raised:
            sync.HandleRemoteCommand("w", "c", [])
        assert expected in str(raised.value) and "Traceback" not in str(raised.value)
        if isinstance(error, FactoryError):
            assert FactoryError.calls == [["too late", 3]] and type(FactoryError.calls[0]) is list
        sync.close()
    finally:
        served.close()


def test_missing_method_or_unconvertible_reply_fails_the_call():
    class NoMethod:
        pass

    class WrongType:
        def HandleRemoteCommand(self, *args):
            return 12

    for obj, text in [(NoMethod(), "AttributeError"), (WrongType(), "Unable to cast")]:
        served = PythonService(obj)
        try:
            sync = client("Sync", served.client_uri())
            with pytest.raises(q.QorException, match=text):
                sync.HandleRemoteCommand("w", "c", [])
            sync.close()
        finally:
            served.close()


def test_already_completed_future_of_async_service_answers():
    class Done:
        def HandleRemoteCommand(self, widget, command, arguments):
            f = concurrent.futures.Future()
            f.set_result("at once")
            return f

    served = PythonService(Done(), asynchronous=True)
    try:
        asynchronous = client("Async", served.client_uri())
        assert asynchronous.HandleRemoteCommand("w", "c", []).get() == "at once"
        asynchronous.close()
    finally:
        served.close()


def test_listener_sees_loss_then_return_of_the_server_process():
    port = free_port()
    viewer = Viewer(port)
    seen = []
    sync = client("Sync", f"wsn.rr://127.0.0.1:{port}/viewer/RemoteControl")
    registration = sync.registerConnectionListener(seen.append)
    sync.asyncConnect().wait()
    assert sync.HandleRemoteCommand("w1", "echo", []) == "w1|echo|"
    viewer.kill()
    assert wait_until(lambda: False in seen, 60), seen
    viewer = Viewer(port)
    assert wait_until(lambda: seen[-1:] == [True], 60), seen
    assert seen[seen.index(False):] == [False, True]
    del registration
    sync.close()
    assert viewer.stop() == 0


def test_client_properties_override_the_flavour_defaults(viewer):
    """A call time-out given as a property (no ReplyTime QoS) bounds a call the viewer never answers."""
    submodule = RC.RemoteControlRegistrationSync
    uri = f"wsn.rr://127.0.0.1:{viewer.port}/viewer/RemoteControl"
    sync = submodule.staticGetClient(q.loadQorForUri(uri, {}), q.Uri(uri), q.RrQoSList(),
                                     {"wsn.rr.callTimeoutSec": "1"})
    with pytest.raises(q.QorException):
        sync.HandleRemoteCommand("w1", "silent", [])
    assert sync.HandleRemoteCommand("w1", "stop_remote", []) != ""
    sync.close()
