"""The middleware types pyqorcpp registers."""
import subprocess
import sys
import textwrap
import threading
from pathlib import Path

import pytest

import pyqorcpp as q

# Ports of this test process alone, among all test processes of the machine.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "ports"))
from freeports import free_port  # noqa: E402


def test_uri_parts_and_text():
    uri = q.Uri("wsn.rr://127.0.0.1:5001/viewer")
    assert (uri.scheme(), uri.host(), uri.port(), uri.path()) == ("wsn.rr", "127.0.0.1", "5001", "/viewer")
    assert str(uri) == "wsn.rr://127.0.0.1:5001/viewer"
    with pytest.raises(ValueError):
        q.Uri("not a uri at all ::")


def test_unknown_scheme_raises_middleware_exception():
    with pytest.raises(q.QorException, match="nope"):
        q.loadQorForUri("nope://127.0.0.1:1")
    assert issubclass(q.TimeoutException, q.QorException) and issubclass(q.QorException, RuntimeError)


def test_qos_lists_are_native_and_take_python_lists():
    rr = q.RrQoSList([q.ReplyTime(250)])
    assert len(rr) == 1 and rr[0].getMillis() == 250
    assert len(q.RrQoS.DEFAULT) == 0
    ps = q.PsQoSList([q.Latency(5), q.Deadline(9)])
    assert [x.getMillis() for x in ps] == [5, 9]


def test_blob_is_bytes_like():
    blob = q.Blob("image/fits", b"\x00\x01\xff")
    assert blob.mimeType == "image/fits" and bytes(blob) == b"\x00\x01\xff" and len(blob) == 3
    assert bytes(memoryview(blob)) == b"\x00\x01\xff"
    blob.data = b"new"
    assert blob.data == b"new"


def test_blob_buffer_exported_before_the_data_is_replaced_keeps_the_old_bytes():
    # In a child interpreter: reading through a dangling buffer crashes the process.
    code = textwrap.dedent("""
        import pyqorcpp as q
        blob = q.Blob("x", b"\\x01" * (64 << 20))
        view = memoryview(blob)
        blob.data = b"short"
        print(view[0], view[-1], len(view), view.readonly, bytes(memoryview(blob)), bytes(blob))
        view.release()
        del blob
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["1", "1", str(64 << 20), "True", "b'short'", "b'short'"]


def test_enums_are_hashable_with_their_values():
    assert {q.InstanceEvent.CREATED, q.InstanceEvent.REMOVED} == {q.InstanceEvent(0), q.InstanceEvent(2)}
    assert [int(s) for s in (q.InstanceState.ALIVE, q.InstanceState.NOT_ALIVE, q.InstanceState.ANY)] == [0, 1, 2]


def test_server_runs_until_stopped_and_properties_are_a_dict():
    uri = f"wsn.rr://127.0.0.1:{free_port()}/pyqorcpp"
    factory = q.loadQorForUri(uri, {})
    qor = factory.getQor(uri)
    assert qor.flavour() == "wsn"
    assert isinstance(qor.getDefaultProperties(), dict)
    server = qor.createServer(uri, q.RrQoSList(), {})
    runner = threading.Thread(target=server.run)
    runner.start()
    server.unregisterService("never-registered")
    server.stop()
    runner.join(30)
    assert not runner.is_alive()
