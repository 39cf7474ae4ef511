import contextlib
import os
import subprocess
import sys
import textwrap

import pytest

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

from PySide6 import QtWidgets  # noqa: E402

import vyxWidgets  # noqa: E402


@pytest.fixture(scope="session")
def app():
    application = QtWidgets.QApplication.instance() or QtWidgets.QApplication([])
    yield application


@pytest.fixture
def image_widget(app):
    widget = vyxWidgets.VyxImageWidget()
    yield widget
    widget.deleteLater()


@contextlib.contextmanager
def unraisable_reports():
    """What reaches sys.unraisablehook inside the block: (exception type, object of the report). Installed
    in the test's own body, where pytest's own hook would otherwise take the reports."""
    reports = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda report: reports.append((report.exc_type, report.object))
    try:
        yield reports
    finally:
        sys.unraisablehook = previous


def run_python(script, env=None):
    """Runs a script in an interpreter of its own (for what depends on import order or ends the process)."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, QT_QPA_PLATFORM="offscreen", **(env or {})))
