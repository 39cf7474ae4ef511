"""The module's surface: result codes, the client's command line, the server's constructor."""
import gc
import weakref

import pytest

import VyxRemoteLib
import VyxUtils
from remote_support import new_uri

CODES = [("INIT_OK", 0), ("INIT_HELP", 1), ("INIT_PARSE_ERROR", 2), ("INIT_ERROR", 3)]


@pytest.mark.parametrize("name, value", CODES)
def test_init_code_is_a_module_attribute_and_an_enum_member_equal_to_its_integer(name, value):
    member = getattr(VyxRemoteLib.InitCodes, name)
    assert getattr(VyxRemoteLib, name) == value
    assert member == value
    assert getattr(VyxRemoteLib, name) == member
    assert int(member) == value
    with pytest.raises(TypeError):
        member + 1  # not arithmetic


@pytest.mark.parametrize("args, code, shown", [
    (["vyxRemoteClient", "-h"], VyxRemoteLib.INIT_HELP, "Remote Client Options"),
    (("vyxRemoteClient", "--help"), VyxRemoteLib.INIT_HELP, "Remote Client Options"),
    ([], VyxRemoteLib.INIT_PARSE_ERROR, ""),  # no program name: no crash
    (["vyxRemoteClient"], VyxRemoteLib.INIT_PARSE_ERROR, ""),
    (["vyxRemoteClient", "-s", "wsn.rr://127.0.0.1:1", "-i", "w", "-c", "x", "-t", "nan"],
     VyxRemoteLib.INIT_PARSE_ERROR, ""),
])
def test_init_answers_help_and_bad_command_lines_without_connecting(capfd, args, code, shown):
    result = VyxRemoteLib.VyxRemoteClient().Init(args)
    assert isinstance(result, VyxRemoteLib.InitCodes)
    assert result == code
    assert shown in capfd.readouterr().out


def test_init_reports_a_server_that_cannot_be_reached():
    client = VyxRemoteLib.VyxRemoteClient()
    assert client.Init(["vyxRemoteClient", "-s", new_uri(), "-i", "w", "-c", "zoom"]) == VyxRemoteLib.INIT_ERROR
    with pytest.raises(RuntimeError, match="needs a successful Init"):
        client.Run()


@pytest.mark.parametrize("args", ["vyxRemoteClient -h", ["vyxRemoteClient", 1], [None], None, 7])
def test_init_refuses_anything_but_a_sequence_of_strings(args):
    with pytest.raises(TypeError):
        VyxRemoteLib.VyxRemoteClient().Init(args)


@pytest.mark.parametrize("args", [("wsn.rr://127.0.0.1:1", 42), ("wsn.rr://127.0.0.1:1",), (None, None),
                                  ("wsn.rr://127.0.0.1:1", VyxUtils.VyxLogger("a"), 1)])
def test_server_constructor_refuses_wrong_arguments(args):
    with pytest.raises(TypeError):
        VyxRemoteLib.VyxRemoteControl(*args)


def test_server_keeps_its_logger_alive():
    logger = VyxUtils.VyxLogger("kept")
    watch = weakref.ref(logger)
    control = VyxRemoteLib.VyxRemoteControl(new_uri(), logger)
    del logger
    gc.collect()
    assert watch() is not None
    del control
    gc.collect()
    assert watch() is None
