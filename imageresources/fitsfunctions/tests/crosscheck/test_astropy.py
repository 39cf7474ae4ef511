"""Files written through the pipeline library read back identically in astropy's FITS reader, and files
astropy writes load through the FITS helper functions with the same values."""

import json
import os
import subprocess

import numpy as np
import pytest
from astropy.io import fits

HELPER = os.path.join(os.environ.get("VYX_TEST_BINARY_DIR", ""), "bin", "vyx-fits-crosscheck")

# Pixel-type codes of the pipeline library.
TYPE_CODES = {np.dtype(np.uint8): 0x100, np.dtype(np.int16): 0x200, np.dtype(np.int32): 0x400,
              np.dtype(np.uint16): 0x800, np.dtype(np.int64): 0x1000, np.dtype(np.uint64): 0x2000,
              np.dtype(np.float32): 0x10000, np.dtype(np.float64): 0x20000}
COMMENTARY = ("COMMENT", "HISTORY", "")


def run_helper(*args):
    result = subprocess.run([HELPER, *args], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def card_value(kind, value):
    return {"bool": bool, "int": int, "double": float, "string": str}[kind](value)


def test_images_saved_natively_read_identically_in_astropy(tmp_path):
    manifest = run_helper("write", str(tmp_path))
    expected_cards = [c for c in manifest["cards"] if c[0] not in COMMENTARY]
    for path, written in manifest["files"].items():
        name = os.path.basename(path)
        dtype = np.int32 if name.startswith("int32") else np.float32 if name.startswith("float") else np.float64
        with fits.open(path) as hdul:
            assert len(hdul) == 1, name
            header = hdul[0].header
            assert header["BITPIX"] == {np.int32: 32, np.float32: -32, np.float64: -64}[dtype], name
            naxes = written["naxes"]
            assert header["NAXIS"] == len(naxes), name
            for axis, length in enumerate(naxes, start=1):
                assert header[f"NAXIS{axis}"] == length, name
            for keyword, kind, value in expected_cards:
                assert type(header[keyword]) is type(card_value(kind, value)), (name, keyword)
                assert header[keyword] == card_value(kind, value), (name, keyword)
            assert list(header["COMMENT"]) == ["a comment card"]
            assert list(header["HISTORY"]) == ["written by the cross-check"]

            data = hdul[0].data
            assert data.dtype == np.dtype(dtype).newbyteorder(">"), name
            expected = np.array(written["pixels"], dtype=dtype).reshape(tuple(reversed(naxes)))
            assert np.array_equal(data, expected), name


def read_natively(path):
    return run_helper("read", str(path))


def compare_unit(native_unit, raw_header, data, label):
    """The unit's raw header cards and pixels as astropy sees them against the helper's reading: the same
    cards in the same order (a keyword that appears twice twice, a continued string as one), and the same
    pixels of the same type (blank ones not a number on both sides)."""
    native_cards = [(name, card_value(kind, value)) for name, kind, value in native_unit["header"]
                    if name not in COMMENTARY]
    astropy_cards = [(card.keyword, card.value) for card in raw_header.cards if card.keyword not in COMMENTARY]
    assert native_cards == astropy_cards, label
    # Integers beyond the signed 64-bit range (BZERO 2^63 of unsigned 64-bit images) are kept as doubles.
    assert [type(v) for _, v in native_cards] == [float if type(v) is int and abs(v) >= 2**63 else type(v)
                                                  for _, v in astropy_cards], label
    if data is None:
        assert native_unit["data"] == [], label
        return
    planes = data.reshape((-1,) + data.shape[-2:]) if data.ndim >= 2 else data.reshape(1, 1, -1)
    assert native_unit["planes"] == (0 if data.ndim == 1 else planes.shape[0]), label
    for plane, native in zip(planes, native_unit["data"]):
        dtype = plane.dtype.newbyteorder("=")
        assert native["type"] == TYPE_CODES[dtype], label
        assert (native["ny"], native["nx"]) == plane.shape, label
        assert np.array_equal(np.array(native["pixels"], dtype=dtype), plane.ravel(),
                              equal_nan=dtype.kind == "f"), label


def compare_file(path):
    """Every unit of a file as the helper reads it against astropy (compressed units as their tables)."""
    native = read_natively(path)
    with fits.open(path, disable_image_compression=True) as raw, fits.open(path) as decoded:
        assert native["extensions"] == len(raw) - 1, path.name
        assert len(native["units"]) == len(raw), path.name
        for index, (raw_unit, unit) in enumerate(zip(raw, decoded)):
            compare_unit(native["units"][index], raw_unit.header, unit.data, f"{path.name}[{index}]")
    return native


def raw_fits(path, cards, data=b""):
    """A one-unit FITS file of exactly these header cards and data bytes, written byte by byte."""
    header = "".join(card.ljust(80) for card in cards + ["END"])
    header += " " * (-len(header) % 2880)
    path.write_bytes(header.encode("ascii") + data + b"\0" * (-len(data) % 2880))
    return path


def test_files_astropy_writes_load_natively_with_the_same_values(tmp_path):
    unsigned = np.arange(20, dtype=np.uint16).reshape(4, 5) * 3000 + 5
    unsigned[0, 0], unsigned[3, 4] = 0, 65535
    uint16_file = tmp_path / "uint16.fits"
    hdu = fits.PrimaryHDU(unsigned)
    hdu.header["OBJECT"] = ("unsigned", "a target")
    hdu.header["GAIN"] = 1.25
    hdu.header["FLAG"] = False
    hdu.writeto(uint16_file)

    cube = (np.arange(60, dtype=np.float32).reshape(3, 4, 5) - 30.5) / 7
    cube_file = tmp_path / "cube.fits"
    fits.PrimaryHDU(cube).writeto(cube_file)

    multi_file = tmp_path / "multi.fits"
    sci = fits.ImageHDU(np.arange(12, dtype=np.int32).reshape(3, 4) - 6, name="SCI")
    sci.header["EXPTIME"] = 30.0
    err = fits.ImageHDU(np.linspace(0.0, 1.0, 6).reshape(2, 3), name="ERR")
    tiles = fits.CompImageHDU(np.arange(30, dtype=np.int16).reshape(5, 6) * 100 - 1500, name="TILES",
                              compression_type="RICE_1")
    fits.HDUList([fits.PrimaryHDU(), sci, err, tiles]).writeto(multi_file)

    for path in (uint16_file, cube_file, multi_file):
        compare_file(path)

    uint16_unit = read_natively(uint16_file)["units"][0]
    assert uint16_unit["bitpix"] == 16
    assert dict((n, v) for n, _, v in uint16_unit["header"])["BZERO"] == 32768
    assert uint16_unit["data"][0]["type"] == 0x800
    assert read_natively(cube_file)["units"][0]["planes"] == 3
    multi = read_natively(multi_file)["units"]
    assert [u["bitpix"] for u in multi] == [8, 32, -64, 16]
    assert dict((n, v) for n, _, v in multi[3]["header"])["BITPIX"] == 8


def integer_image(bitpix, cards):
    return (["SIMPLE  =                    T", f"BITPIX  = {bitpix:20d}", "NAXIS   =                    2",
             "NAXIS1  =                    3", "NAXIS2  =                    2"] + cards)


@pytest.mark.parametrize("bitpix, cards, stored", [
    (16, ["BSCALE  =                  0.5", "BLANK   =               -32768"], [-32768, 2, 4, 100, -32768, -7]),
    (16, ["BZERO   =                   10", "BLANK   =               -32768"], [-32768, 2, 4, 100, -32768, -7]),
    (16, ["BLANK   =                   -1"], [-1, 2, 4, 100, -1, -7]),
    (32, ["BSCALE  =                 0.25", "BLANK   =          -2147483648"], [-2**31, 2, 4, 100, 5, -2**31]),
    (8, ["BLANK   =                  255"], [255, 2, 4, 100, 255, 0]),
    (16, ["BZERO   =                32768", "BLANK   =                    0"], [0, 2, 4, 100, 0, -7]),
    (16, ["BSCALE  =                  0.5"], [-32768, 2, 4, 100, 0, -7]),
])
def test_blank_pixels_of_integer_images_read_as_astropy_gives_them(tmp_path, bitpix, cards, stored):
    dtype = {8: ">u1", 16: ">i2", 32: ">i4"}[bitpix]
    compare_file(raw_fits(tmp_path / "blank.fits", integer_image(bitpix, cards), np.array(stored, dtype).tobytes()))


def test_unsigned_64_bit_images_read_as_astropy_gives_them(tmp_path):
    path = tmp_path / "uint64.fits"
    fits.PrimaryHDU(np.array([[0, 1, 2**53 + 1], [2**63, 2**64 - 2, 2**64 - 1]], dtype=np.uint64)).writeto(path)
    native = compare_file(path)
    assert native["units"][0]["data"][0]["pixels"][-1] == 2**64 - 1


def test_repeated_keywords_and_continued_strings_read_as_astropy_gives_them(tmp_path):
    path = raw_fits(tmp_path / "cards.fits", [
        "SIMPLE  =                    T", "BITPIX  =                    8", "NAXIS   =                    0",
        "DUP     =                    1 / the first", "LONGSTR = 'abc&  '           / continued after blanks",
        "CONTINUE  'def&'", "CONTINUE  'ghi'", "DUP     =                    2 / the second",
        "ENDSAMP = 'x&'               / an ampersand with nothing after it", "DUP     = 'three'",
        "QUOTED  = 'it''s&'", "CONTINUE  ' ''ok'''"])
    native = compare_file(path)
    cards = native["units"][0]["header"]
    with fits.open(path) as hdul:
        header = hdul[0].header
        assert header["LONGSTR"] == "abcdefghi"
        # A look-up by name finds the first card of that name on both sides.
        assert next(value for name, _, value in cards if name == "DUP") == header["DUP"] == 1
    assert [value for name, _, value in cards if name == "DUP"] == [1, 2, "three"]
