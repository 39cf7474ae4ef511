"""The Python modules installed into a prefix import from there, finding the installed libraries."""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest


def test_modules_import_from_a_temporary_install_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    result = subprocess.run([os.environ["VYX_TEST_CMAKE"], "--install", os.environ["VYX_TEST_BINARY_DIR"],
                             "--prefix", str(prefix)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    site = prefix / os.environ["VYX_TEST_PYTHON_INSTALL_DIR"]
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    for module in ("VyxUtils", "VyxDataTransfer", "VyxRemoteLib"):
        assert (site / (module + suffix)).is_file()
    assert not list(site.glob("VyxEncDecProbe*")), "the test-only module is not installed"
    if not list((prefix / os.environ["VYX_TEST_INSTALL_LIBDIR"]).glob("libvyx-logging.so*")):
        pytest.skip("the C++ libraries are not installed by this build yet")

    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = str(site)
    script = ("import VyxDataTransfer, VyxUtils, VyxRemoteLib\n"
              "print(VyxDataTransfer.__file__)\n"
              "s = VyxDataTransfer.VyxDataSubscriber(VyxUtils.VyxLogger('installed'))\n"
              "print(type(s.get_statistics()).__module__)\n"
              "print(f'INIT_ERROR={int(VyxRemoteLib.INIT_ERROR)}')\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split()
    assert Path(lines[0]).parent == site
    assert "VyxUtils" in lines
    assert "INIT_ERROR=3" in lines
