"""vyxImageHandling installed into a prefix imports from there and finds the installed libraries."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "common" / "testing"))

from install_check import install_build, module_file, run_installed  # noqa: E402


def test_module_imports_from_a_temporary_install_prefix(tmp_path):
    site = install_build(tmp_path / "prefix")
    module = module_file(site, "vyxImageHandling")
    assert module.is_file()

    lines = run_installed(site, "import vyxImageHandling\n"
                                "print(vyxImageHandling.__file__)\n"
                                "vyxImageHandling.InitGvt()\n"
                                "ih = vyxImageHandling.vyx.ImageHandling()\n"
                                "print(ih.LoadFile('/no/such.fits'), vyxImageHandling.vyx.TopicId_IsValid(2))\n",
                          cwd=tmp_path)
    assert Path(lines[0]) == module
    assert lines[1] == "False True"
