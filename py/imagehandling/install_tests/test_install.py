"""vyxImageHandling installed into a prefix imports from there and finds the installed libraries."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "common" / "testing"))

from install_check import run_with_installed_module  # noqa: E402

# The installed module reaches its libraries: the image library answers, the topic table is there.
SCRIPT = """
import vyxImageHandling
vyxImageHandling.InitGvt()
ih = vyxImageHandling.vyx.ImageHandling()
print(ih.LoadFile('/no/such.fits'), vyxImageHandling.vyx.TopicId_IsValid(2))
"""


def test_module_imports_from_a_temporary_install_prefix(tmp_path):
    assert "False True" in run_with_installed_module(tmp_path, "vyxImageHandling", SCRIPT)
