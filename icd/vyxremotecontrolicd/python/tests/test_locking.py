"""Native calls that wait for a middleware thread while that thread waits for the interpreter lock, and
Python objects released on middleware threads. Each scenario runs in a child interpreter under a time
limit: a deadlock fails it, a release without the lock crashes it."""
import pytest

from support import run_scenario

VIEWER_CLIENT = """
    import threading, time
    from support import Viewer, client, free_port
    port = free_port()
    sync = client("Sync", f"wsn.rr://127.0.0.1:{port}/viewer/RemoteControl")
    inside, left = threading.Event(), threading.Event()
    def listener(up):
        inside.set()
        time.sleep(0.5)  # the notifying thread needs the lock again to leave
        left.set()
    registration = sync.registerConnectionListener(listener)
    viewer = Viewer(port)  # started after the registration, so that the listener hears the connection
    assert inside.wait(30)
"""


@pytest.mark.parametrize(
    "ending, check",
    [
        # close() waits for the notifying thread (a bounded wait): the listener has left when it returns.
        ("sync.close()", "assert left.is_set()"),
        # Dropping does not wait for that thread: only a hang or a crash would show.
        ("del sync", "pass"),
        ("del registration", "pass"),
    ],
)
def test_client_ended_while_its_listener_waits_for_the_lock(ending, check):
    status, out, err = run_scenario(VIEWER_CLIENT + f"""
    sys.setswitchinterval(1000)  # this thread keeps the lock unless a native call gives it up
    {ending}
    {check}
    print("ENDED", flush=True)
    viewer.stop()
    """)
    assert status == 0 and "ENDED" in out, err


SERVICE_CALL = """
    import threading, time, weakref
    from support import PythonService, client
    inside = threading.Event()
    class Slow:
        def HandleRemoteCommand(self, widget, command, arguments):
            inside.set()
            time.sleep(0.5)  # the server thread needs the lock again to leave
            return "slow"
        def __del__(self):
            print("SERVICE RELEASED", flush=True)
    served = PythonService(Slow())
    sync = client("Sync", served.client_uri())
    def call():
        try:
            sync.HandleRemoteCommand("w", "c", [])
        except Exception:
            pass
    caller = threading.Thread(target=call, daemon=True)
    caller.start()
    assert inside.wait(30)
"""


@pytest.mark.parametrize(
    "ending",
    [
        "served.server.unregisterService('RemoteControl')",
        "served.server.stop(); served.runner.join(30); served.server = None",
    ],
    ids=["unregister", "stop-and-drop"],
)
def test_server_ended_during_a_python_service_call(ending):
    status, out, err = run_scenario(SERVICE_CALL + f"""
    {ending}
    print("ENDED", flush=True)
    caller.join(30)
    """)
    assert status == 0 and "ENDED" in out, err


@pytest.mark.parametrize(
    "ending",
    [
        "served.close()",
        # Unregistered from inside its own call: the server's worker thread drops the last handle when
        # the call ends, without the lock.
        "assert client('Sync', served.client_uri()).HandleRemoteCommand('w', 'unregister', []) == 'bye'",
    ],
    ids=["server-closed", "worker-thread"],
)
def test_service_dropped_by_the_server_releases_its_object_under_the_lock(ending):
    """The service object's finaliser runs Python code, which crashes the process unless the lock is
    taken for the release."""
    status, out, err = run_scenario(f"""
    import gc, threading
    from support import PythonService, client
    released = threading.Event()
    class Service:
        def HandleRemoteCommand(self, widget, command, arguments):
            served.server.unregisterService("RemoteControl")
            return "bye"
        def __del__(self):
            gc.collect()
            released.set()
    served = PythonService(Service())
    {ending}
    assert released.wait(30)
    print("RELEASED", flush=True)
    """)
    assert status == 0 and "RELEASED" in out, err


def test_interpreter_exit_with_live_server_client_and_pending_future():
    status, out, err = run_scenario("""
    import concurrent.futures
    from support import PythonService, client
    class Never:
        kept = []
        def HandleRemoteCommand(self, widget, command, arguments):
            self.kept.append(concurrent.futures.Future())  # never completed
            return self.kept[-1]
    served = PythonService(Never(), asynchronous=True)
    asynchronous = client("Async", served.client_uri())
    registration = asynchronous.registerConnectionListener(lambda up: None)
    asynchronous.asyncConnect().wait()
    pending = asynchronous.HandleRemoteCommand("w", "c", [])
    assert pending.wait_for(100) == 1
    print("EXITING", flush=True)
    """)
    assert status == 0 and "EXITING" in out, err
