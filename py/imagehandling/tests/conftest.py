import os
import subprocess
import sys

import pytest

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")

import vyxImageHandling  # noqa: E402

vyx = vyxImageHandling.vyx


def _binary(name):
    return os.path.join(os.environ["VYX_TEST_BINARY_DIR"], "bin", name)


def _write_extensions(path):
    """A file of an empty primary unit, two images of width 3 and a table (written by an independent writer)."""
    import numpy as np
    from astropy.io import fits

    low = fits.ImageHDU(np.array([[1, 2, 3], [4, 5, 6]], dtype=np.int16), name="LOW")
    high = fits.ImageHDU(np.arange(12, dtype=np.float32).reshape(4, 3) + 100, name="HIGH")
    table = fits.BinTableHDU.from_columns([fits.Column(name="a", format="J", array=np.array([1, 2]))])
    fits.HDUList([fits.PrimaryHDU(), low, high, table]).writeto(path)


def _write_colour_map(path, rgb_of_index, entries=256):
    with open(path, "w") as f:
        f.write("# test colour map\n\n")
        for i in range(entries):
            f.write("%.6f %.6f %.6f\n" % rgb_of_index(i))


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    """The test files: FITS images written by the FITS helpers, colour maps and information maps."""
    folder = tmp_path_factory.mktemp("imagehandling")
    (folder / "maps").mkdir()
    subprocess.run([_binary("vyx-imagehandling-fixtures"), str(folder)], check=True)
    _write_extensions(folder / "extensions.fits")
    (folder / "notfits.fits").write_text("SIMPLE = nonsense\n")

    colours = folder / "colours"
    colours.mkdir()
    _write_colour_map(colours / "standard.cmap", lambda i: (i / 255, i / 255, i / 255))
    _write_colour_map(colours / "red.cmap", lambda i: (i / 255, 0.0, 0.0))
    _write_colour_map(colours / "short.cmap", lambda i: (0.0, 0.0, 0.0), entries=255)
    (colours / "readme.txt").write_text("not a colour map\n")

    info = folder / "info"
    info.mkdir()
    (info / "site.json").write_text('{"name": "test site", "height": 2400}')
    broken = folder / "info-broken"
    broken.mkdir()
    (broken / "good.json").write_text('{"a": 1}')
    (broken / "bad.json").write_text('{"a": ')
    return folder


@pytest.fixture(scope="session", autouse=True)
def pipeline():
    vyxImageHandling.InitGvt()
    yield
    vyxImageHandling.EndGvt()


@pytest.fixture
def ih():
    return vyx.ImageHandling()


def run_python(script):
    """Runs a script in an interpreter of its own (for what ends or configures the whole process)."""
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
