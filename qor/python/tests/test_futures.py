"""Middleware futures from Python and Python futures seen as middleware futures."""
import asyncio
import concurrent.futures
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import pyqorcpp as q

# Ports of this test process alone, among all test processes of the machine.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "ports"))
from freeports import free_port  # noqa: E402


def wait_until(condition, seconds=30):
    end = time.monotonic() + seconds
    while not condition() and time.monotonic() < end:
        time.sleep(0.01)
    return condition()


def native(kind, py_future):
    return getattr(q, "to_qor_future_" + kind)(py_future)


def test_wait_for_zero_reports_pending_then_ready():
    source = concurrent.futures.Future()
    future = native("int", source)
    assert future.wait_for(0) == q.FutureStatus.timeout and int(future.wait_for(0)) == 1
    assert not future.done()
    source.set_result(7)
    assert future.wait_for(0) == q.FutureStatus.ready and int(future.wait_for(0)) == 0
    assert future.done()


def test_failed_future_raises_on_get_not_on_wait():
    source = concurrent.futures.Future()
    future = native("str", source)
    source.set_exception(ValueError("no such widget"))
    future.wait()
    assert future.wait_for(1000) == q.FutureStatus.ready
    for _ in range(2):
        with pytest.raises(RuntimeError) as raised:
            future.get()
        assert str(raised.value) == "ValueError: no such widget"


@pytest.mark.parametrize("kind, value", [("void", None), ("int", -5), ("bool", True), ("str", "réponse")])
def test_second_get_returns_the_same_result(kind, value):
    source = concurrent.futures.Future()
    source.set_result(value)
    future = native(kind, source)
    assert future.valid()
    assert future.get() == value
    assert future.valid()
    assert future.get() == value
    assert future.result(timeout=1) == value


def test_result_with_timeout_on_pending_future_raises_timeout_error():
    source = concurrent.futures.Future()
    future = native("str", source)
    with pytest.raises(TimeoutError):
        future.result(timeout=0.01)


def test_done_future_is_converted_at_once():
    source = concurrent.futures.Future()
    source.set_result("done already")
    future = native("str", source)
    assert future.done()
    assert future.get() == "done already"


@pytest.mark.parametrize(
    "kind, settle, message",
    [
        ("str", lambda f: f.cancel(), "CancelledError"),
        ("int", lambda f: f.set_result("seven"), "Unable to cast"),
        ("bool", lambda f: f.set_result("yes"), "Unable to cast"),
        ("str", lambda f: f.set_result(3), "Unable to cast"),
    ],
    ids=["cancelled", "str-for-int", "str-for-bool", "int-for-str"],
)
def test_cancelled_or_wrongly_typed_future_fails_the_middleware_future(kind, settle, message):
    source = concurrent.futures.Future()
    future = native(kind, source)
    settle(source)
    future.wait()
    with pytest.raises(RuntimeError, match=message):
        future.get()


def test_dropped_python_future_breaks_the_middleware_future():
    future = native("int", concurrent.futures.Future())
    with pytest.raises(RuntimeError, match="promise"):
        future.get()


def test_object_without_add_done_callback_raises_at_once():
    with pytest.raises(AttributeError):
        native("str", object())


def test_python_failure_keeps_type_and_message_not_traceback():
    source = concurrent.futures.Future()
    future = native("str", source)

    def fail():
        raise KeyError("frame 12")

    try:
        fail()
    except KeyError as error:
        source.set_exception(error)
    with pytest.raises(RuntimeError) as raised:
        future.get()
    assert str(raised.value) == "KeyError: 'frame 12'"
    assert "Traceback" not in str(raised.value) and "File " not in str(raised.value)


@pytest.mark.parametrize(
    "name", ["QorException", "TimeoutException", "IllegalStateException", "UnhandledRemoteException"]
)
def test_middleware_exception_crosses_both_ways(name):
    """A Python middleware exception becomes the native one and comes back as the same Python class."""
    source = concurrent.futures.Future()
    future = native("int", source)
    source.set_exception(getattr(q, name)("no reply in 3 s"))
    with pytest.raises(getattr(q, name)) as raised:
        future.get()
    assert type(raised.value) is getattr(q, name)
    assert str(raised.value) == "no reply in 3 s"


def test_asyncio_future_completes_middleware_future():
    async def scenario():
        loop_future = asyncio.get_running_loop().create_future()
        future = native("str", loop_future)
        assert future.wait_for(0) == q.FutureStatus.timeout
        loop_future.set_result("from the loop")
        await asyncio.sleep(0)  # the loop runs its done-callbacks
        assert future.done()
        return future.get()

    assert asyncio.run(scenario()) == "from the loop"


@pytest.mark.parametrize("finished_first", [True, False], ids=["finished", "pending"])
def test_asyncio_future_of_a_loop_on_another_thread_completes_middleware_future(finished_first):
    """As an asyncio service returns it: converted on a thread that is not its loop's."""
    loop = asyncio.new_event_loop()
    runner = threading.Thread(target=loop.run_forever)
    runner.start()
    try:
        async def make():
            return loop.create_future()

        loop_future = asyncio.run_coroutine_threadsafe(make(), loop).result(30)
        settle = lambda: loop_future.set_result(5)
        if finished_first:
            loop.call_soon_threadsafe(settle)
            assert wait_until(loop_future.done)
        future = native("int", loop_future)
        if not finished_first:
            loop.call_soon_threadsafe(settle)
        assert future.wait_for(30000) == q.FutureStatus.ready
        assert future.get() == 5
    finally:
        loop.call_soon_threadsafe(loop.stop)
        runner.join(30)
        loop.close()


def test_asyncio_future_of_a_closed_loop_raises_at_once():
    loop = asyncio.new_event_loop()
    loop_future = loop.create_future()
    loop.close()
    with pytest.raises(RuntimeError, match="closed"):
        native("int", loop_future)


def test_create_future_completes_on_the_loop_from_another_thread():
    async def scenario():
        ok_source, bad_source = concurrent.futures.Future(), concurrent.futures.Future()
        ok = native("int", ok_source).create_future()
        bad = native("int", bad_source).create_future()
        threading.Thread(target=lambda: (ok_source.set_result(42), bad_source.set_exception(ValueError("x")))).start()
        assert await asyncio.wait_for(ok, 30) == 42
        with pytest.raises(RuntimeError, match="ValueError: x"):
            await asyncio.wait_for(bad, 30)

    asyncio.run(scenario())


def test_create_future_completed_from_other_threads_does_not_deadlock():
    """The completing thread drops the loop and the asyncio future while the loop reads the outcome. Repeated
    in a child interpreter under a time limit: a lock-order deadlock there shows as the limit passing."""
    code = textwrap.dedent("""
        import asyncio, concurrent.futures, threading
        import pyqorcpp as q
        async def scenario():
            for i in range(300):
                source = concurrent.futures.Future()
                future = q.to_qor_future_int(source).create_future()
                threading.Thread(target=source.set_result, args=(i,)).start()
                assert await future == i
        asyncio.run(scenario())
        print("COMPLETED", flush=True)
    """)
    try:
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"hung for 120 s (deadlock): {expired.stdout} {expired.stderr}")
    assert done.returncode == 0 and "COMPLETED" in done.stdout, done.stderr


def test_waiting_gives_up_the_interpreter_lock():
    """The thread completing the Python future needs the lock while the main thread waits in get()."""
    source = concurrent.futures.Future()
    future = native("str", source)
    threading.Timer(0.05, lambda: source.set_result("late")).start()
    assert future.get() == "late"


FUTURE = "source = concurrent.futures.Future()\nwaiting = q.to_qor_future_int(source)"
AFTER = "source.set_result(5); assert waiting.get() == 5"
INTERRUPTED_WAITS = {
    "Server.run": ("uri = 'wsn.rr://127.0.0.1:PORT/interrupted'\n"
                   "waiting = q.loadQorForUri(uri, {}).getQor(uri).createServer(uri, q.RrQoSList(), {})",
                   "waiting.run()", "waiting.stop()"),
    "wait": (FUTURE, "waiting.wait()", AFTER),
    "wait_for": (FUTURE, "waiting.wait_for(600000)", AFTER),
    "get": (FUTURE, "waiting.get()", AFTER),
    "result": (FUTURE, "waiting.result()", AFTER),
    # Time-outs beyond what the clock can count wait as long as any long time-out.
    "result with an endless time-out": (FUTURE, "waiting.result(timeout=float('inf'))", AFTER),
    "wait_for beyond the clock": (FUTURE, "waiting.wait_for(2**62)", AFTER),
}


@pytest.mark.parametrize("way", sorted(INTERRUPTED_WAITS))
def test_ctrl_c_raises_keyboard_interrupt_in_a_blocking_wait(way):
    setup, call, after = INTERRUPTED_WAITS[way]
    port = free_port()
    code = "\n".join([
        "import concurrent.futures, pyqorcpp as q",
        setup.replace("PORT", str(port)),
        "print('waiting', flush=True)",
        "try:",
        "    " + call,
        "    print('returned')",
        "except KeyboardInterrupt:",
        "    print('interrupted', flush=True)",
        after,
        "print('ended')",
    ])
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.3)  # into the wait; a signal that came before it would be raised all the same
        child.send_signal(signal.SIGINT)
        try:
            out, err = child.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            pytest.fail("the wait went on after Ctrl-C")
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    assert out.split() == ["interrupted", "ended"], out + err
