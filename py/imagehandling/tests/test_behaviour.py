"""Behaviour of the image-handling object on FITS files written by the system's FITS helpers."""
import ctypes
import math

import pytest

import vyxImageHandling
from conftest import vyx, run_python

IH = vyx.ImageHandling
NAN = float("nan")


def loaded(files, name="gradient.fits", position=0, plane=0):
    ih = IH()
    assert ih.LoadFilePlane(str(files / name), position, plane)
    return ih


def test_gradient_file_gives_size_pixels_and_header_lines(files):
    ih = loaded(files)
    assert (ih.get_ImageWidth(), ih.get_ImageHeight(), ih.get_NumberAxis(), ih.get_NumberPlanes(),
            ih.get_NumberExtensions(), ih.get_ImageBitsPerPixel()) == (7, 5, 2, 1, 0, -32)
    # pixel (x, y) = x + 10 y, counted from 1; the nearest pixel of a position in between
    for (x, y), value in {(1, 1): 11.0, (7, 1): 17.0, (1, 5): 51.0, (7, 5): 57.0, (3.4, 2.6): 33.0}.items():
        assert ih.ImagePixelFromImage(x, y) == value
    for x, y in [(0.4, 1), (8, 1), (1, 5.6), (NAN, 1)]:
        assert math.isnan(ih.ImagePixelFromImage(x, y))
    assert (ih.get_ImagePixelMin(), ih.get_ImagePixelMax()) == (11.0, 57.0)
    header = ih.GetPrimaryFITSHeader()
    for line in ["OBJECT  = 'gradient' / what it shows", "EXPTIME = 1.5 / seconds",
                 "CRVAL1  = 150.0", "COMMENT written for the image-handling tests"]:
        assert line in header
    assert any(line.startswith("NAXIS1  = 7") for line in header)
    assert (ih.GetEquinox(), ih.get_Timestamp()) == ("2000.0", "2024-05-01T12:00:00.000")
    assert ih.GetExtensionsFITSHeader() == [] and ih.get_invalid_image_hdus() == []


def test_cube_planes_are_chosen_at_load_and_afterwards(files):
    ih = loaded(files, "cube.fits", 0, 2)
    assert (ih.get_NumberAxis(), ih.get_NumberPlanes(), ih.get_CurrentPlane()) == (3, 3, 2)
    assert ih.ImagePixelFromImage(4, 3) == 234.0
    ih.set_CurrentPlane(1)
    assert (ih.get_CurrentPlane(), ih.ImagePixelFromImage(4, 3)) == (1, 134.0)
    ih.set_CurrentPlane(3)  # no such plane: the image stays
    assert (ih.get_CurrentPlane(), ih.ImagePixelFromImage(1, 1)) == (1, 111.0)


def test_units_of_a_multi_extension_file_load_one_by_one_or_stacked(files):
    name = str(files / "extensions.fits")
    ih = IH()
    assert ih.LoadFile(name, 2)
    assert (ih.get_NumberExtensions(), ih.get_ImageWidth(), ih.get_ImageHeight()) == (3, 3, 4)
    assert (ih.ImagePixelFromImage(1, 1), ih.ImagePixelFromImage(3, 4)) == (100.0, 111.0)
    assert ih.get_invalid_image_hdus() == [0, 3]
    extension_headers = ih.GetExtensionsFITSHeader()
    assert len(extension_headers) == 3
    assert any(line.startswith("EXTNAME = 'HIGH'") for line in extension_headers[1])
    assert ih.LoadImageExtensionsAsOne(name)
    assert (ih.get_ImageWidth(), ih.get_ImageHeight()) == (3, 6)
    assert [ih.ImagePixelFromImage(1, y) for y in range(1, 7)] == [1.0, 4.0, 100.0, 103.0, 106.0, 109.0]


@pytest.mark.parametrize("name, position, plane", [
    ("missing.fits", 0, 0),
    ("notfits.fits", 0, 0),
    ("gradient.fits", 1, 0),
    ("gradient.fits", -1, 0),
    ("gradient.fits", 0, 1),
    ("extensions.fits", 0, 0),   # the primary unit holds no image
    ("extensions.fits", 3, 0),   # a table
])
def test_a_failed_load_gives_false_and_keeps_the_image_shown(files, name, position, plane):
    ih = loaded(files, "levels.fits")
    assert ih.LoadFilePlane(str(files / name), position, plane) is False
    assert (ih.get_ImageWidth(), ih.ImagePixelFromImage(2, 1)) == (4, 1.0)


def test_cut_levels_by_type_percentage_and_hand(files):
    ih = loaded(files)
    assert ih.get_CutLevelType() == IH.CutLevelType.AUTO and ih.get_CutLevelTypeStr() == "AUTO"
    assert 11.0 <= ih.get_CutLevelMin() < ih.get_CutLevelMax() <= 57.0
    assert ih.GetCutValuesPercentageFromImage(100.0, 0.0, 0.0) == (11.0, 57.0)
    low, high = ih.GetCutValuesPercentageFromImage(50.0, 0.0, 0.0)
    assert 20.0 < low < 34.0 < high < 50.0
    assert ih.GetCutValuesPercentageFromImage(0.0, -1.0, -2.0) == (-1.0, -2.0)  # refused: placeholders back
    ih.set_CutLevelType(IH.CutLevelType.MINMAX)
    assert (ih.get_CutLevelMin(), ih.get_CutLevelMax()) == (11.0, 57.0)
    assert ih.ApplyCutLevelsManual(20.0, 30.0)
    assert (ih.get_CutLevelType(), ih.get_CutLevelMin(), ih.get_CutLevelMax()) == (IH.CutLevelType.USERDEFINED,
                                                                                   20.0, 30.0)
    for bad in [(30.0, 20.0), (NAN, 1.0), (0.0, float("inf"))]:
        assert ih.ApplyCutLevelsManual(*bad) is False
    assert (ih.get_CutLevelMin(), ih.get_CutLevelMax()) == (20.0, 30.0)
    assert ih.ApplyCutLevelsMinMax(100.0, 100.0, 200.0, 200.0) is False  # region outside the image
    ih.set_CutLevelMax(40.0)
    assert ih.get_CutLevelMax() == 40.0 and ih.get_CutLevelTypeStr() == "USERDEFINED"


def test_world_to_image_to_world_round_trip_within_1e_9_degrees(files):
    ih = loaded(files)
    assert ih.WorldCoordinatesDegreesFromImage(4.0, 3.0, 0.0, 0.0) == pytest.approx((True, 150.0, 30.0),
                                                                                   abs=1e-12)
    for alpha, delta in [(150.0, 30.0), (150.002, 29.999), (149.9971, 30.0018)]:
        ok, x, y = ih.ImageCoordinatesFromWorldCoordinatesDegrees(alpha, delta, 0.0, 0.0)
        assert ok
        ok, back_alpha, back_delta = ih.WorldCoordinatesDegreesFromImage(x, y, 0.0, 0.0)
        assert ok and abs(back_alpha - alpha) < 1e-9 and abs(back_delta - delta) < 1e-9
    # east is left: right ascension grows towards smaller x
    ok, x, y = ih.ImageCoordinatesFromWorldCoordinatesDegrees(150.0 + 0.001 / math.cos(math.radians(30)), 30.0,
                                                              0.0, 0.0)
    assert ok and x == pytest.approx(3.0, abs=1e-4) and y == pytest.approx(3.0, abs=1e-4)
    assert ih.get_ImageRotation(0.0) == pytest.approx((True, 0.0), abs=1e-9)
    assert ih.GetPixelToDegreesScalingFactor() == pytest.approx(0.001, rel=1e-6)
    distance, dx, dy = ih.GetImagePixelDistanceDegrees(4.0, 3.0, 4.0, 5.0)
    assert (distance, dx, dy) == pytest.approx((0.002, 0.0, 0.002), abs=1e-9)


def test_world_coordinates_without_a_system_give_false_and_the_placeholders(files):
    ih = loaded(files, "levels.fits")
    assert ih.WorldCoordinatesDegreesFromImage(1.0, 1.0, -1.0, -2.0) == (False, -1.0, -2.0)
    assert ih.ImageCoordinatesFromWorldCoordinatesDegrees(1.0, 1.0, -1.0, -2.0) == (False, -1.0, -2.0)
    assert ih.get_ImageRotation(7.0) == (False, 7.0)
    assert math.isnan(ih.GetPixelToDegreesScalingFactor())
    assert math.isnan(ih.GetImagePixelDistanceDegrees(1, 1, 2, 2)[0])


@pytest.mark.parametrize("flip_x, flip_y, rotate", [(False, False, False), (True, False, False),
                                                    (False, True, False), (True, True, True),
                                                    (False, False, True)])
def test_canvas_and_image_coordinates_convert_both_ways_under_flips_and_rotation(files, flip_x, flip_y, rotate):
    ih = loaded(files)
    ih.set_FlipXFlag(flip_x)
    ih.set_FlipYFlag(flip_y)
    ih.set_RotateFlag(rotate)
    assert (ih.get_FlipXFlag(), ih.get_FlipYFlag(), ih.get_RotateFlag()) == (flip_x, flip_y, rotate)
    width, height = (5, 7) if rotate else (7, 5)
    seen = set()
    for xc in range(width):
        for yc in range(height):
            xi, yi = ih.ConvertCanvasToImage(float(xc), float(yc), 0.0, 0.0)
            assert ih.ConvertImageToCanvas(xi, yi, 0.0, 0.0) == (xc, yc)
            value, xi2, yi2 = ih.ImagePixelFromCanvas(float(xc), float(yc), 0.0, 0.0)
            assert (xi2, yi2) == (xi, yi) and value == ih.ImagePixelFromImage(xi, yi)
            seen.add(value)
    assert len(seen) == 35  # every pixel once
    # the top-left canvas pixel without flips or rotation is the first pixel of the top row
    if not (flip_x or flip_y or rotate):
        assert ih.ConvertCanvasToImage(0.0, 0.0, 0.0, 0.0) == (1.0, 5.0)


def rendered(ih):
    width, height = ih.get_ImageWidth(), ih.get_ImageHeight()
    if ih.get_RotateFlag():
        width, height = height, width
    data = ctypes.string_at(int(ih.get_ImageData()), width * height * 4)
    values = [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]
    return [values[row * width:(row + 1) * width] for row in range(height)]


def test_rendering_applies_cut_levels_scaling_colour_map_and_orientation(files):
    ih = IH()
    assert ih.get_ImageData() is None or int(ih.get_ImageData()) == 0
    assert ih.ReprocessImage() is False
    assert ih.LoadColorMaps(str(files / "colours"), "red")
    assert ih.LoadFile(str(files / "levels.fits"))  # rows 0 1 2 3
    assert ih.ApplyCutLevelsManual(0.0, 3.0) and ih.ReprocessImage()
    assert rendered(ih)[0] == [0xFF000000, 0xFF550000, 0xFFAA0000, 0xFFFF0000]
    ih.set_ColorScalingTypeSquareRoot()
    ih.set_FlipXFlag(True)
    assert ih.ReprocessImage() and ih.get_ColorScalingTypeStr() == "SQRT_SCALE"
    assert rendered(ih)[0] == [0xFFFF0000, 0xFFD00000, 0xFF930000, 0xFF000000]
    ih.set_ColorScalingType(IH.ColorScalingType.LINEAR_SCALE)
    ih.set_FlipXFlag(False)
    ih.set_RotateFlag(True)
    ih.set_InvertColourmap(True)
    assert ih.ReprocessImage()
    assert [row[0] for row in rendered(ih)] == [0xFF000000, 0xFF550000, 0xFFAA0000, 0xFFFF0000]
    assert rendered(ih)[0] == [0xFF000000] * 4


def test_histograms_of_a_known_image(files):
    ih = loaded(files, "levels.fits")  # every row 0 1 2 3
    assert ih.GetHistogramFromImage(0, 3, []) == [4, 4, 4, 4]
    assert ih.GetHistogramFromImage(1, 2, [9]) == [4, 4]
    assert ih.GetHistogramFromImage(-2, 0, []) == [0, 0, 4]
    assert ih.GetHistogramBinsFromImage(0, 4, [0, 0]) == [8, 8]
    assert len(ih.GetHistogramBinsFromImage(0, 3, [])) == 256
    in_place = vyxImageHandling.QIntList()
    assert ih.GetHistogramFromImage(0, 1, in_place) == [4, 4] and list(in_place) == [4, 4]
    for low, high in [(3, 0), (0, 2**40), (-2**63, 2**63 - 1)]:
        assert ih.GetHistogramFromImage(low, high, [1]) == []
    assert ih.GetHistogramBinsFromImage(2, 2, [0]) == []


def test_gaussian_and_object_measures_of_a_known_star(files):
    ih = loaded(files, "gauss.fits")  # background 10, peak 100, sigma 2 at (11.25, 9.75)
    ok, background, volume, correlation, cx, cy, sx, sy = ih.GetGaussianParameters(11.0, 10.0, 17, *[0.0] * 7)
    assert ok
    assert background == pytest.approx(10.0, abs=0.01)
    assert volume == pytest.approx(100 * 2 * math.pi * 4, rel=0.01)
    assert (cx, cy) == pytest.approx((11.25, 9.75), abs=0.01)
    assert (sx, sy) == pytest.approx((2.0, 2.0), rel=0.02) and abs(correlation) < 0.01
    ok, angle, background, peak, fwhm_x, fwhm_y, ox, oy = ih.GetObjectInformation(11.0, 10.0, 17, *[0.0] * 7)
    assert ok and peak == pytest.approx(100 * math.exp(-(0.25**2 * 2) / 8), rel=0.01)
    assert (fwhm_x, fwhm_y) == pytest.approx((4.71, 4.71), rel=0.02) and (ox, oy) == (cx, cy)
    # a box too small, a position outside, a flat image: nothing to measure
    for x, y, size in [(11.0, 10.0, 1), (40.0, 10.0, 9)]:
        assert ih.GetObjectInformation(x, y, size, *[-1.0] * 7) == (False,) + (-1.0,) * 7
    assert ih.LoadFile(str(files / "maps" / "flat.fits"))
    assert ih.GetGaussianParameters(4.0, 3.0, 5, *[-1.0] * 7) == (False,) + (-1.0,) * 7


def test_text_information_names_position_value_and_world_coordinates(files):
    ih = loaded(files)
    assert ih.get_TextInformation(4.0, 3.0) == ["x: 4.00 y: 3.00", "value: 34", "alpha: 150.000000 delta: 30.000000"]
    assert ih.get_TextInformation(0.0, 0.0) == []


def test_colour_maps_from_a_folder(files):
    ih = IH()
    assert ih.get_ActualColorMapName() == "grey" and ih.get_ActualColorMap()[255] == [1.0, 1.0, 1.0]
    assert ih.LoadColorMaps(str(files / "colours"))
    assert ih.get_ColorMaps() == ["red", "standard"]  # the short map is skipped
    assert ih.LoadActualColorMap("red")
    assert ih.get_ActualColorMap()[255] == [1.0, 0.0, 0.0]
    argb = ih.get_ActualColorMapARGB()
    assert len(argb) == 256 and (argb[0], argb[128], argb[255]) == (0xFF000000, 0xFF800000, 0xFFFF0000)
    ih.set_InvertColourmap(True)
    assert ih.get_ActualColorMapARGB()[0] == 0xFFFF0000
    assert ih.LoadActualColorMap("nosuch") is False
    assert (ih.get_ActualColorMapName(), ih.get_LastSelectedColourmapName()) == ("red", "nosuch")
    assert ih.LoadColorMaps(str(files / "missing")) is False
    assert ih.LoadColorMaps(str(files / "colours"), "nosuch") is False and ih.get_ActualColorMapName() == "red"


def test_configuration_maps_give_values_at_image_positions(files):
    ih = loaded(files)
    assert ih.get_ConfigurationMap_Value(1.0, 1.0, -1.0) == (False, -1.0)
    assert ih.LoadConfigurationMaps(str(files / "missing")) is False
    assert ih.LoadConfigurationMaps(str(files / "maps"))
    assert ih.LoadActualConfigurationMap("nosuch") is False
    assert ih.LoadActualConfigurationMap("flat")
    assert ih.get_ConfigurationMap_Value(7.0, 5.0, -1.0) == (True, 2.5)
    assert ih.get_ConfigurationMap_Value(8.0, 5.0, -1.0) == (False, -1.0)
    assert ih.get_TextInformation(1.0, 1.0)[-1] == "configuration map flat: 2.5"


def test_information_maps_load_and_a_malformed_document_gives_false(files):
    ih = IH()
    assert ih.LoadInformationMaps(str(files / "info"))
    assert ih.LoadInformationMaps(str(files / "info-broken")) is False
    assert ih.LoadInformationMaps(str(files / "missing")) is False


def test_bias_slots_store_apply_and_clear(files):
    ih = loaded(files)
    assert ih.StoreActualImageAsBias() == 0 and ih.GetBiasSlotName(0) == "bias 0"
    assert ih.LoadFileAsBias(str(files / "levels.fits")) == 1 and ih.GetBiasSlotName(1) == "levels.fits"
    assert ih.LoadFileAsBias(str(files / "missing.fits")) == -1
    assert ih.StoreActualImageAsBiasInSlot("mine", 7) and ih.GetBiasSlotName(7) == "mine"
    assert ih.StoreActualImageAsBiasInSlot("outside", 8) is False and ih.GetBiasSlotName(8) == ""
    ih.ApplyBias(0)
    assert (ih.GetCurrentSelectedBiasSlot(), ih.GetBiasEnabled()) == (0, True)
    assert ih.ImagePixelFromImage(7, 5) == 0.0 and ih.get_ImagePixelMax() == 0.0
    ih.EnableBias(False)
    assert ih.ImagePixelFromImage(7, 5) == 57.0
    ih.ApplyBias(1)  # another size: not subtracted
    assert ih.ImagePixelFromImage(7, 5) == 57.0
    ih.DisplaySelectedBiasImage(1)
    assert (ih.get_ImageWidth(), ih.ImagePixelFromImage(4, 1), ih.GetBiasEnabled()) == (4, 3.0, False)
    ih.ClearSelectedBiasImage(1)
    assert (ih.GetCurrentSelectedBiasSlot(), ih.GetBiasSlotName(1)) == (-1, "")
    ih.ClearAllBiasImages()
    assert [ih.GetBiasSlotName(slot) for slot in range(8)] == [""] * 8
    assert ih.StoreActualImageAsBias("x") == 0


def test_data_stream_attachment(ih):
    assert ih.get_AttachedToStream() is False
    ih.AttachDataStream("camera")
    ih.DetachDataStream("other")
    assert ih.get_AttachedToStream() is True and ih.get_LastSegment() is False
    ih.DetachDataStream("camera")
    assert ih.get_AttachedToStream() is False


def test_free_resources_drops_the_image(files):
    ih = loaded(files)
    ih.FreeResources()
    assert (ih.get_ImageWidth(), ih.GetPrimaryFITSHeader(), ih.ReprocessImage()) == (0, [], False)


def test_a_logger_set_from_python_receives_the_library_messages():
    result = run_python("""
import gc, VyxUtils, vyxImageHandling
ih = vyxImageHandling.vyx.ImageHandling()
assert ih.logger is None
log = VyxUtils.VyxLogger("imagehandling")
ih.set_logger(log)
assert ih.logger is log
del log
gc.collect()
ih.LoadActualColorMap("no-such-map")      # the object keeps the logger alive
ih.logger = None
ih.LoadActualColorMap("not-logged")
try:
    ih.logger = 42
except TypeError:
    pass
else:
    raise SystemExit("an int was accepted as logger")
second = VyxUtils.VyxLogger("second")
ih.logger = second
ih.LoadInformationMaps("/no/such/folder/at/all")
print("script done", flush=True)
""")
    assert result.returncode == 0, result.stderr
    assert "Unknown colour map: no-such-map" in result.stdout
    assert "not-logged" not in result.stdout
    assert "No information maps loaded from /no/such/folder/at/all" in result.stdout
    assert "script done" in result.stdout


def test_hostile_inputs_do_not_end_the_process(files):
    result = run_python(f"""
import vyxImageHandling
vyx = vyxImageHandling.vyx
nan, inf = float("nan"), float("inf")
ih = vyx.ImageHandling()
calls = [
    lambda: ih.LoadFile(""), lambda: ih.LoadFile("/"), lambda: ih.LoadFile("{files}", 2**31 - 1),
    lambda: ih.LoadFilePlane("{files}/cube.fits", 0, -5), lambda: ih.LoadImageExtensionsAsOne("{files}/notfits.fits"),
    lambda: ih.ConvertCanvasToImage(nan, inf, 0.0, 0.0), lambda: ih.ImagePixelFromCanvas(inf, -inf, 0.0, 0.0),
    lambda: ih.GetGaussianParameters(nan, nan, -1, *[0.0] * 7), lambda: ih.GetObjectInformation(1.0, 1.0, 2**31 - 1, *[0.0] * 7),
    lambda: ih.ApplyCutLevelsAuto(nan, nan, inf, inf), lambda: ih.ApplyCutLevelsMinMax(-inf, -inf, inf, inf),
    lambda: ih.GetHistogramBinsFromImage(-2**63, 2**63 - 1, []), lambda: ih.GetCutValuesPercentageFromImage(nan, 0.0, 0.0),
    lambda: ih.set_CutLevelType(vyx.ImageHandling.CutLevelType(2)), lambda: ih.ApplyBias(-1), lambda: ih.DisplaySelectedBiasImage(99),
    lambda: ih.LoadColorMaps("{files}/gradient.fits"), lambda: ih.LoadConfigurationMaps("{files}/info-broken"),
    lambda: ih.LoadInformationMaps("{files}/colours"), lambda: ih.set_CurrentPlane(-1),
    lambda: ih.get_TextInformation(nan, inf), lambda: ih.GetImagePixelDistance(inf, nan, 0, 0),
]
for load in [lambda: None, lambda: ih.LoadFile("{files}/gradient.fits"), lambda: ih.LoadFile("{files}/cube.fits")]:
    load()
    for call in calls:
        call()
print("survived", flush=True)
""")
    assert result.returncode == 0, result.stderr
    assert "survived" in result.stdout


def test_invalidating_an_object_that_keeps_a_logger_does_not_crash():
    # An owner deleting the object invalidates its wrapper; the kept logger must not be taken for a wrapper.
    result = run_python("""
import shiboken6, VyxUtils, vyxImageHandling
ih = vyxImageHandling.vyx.ImageHandling()
ih.set_logger(VyxUtils.VyxLogger("imagehandling"))
shiboken6.invalidate(ih)
print("invalidated", flush=True)
""")
    assert result.returncode == 0, result.stderr
    assert "invalidated" in result.stdout


def test_blank_pixels_are_not_numbers_and_leave_minimum_and_cut_levels_alone(tmp_path):
    from astropy.io import fits
    import numpy as np

    # A 16-bit image scaled by 0.5 whose value -32768 marks blank pixels, written card by card.
    cards = ["SIMPLE  =                    T", "BITPIX  =                   16", "NAXIS   =                    2",
             "NAXIS1  =                    3", "NAXIS2  =                    2", "BSCALE  =                  0.5",
             "BLANK   =               -32768", "END"]
    header = "".join(card.ljust(80) for card in cards).ljust(2880).encode("ascii")
    data = np.array([-32768, 2, 4, 100, -32768, -7], dtype=">i2").tobytes()
    path = tmp_path / "blank.fits"
    path.write_bytes(header + data.ljust(2880, b"\0"))
    expected = fits.getdata(path)

    ih = vyx.ImageHandling()
    assert ih.LoadFile(str(path))
    shown = np.array([[ih.ImagePixelFromImage(x, y) for x in (1.0, 2.0, 3.0)] for y in (1.0, 2.0)])
    np.testing.assert_array_equal(shown, expected)
    assert (ih.get_ImagePixelMin(), ih.get_ImagePixelMax()) == (np.nanmin(expected), np.nanmax(expected))
    assert ih.ApplyCutLevelsMinMax()
    assert (ih.get_CutLevelMin(), ih.get_CutLevelMax()) == (np.nanmin(expected), np.nanmax(expected))
