"""The module's entry, its tree, NotificationType, and the parts of the classes that need no peer."""
import os
import subprocess
import sys
import textwrap

import pytest

import ModVyxdatatransfericd as M
import pyqorcpp as q
from support import BR, DT, HERE, free_port, run_scenario, subscriber

FAMILIES = ["NotificationSample", "Sample", "DataPacket"]
SUFFIXES = ["", "InstancePublisher", "Publisher", "DataEvent", "DataEventFilter", "LoanedDataEntity", "Subscriber",
            "MrvSubscriber"]


def test_import_fails_with_the_cause_when_pyqorcpp_fails(tmp_path):
    (tmp_path / "pyqorcpp.py").write_text("raise ImportError('no middleware here')\n")
    status, out, err = run_scenario(f"""
    sys.path.insert(0, {str(tmp_path)!r})
    try:
        import ModVyxdatatransfericd
    except ImportError as error:
        assert str(error) == "initialization failed", error
        assert isinstance(error.__cause__, ImportError) and str(error.__cause__) == "no middleware here"
        assert "ModVyxdatatransfericd" not in sys.modules
        print("REFUSED", flush=True)
    """)
    assert status == 0 and "REFUSED" in out, err


def test_program_without_log_configuration_keeps_its_standard_output_and_gets_no_log4cplus_complaint():
    # A publisher and a client of a broker that is not there: the middleware has lines to write, which go to
    # standard error in a program that never configured logging, not between its own lines, and not as
    # log4cplus's complaints.
    program = textwrap.dedent(f"""
    import sys
    sys.path.insert(0, {str(HERE)!r})
    from support import BR, publisher, q
    pub = publisher("DataPacket", {free_port()}, "nolog")
    uri = "wsn.rr://127.0.0.1:{free_port()}/broker/Broker1"
    client = BR.DataBrokerRegistrationSync.staticGetClient(q.loadQorForUri(uri, {{}}), uri,
                                                          q.RrQoSList([q.ReplyTime(200)]), {{}})
    try:
        client.GetRegisteredStreams()
    except Exception as error:
        print("refused:", type(error).__name__, flush=True)
    """)
    env = {key: value for key, value in os.environ.items() if key != "VYX_LOGCONFIG_PATH"}
    result = subprocess.run([sys.executable, "-c", program], env=env, capture_output=True, text=True, timeout=120)
    printed = result.stdout.splitlines()
    assert result.returncode == 0 and len(printed) == 1 and printed[0].startswith("refused: "), \
        result.stdout + result.stderr
    assert "log4cplus" not in result.stderr, result.stderr


@pytest.mark.parametrize(
    "path, doc, names",
    [
        ("Zan", "Submodule", ["Vyx"]),
        ("Zan.Vyx", "Submodule", ["Datatransfer"]),
        ("Zan.Vyx.Datatransfer", "Submodule",
         ["NotificationType", "SHM_DEL", "DataBrokerRegistration"] + [f + s for f in FAMILIES for s in SUFFIXES]),
        ("Zan.Vyx.Datatransfer.DataBrokerRegistration", "Submodule for DataBrokerRegistration",
         ["FutureList_String", "DataBrokerRegistrationSync", "DataBrokerRegistrationAsync",
          "DataBrokerRegistrationSyncService", "DataBrokerRegistrationAsyncService"]),
        ("Zan.Vyx.Datatransfer.DataBrokerRegistration.DataBrokerRegistrationSync",
         "Submodule for databrokerregistrationSync", ["staticGetClient", "DataBrokerRegistrationSync"]),
        ("Zan.Vyx.Datatransfer.DataBrokerRegistration.DataBrokerRegistrationAsync",
         "Submodule for databrokerregistrationAsync", ["staticGetClient", "DataBrokerRegistrationAsync"]),
        ("Zan.Vyx.Datatransfer.DataBrokerRegistration.DataBrokerRegistrationSyncService",
         "Sync service implementation for databrokerregistrationSync", ["registerService"]),
        ("Zan.Vyx.Datatransfer.DataBrokerRegistration.DataBrokerRegistrationAsyncService",
         "Async service implementation for databrokerregistrationSync", ["registerService"]),
    ],
)
def test_tree_docstrings_and_dotted_names(path, doc, names):
    node = M
    for part in path.split("."):
        node = getattr(node, part)
    assert node.__doc__ == doc
    assert sys.modules["ModVyxdatatransfericd." + path] is node
    for name in names:
        assert hasattr(node, name), name
    assert [n for n in vars(M) if not n.startswith("__")] == ["Zan"]


def test_notification_type_is_convertible_without_ordering():
    NT = DT.NotificationType
    assert [(name, int(member)) for name, member in NT.__members__.items()] == [
        ("NEW_DATA", 0), ("PUB_REG", 1), ("PUB_UNREG", 2), ("SHM_DEL", 3)]
    assert NT(2) == NT.PUB_UNREG and DT.SHM_DEL is NT.SHM_DEL and int(DT.SHM_DEL) == 3
    assert NT.NEW_DATA == 0 and NT.NEW_DATA != None and NT.NEW_DATA != 1  # noqa: E711 - the comparison is the test
    assert NT(7).name == "???" and int(NT(7)) == 7
    assert str(NT.PUB_REG) == "NotificationType.PUB_REG" and repr(NT.PUB_REG) == "<NotificationType.PUB_REG: 1>"
    assert hash(NT.PUB_REG) == hash(1) and [0, 1, 2][NT.PUB_UNREG] == 2
    with pytest.raises(TypeError):
        NT.NEW_DATA < NT.SHM_DEL  # noqa: B015 - ordering must raise
    with pytest.raises(TypeError):
        NT.NEW_DATA | NT.SHM_DEL  # noqa: B015


@pytest.mark.parametrize("name", [f + s for f in FAMILIES for s in SUFFIXES])
def test_topic_classes_have_no_constructor(name):
    with pytest.raises(TypeError, match="No constructor defined"):
        getattr(DT, name)()


@pytest.mark.parametrize("kind", ["Sync", "Async"])
def test_clients_have_no_constructor_and_refuse_keywords(kind):
    cls = getattr(getattr(BR, "DataBrokerRegistration" + kind), "DataBrokerRegistration" + kind)
    assert issubclass(cls, q.ClientRrEntityBase)
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()
    uri = f"wsn.rr://127.0.0.1:{free_port()}/broker/Broker1"
    made = getattr(BR, "DataBrokerRegistration" + kind).staticGetClient(q.loadQorForUri(uri, {}), uri,
                                                                       q.RrQoSList([q.ReplyTime(100)]), {})
    with pytest.raises(TypeError):
        made.UpdateHeartbeat(client_id="x")
    with pytest.raises(TypeError):
        made.UpdateStatistics("cam", 1, -1)  # the time stamp is unsigned
    for shape in ["getGet_statisticsRetvalShape", "getGetRegisteredStreamsRetvalShape",
                  "getGetConnectedBrokersRetvalShape"]:
        assert getattr(cls, shape)() == (1,) and getattr(made, shape)() == (1,)
    text = made.serviceDescription()
    assert text.startswith("<?xml") and "GetConnectedBrokers" in text
    assert made.getQor().flavour() == "wsn"
    made.close()


@pytest.fixture
def entities():
    qor = q.JexFactory.getQor("wsn.ps://127.0.0.1:1/x")
    return {family: getattr(DT, family).staticCreateDataEntity(qor) for family in FAMILIES}


def test_entities_keys_clones_and_keyword_refusal(entities):
    packet = entities["DataPacket"]
    packet.setData_stream_identifier("cam")
    packet.setTimestamp(2**64 - 1)
    packet.getSample().setSample_id(5)
    key = packet.cloneKey()
    assert key.getData_stream_identifier() == "cam" and key.getTimestamp() == 0 and key.getSample().getSample_id() == 0
    assert key.keyEquals(packet) and packet.hasKey()
    copy = packet.clone()
    copy.getSample().setSample_id(6)
    assert packet.getSample().getSample_id() == 5 and copy.getTimestamp() == 2**64 - 1
    with pytest.raises(TypeError):
        packet.setTimestamp(-1)
    with pytest.raises(TypeError):
        packet.setSample_length(2**31)
    with pytest.raises(TypeError):
        packet.setData_stream_identifier(value="x")
    note = entities["NotificationSample"]
    note.setNotification_type(DT.SHM_DEL)
    assert note.getNotification_type() == 3
    assert DT.Sample.staticMakeVector() == [] and DT.Sample.staticMakeVector() is not DT.Sample.staticMakeVector()


def test_filter_defaults_copies_and_properties(entities):
    f = DT.DataPacket.staticGetDataEventFilter()
    assert f.getInstance() is None and f.getInstanceState() == q.InstanceState.ANY and f.getInstanceEvents() == set()
    changed = f.setInstanceState(q.InstanceState.ALIVE)
    assert changed is not f and changed.state == f.state == q.InstanceState.ALIVE
    changed.setInstanceEvents({q.InstanceEvent.CREATED})
    assert f.events == set() and changed.events == {q.InstanceEvent.CREATED}
    f.instance = entities["DataPacket"]
    assert f.getInstance() is entities["DataPacket"] and changed.instance is None


class Access(q.DataAccessSync):
    """A data-access client double: a value store per entity type."""

    def __init__(self, qor):
        super().__init__()
        self.qor = qor
        self.written = []

    def read(self, entity, info):
        entity.setData_stream_identifier("read")
        info.validData = True
        info.sourceTimestamp = 12.5

    def write(self, entity):
        self.written.append(entity.getData_stream_identifier())

    def createDataEntity(self, library, name):
        self.made = (library, name)
        return DT.DataPacket.staticCreateDataEntity(self.qor)


class AccessClient:
    def __init__(self, access):
        self.access = access

    def ref(self):
        return self.access


def test_data_access_bridge(entities):
    access = Access(q.JexFactory.getQor("wsn.ps://127.0.0.1:1/x"))
    da = AccessClient(access)
    packet, info = entities["DataPacket"], q.SampleInfo()
    packet._internalReadDa(da, info)
    assert packet.getData_stream_identifier() == "read" and info.validData and info.sourceTimestamp == 12.5
    packet.setData_stream_identifier("w")
    packet._internalWriteDa(da)
    assert access.written == ["w"]
    made = DT.DataPacket.staticCreateDataEntityDa(da)
    assert access.made == ("vyxdatatransfericd", "zan_vyx_datatransfer_DataPacket")
    made.setWriter_index(3)
    assert made.getWriter_index() == 3
    with pytest.raises(AttributeError):
        packet._internalWriteDa(object())

    class WrongRef:
        def ref(self):
            return 5

    with pytest.raises(RuntimeError, match="Unable to cast"):
        packet._internalReadDa(WrongRef(), info)
    with pytest.raises(RuntimeError, match="DataAccessSync"):
        DT.Sample.staticCreateDataEntityDa(da)  # the double makes packets, not samples


def test_none_callback_is_refused_at_subscription():
    sub = subscriber("DataPacket", free_port(), "none")
    with pytest.raises(TypeError):
        DT.DataPacket.staticSubscribe(sub, DT.DataPacket.staticGetDataEventFilter(), None)
    sub.close()
