"""vyxWidgets installed into a prefix imports from there and finds the installed libraries."""
import os
import subprocess
import sys
import sysconfig
from pathlib import Path


def test_module_imports_from_a_temporary_install_prefix(tmp_path):
    prefix = tmp_path / "prefix"
    result = subprocess.run([os.environ["VYX_TEST_CMAKE"], "--install", os.environ["VYX_TEST_BINARY_DIR"],
                             "--prefix", str(prefix)], capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout + result.stderr
    site = prefix / os.environ["VYX_TEST_PYTHON_INSTALL_DIR"]
    module = site / ("vyxWidgets" + sysconfig.get_config_var("EXT_SUFFIX"))
    assert module.is_file()

    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
    env.update(PYTHONPATH=str(site), QT_QPA_PLATFORM="offscreen")
    script = ("from PySide6 import QtWidgets\n"
              "app = QtWidgets.QApplication([])\n"
              "import vyxWidgets, VyxUtils\n"
              "print(vyxWidgets.__file__)\n"
              "widget = vyxWidgets.VyxImageWidget()\n"
              "widget.set_logger(VyxUtils.VyxLogger('installed'))\n"
              "replies = []\n"
              "widget.ConnectRemoteResponseSignal(replies.append)\n"
              "widget.ProcessRemoteCommand('status', [])\n"
              "print(len(replies), vyxWidgets.PickMode.CURSOR_PICK.value)\n")
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env,
                         cwd=tmp_path)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.split("\n")
    assert Path(lines[0]) == module
    assert lines[1] == "1 2"
