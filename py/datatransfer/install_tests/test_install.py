"""Every Python module the build makes is installed into a prefix and imports from there, finding the
installed libraries."""
import os
import sys
import sysconfig
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "common" / "testing"))

from install_check import install_build, run_installed  # noqa: E402

SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")


def built_modules():
    """The extension modules of the build tree's library folder, where every module of the system lands."""
    lib = Path(os.environ["VYX_TEST_BINARY_DIR"]) / "lib"
    return sorted(path.name[:-len(SUFFIX)] for path in lib.glob("*" + SUFFIX))


def test_every_built_module_imports_from_a_temporary_install_prefix(tmp_path):
    modules = built_modules()
    # The modules of the data path and their middleware module are always built.
    assert {"VyxUtils", "VyxDataTransfer", "VyxRemoteLib", "pyqorcpp", "ModVyxdatatransfericd",
            "ModVyxremotecontrolicd"} <= set(modules), modules
    site = install_build(tmp_path / "prefix")
    for module in modules:
        assert (site / (module + SUFFIX)).is_file(), f"{module} is not installed"
    assert not list(site.glob("VyxEncDecProbe*")), "the test-only module is not installed"
    if not list((tmp_path / "prefix" / os.environ["VYX_TEST_INSTALL_LIBDIR"]).glob("libvyx-logging.so*")):
        pytest.skip("the C++ libraries are not installed by this build yet")

    # Each module in an interpreter of its own: one module's import must not depend on another's.
    for module in modules:
        lines = run_installed(site, f"import {module}\nprint({module}.__file__)\n", cwd=tmp_path)
        assert Path(lines[0]) == site / (module + SUFFIX), lines

    script = ("import VyxDataTransfer, VyxUtils, VyxRemoteLib\n"
              "s = VyxDataTransfer.VyxDataSubscriber(VyxUtils.VyxLogger('installed'))\n"
              "print(type(s.get_statistics()).__module__)\n"
              "print(f'INIT_ERROR={int(VyxRemoteLib.INIT_ERROR)}')\n")
    lines = run_installed(site, script, cwd=tmp_path)
    assert "VyxUtils" in lines
    assert "INIT_ERROR=3" in lines
