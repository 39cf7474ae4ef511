"""vyxWidgets installed into a prefix imports from there and finds the installed libraries."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "common" / "testing"))

from install_check import install_build, module_file, run_installed  # noqa: E402


def test_module_imports_from_a_temporary_install_prefix(tmp_path):
    site = install_build(tmp_path / "prefix")
    module = module_file(site, "vyxWidgets")
    assert module.is_file()

    lines = run_installed(site, "from PySide6 import QtWidgets\n"
                                "app = QtWidgets.QApplication([])\n"
                                "import vyxWidgets, VyxUtils\n"
                                "print(vyxWidgets.__file__)\n"
                                "widget = vyxWidgets.VyxImageWidget()\n"
                                "widget.set_logger(VyxUtils.VyxLogger('installed'))\n"
                                "replies = []\n"
                                "widget.ConnectRemoteResponseSignal(replies.append)\n"
                                "widget.ProcessRemoteCommand('status', [])\n"
                                "print(len(replies), vyxWidgets.PickMode.CURSOR_PICK.value)\n", cwd=tmp_path)
    assert Path(lines[0]) == module
    assert lines[1] == "1 2"
