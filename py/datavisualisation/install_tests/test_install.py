"""vyxWidgets installed into a prefix imports from there and finds the installed libraries."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "common" / "testing"))

from install_check import run_with_installed_module  # noqa: E402

# A widget with a logger of the installed VyxUtils answers a remote command through a Python slot.
SCRIPT = """
from PySide6 import QtWidgets
app = QtWidgets.QApplication([])
import vyxWidgets, VyxUtils
widget = vyxWidgets.VyxImageWidget()
widget.set_logger(VyxUtils.VyxLogger('installed'))
replies = []
widget.ConnectRemoteResponseSignal(replies.append)
widget.ProcessRemoteCommand('status', [])
print(len(replies), vyxWidgets.PickMode.CURSOR_PICK.value)
"""


def test_module_imports_from_a_temporary_install_prefix(tmp_path):
    assert "1 2" in run_with_installed_module(tmp_path, "vyxWidgets", SCRIPT)
