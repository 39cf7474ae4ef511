import os
import sys

import pytest

from support import Broker, write_config

# The test-only module that calls VyxEncDec from native code.
if os.environ.get("VYX_TEST_PROBE_DIR"):
    sys.path.insert(0, os.environ["VYX_TEST_PROBE_DIR"])


@pytest.fixture
def config(tmp_path, monkeypatch):
    write_config(tmp_path)
    monkeypatch.setenv("VYX_TRANSFERCONFIG_PATH", str(tmp_path))
    return tmp_path


@pytest.fixture
def broker(config):
    b = Broker()
    yield b
    status = b.stop()
    b.remove_segments()
    assert status == 0, b.output()
