"""The module's tree and the parts of the clients that need no peer."""
import pytest

import ModVyxremotecontrolicd as M
import pyqorcpp as q
from support import RC, client, free_port


@pytest.mark.parametrize(
    "path, doc, names",
    [
        ("Zan", "Submodule", ["Vyx"]),
        ("Zan.Vyx", "Submodule", ["Remotecontrol"]),
        ("Zan.Vyx.Remotecontrol", "Submodule", ["RemoteControlRegistration"]),
        ("Zan.Vyx.Remotecontrol.RemoteControlRegistration", "Submodule for RemoteControlRegistration",
         ["RemoteControlRegistrationSync", "RemoteControlRegistrationAsync",
          "RemoteControlRegistrationSyncService", "RemoteControlRegistrationAsyncService"]),
        ("Zan.Vyx.Remotecontrol.RemoteControlRegistration.RemoteControlRegistrationSync",
         "Submodule for remotecontrolregistrationSync", ["staticGetClient", "RemoteControlRegistrationSync"]),
        ("Zan.Vyx.Remotecontrol.RemoteControlRegistration.RemoteControlRegistrationAsync",
         "Submodule for remotecontrolregistrationAsync", ["staticGetClient", "RemoteControlRegistrationAsync"]),
        ("Zan.Vyx.Remotecontrol.RemoteControlRegistration.RemoteControlRegistrationSyncService",
         "Sync service implementation for remotecontrolregistrationSync", ["registerService"]),
        ("Zan.Vyx.Remotecontrol.RemoteControlRegistration.RemoteControlRegistrationAsyncService",
         "Async service implementation for remotecontrolregistrationSync", ["registerService"]),
    ],
)
def test_tree_and_docstrings(path, doc, names):
    node = M
    for part in path.split("."):
        node = getattr(node, part)
    assert node.__doc__ == doc
    for name in names:
        assert hasattr(node, name), name


@pytest.mark.parametrize("kind", ["Sync", "Async"])
def test_client_class_surface(kind):
    cls = getattr(getattr(RC, "RemoteControlRegistration" + kind), "RemoteControlRegistration" + kind)
    assert issubclass(cls, q.ClientRrEntityBase)
    assert cls.getHandleRemoteCommandArgCommand_argumentsShape() == (1,)
    docs = {
        "asyncConnect": "Explicit connect request",
        "close": "Close this instance and release all resources",
        "registerConnectionListener": "Register connection listener",
        "getQor": "Return reference to the Qor owning this entity",
        "serviceDescription": "Return description of this service in XML format",
        "HandleRemoteCommand": "HandleRemoteCommand",
        "getHandleRemoteCommandArgCommand_argumentsShape": "Return command_arguments dimensions",
    }
    for name, doc in docs.items():
        assert doc in getattr(cls, name).__doc__, name


def test_service_description_and_qor_of_both_clients():
    uri = f"wsn.rr://127.0.0.1:{free_port()}/viewer/RemoteControl"
    sync, asynchronous = client("Sync", uri), client("Async", uri)
    text = sync.serviceDescription()
    assert text == asynchronous.serviceDescription()
    assert text.startswith("<?xml") and text.endswith("</types>\n") and "HandleRemoteCommand" in text
    assert sync.getQor().flavour() == "wsn"
    sync.close()
    asynchronous.close()


def test_static_get_client_reports_middleware_errors_as_python_exceptions():
    submodule = RC.RemoteControlRegistrationSync
    with pytest.raises(q.QorException):
        submodule.staticGetClient(q.loadQorForUri("wsn.rr://127.0.0.1:1", {}), q.Uri("bogus://127.0.0.1:1/x"),
                                  q.RrQoSList(), {})
