"""What Python sees of vyxImageHandling: names, enumerations, constants, signatures and argument rules."""
import enum
import inspect

import pytest
from PySide6 import QtCore

import vyxImageHandling
from conftest import vyx

IH = vyx.ImageHandling


@pytest.mark.parametrize("enum_type, members", [
    (vyxImageHandling.NotificationType, {"NEW_DATA": 0, "PUB_REG": 1, "PUB_UNREG": 2, "SHM_DEL": 3}),
    (vyx.TopicId, {"IMAGE_2D": 0, "IMAGE_3D": 1, "BINARY_xD": 2}),
    (vyx.DataType, {"UINT8": 0, "SINT16": 1, "SINT32": 2, "FLOAT32": 3, "FLOAT64": 4, "UINT16": 5, "UINT32": 6}),
    (IH.CutLevelType, {"AUTO": 0, "MINMAX": 1, "USERDEFINED": 2}),
    (IH.ColorScalingType, {"LINEAR_SCALE": 0, "LOG_SCALE": 1, "SQRT_SCALE": 2}),
])
def test_enumerations_are_python_enums_with_exactly_their_members(enum_type, members):
    assert issubclass(enum_type, enum.Enum)
    assert {m.name: m.value for m in enum_type} == members


CONSTANTS = [
    ("NUMERICAL_BASE", 10), ("HEARTBEAT_PAUSE_MS", 10), ("THREAD_PAUSE_MS", 100), ("THREAD_PAUSE_SEC", 1),
    ("WAIT_FOR_CONNECT", 3), ("PUBLISH_TIMEOUT", 3), ("REGISTRATION_TIMEOUT", 3), ("WAIT_FOR_CONNECTION", 10),
    ("META_DATA_LENGTH", 1024), ("REPLY_TIME_INFINITE", 86400), ("ADDITIONAL_SPACE", 1500),
    ("GUI_DISPLAY_RESULTS_HIGH_PRECISION", 5), ("GUI_DISPLAY_RESULTS_LOW_PRECISION", 3),
    ("PUBLISHER_LATENCY_MS", 10000), ("PUBLISHER_DEADLINE_SEC", 10), ("SUBSCRIBER_LATENCY_MS", 10000),
    ("SUBSCRIBER_DEADLINE_SEC", 10), ("MAX_SCALING_LUT_ENTRIES", 65536), ("MAX_SCALING_LUT_VALUE", 65535),
    ("MAX_COLOR_MAP_ENTRIES", 256), ("MAX_COLOR_MAP_VALUE", 255), ("COLOR_MAP_ENTRY_SIZE", 3),
    ("TopicId_MIN", vyx.TopicId.IMAGE_2D), ("TopicId_MAX", vyx.TopicId.BINARY_xD), ("TopicId_ARRAYSIZE", 3),
    ("DataType_MIN", vyx.DataType.UINT8), ("DataType_MAX", vyx.DataType.UINT32), ("DataType_ARRAYSIZE", 7),
]


def test_constants_have_their_values_and_types_in_their_order():
    for name, value in CONSTANTS:
        constant = getattr(vyx, name)
        assert constant == value and type(constant) is type(value), name
    names = [name for name, _ in CONSTANTS]
    assert [key for key in vars(vyx) if key in names] == names


@pytest.mark.parametrize("test, valid, invalid", [
    (vyx.TopicId_IsValid, [0, 1, 2], [3, -1, 2**31 - 1]),
    (vyx.DataType_IsValid, [0, 6], [7, -1]),
])
def test_validity_tests_accept_exactly_the_enumeration_values(test, valid, invalid):
    assert all(test(v) is True for v in valid)
    assert all(test(v) is False for v in invalid)


def test_qt_meta_types_are_registered_under_their_native_names():
    for name in [b"vyx::TopicId", b"vyx::DataType", b"vyx::ImageHandling::CutLevelType",
                 b"ImageHandling::CutLevelType", b"vyx::ImageHandling::ColorScalingType",
                 b"ImageHandling::ColorScalingType", b"NotificationType", b"vyx::ImageHandling*"]:
        assert QtCore.QMetaType.fromName(name).isValid(), name


def test_qintlist_is_an_opaque_list_of_int():
    values = vyxImageHandling.QIntList()
    values.push_back(2)
    values.push_front(1)
    assert (len(values), values[0], values[1]) == (2, 1, 2)
    values[1] = 5
    values.pop_front()
    assert list(values) == [5]


def parameters(method):
    # The binding runtime's own introspection: its signature texts, as parsed by shiboken's loader.
    # (inspect.signature does not reach them with this PySide6 on this Python: PySide6's own classes
    # show only the generic builtin signature too.)
    from shibokensupport.signature import get_signature
    signature = get_signature(method)
    return [(p.name, p.kind, p.default) for p in signature.parameters.values() if p.name != "self"]


P, K, E, ANY = (inspect.Parameter.POSITIONAL_ONLY, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                inspect.Parameter.empty, object())


@pytest.mark.parametrize("method, expected", [
    (IH.LoadColorMaps, [("color_map_folder", P, E), ("color_map_name", K, "standard")]),
    (IH.LoadFile, [("file_name", P, E), ("position", K, ANY)]),
    (IH.LoadFilePlane, [("file_name", P, E), ("position", K, ANY), ("plane", K, ANY)]),
    (IH.StoreActualImageAsBias, [("slot_name", K, "")]),
    (IH.GetImagePixelDistance, [("startx", P, E), ("starty", P, E), ("endx", P, E), ("endy", P, E),
                                ("xoffset", K, None), ("yoffset", K, None)]),
    (IH.WorldCoordinatesDegreesFromImage, [("x_image", P, E), ("y_image", P, E), ("alpha", P, E),
                                           ("delta", P, E)]),
    (IH.GetHistogramFromImage, [("min_value", P, E), ("max_value", P, E), ("distribution", P, E)]),
    (IH.set_CutLevelType, [("in_cut_level_type", P, E)]),
    (IH.set_logger, [("in_logger", P, E)]),
    (vyx.TopicId_IsValid, [("value", P, E)]),
    (IH.get_ImageWidth, []),
])
def test_signatures_name_the_arguments_and_their_defaults(method, expected):
    # Integer defaults are shown by the loader in its own way; only their presence is checked.
    got = parameters(method)
    assert [(name, kind) for name, kind, _ in got] == [(name, kind) for name, kind, _ in expected]
    for (name, _, default), (_, _, wanted) in zip(got, expected):
        if wanted is ANY:
            assert default is not E, name
        else:
            assert default == wanted, name


def test_overloads_show_one_signature_each():
    from shibokensupport.signature import get_signature
    signatures = get_signature(IH.ApplyCutLevelsAuto)
    assert [list(s.parameters)[1:] for s in signatures] == [
        [], ["lowerleftx", "lowerlefty", "upperrightx", "upperrighty"]]


def test_colour_maps_load_under_the_name_standard_by_default(ih, files):
    assert ih.LoadColorMaps(str(files / "colours"))
    assert ih.get_ActualColorMapName() == "standard"


def test_keywords_are_accepted_only_for_arguments_with_defaults(ih, files):
    gradient = str(files / "gradient.fits")
    assert ih.LoadFilePlane(gradient, plane=0, position=0)
    assert ih.StoreActualImageAsBias(slot_name="kw") == 0
    assert ih.GetImagePixelDistance(0.0, 0.0, 3.0, 4.0, yoffset=None)[0] == 5.0
    for call in [lambda: ih.LoadFile(file_name=gradient),
                 lambda: ih.ApplyCutLevelsManual(min_value=1.0, max_value=2.0),
                 lambda: ih.set_CurrentPlane(plane=0)]:
        with pytest.raises(TypeError):
            call()


def test_cut_level_overloads_are_chosen_by_argument_count(ih, files):
    assert ih.ApplyCutLevelsAuto() is False  # no image yet
    assert ih.LoadFile(str(files / "gradient.fits"))
    assert ih.ApplyCutLevelsMinMax(0.0, 0.0, 1.0, 1.0) is True
    assert (ih.get_CutLevelMin(), ih.get_CutLevelMax()) == (11.0, 11.0)
    assert ih.ApplyCutLevelsMinMax() is True
    assert (ih.get_CutLevelMin(), ih.get_CutLevelMax()) == (11.0, 57.0)
    assert ih.ApplyCutLevelsAuto(1.0, 1.0, 2.0, 1.0) is True
    assert (ih.get_CutLevelMin(), ih.get_CutLevelMax()) == (11.0, 12.0)
    for args in [(0.0, 0.0, 10.0), (0.0,), (0.0, 0.0, 1.0, 1.0, 1.0)]:
        with pytest.raises(TypeError, match="ApplyCutLevelsAuto"):
            ih.ApplyCutLevelsAuto(*args)


@pytest.mark.parametrize("call", [
    lambda ih: ih.LoadFile(1),
    lambda ih: ih.LoadFile("f", "0"),
    lambda ih: ih.set_CurrentPlane("a"),
    lambda ih: ih.set_CutLevelType(1),
    lambda ih: ih.set_ColorScalingType(vyx.TopicId.IMAGE_2D),
    lambda ih: ih.WorldCoordinatesDegreesFromImage(1.0, 1.0, "a", 0.0),
    lambda ih: ih.GetImagePixelDistance(0, 0, 3, 4, xoffset=1),
    lambda ih: ih.GetHistogramFromImage(0, 3, ["a"]),
    lambda ih: ih.set_logger(42),
    lambda ih: ih.set_logger(),
])
def test_wrong_arguments_raise_type_error_and_leave_the_object_usable(ih, call):
    with pytest.raises(TypeError):
        call(ih)
    assert ih.get_ImageWidth() == 0 and ih.GetImagePixelDistance(0, 0, 3, 4) == (5.0, 3.0, 4.0)


@pytest.mark.parametrize("call, error", [
    # an output placeholder takes only a float: the runtime reports an int as a wrong value
    (lambda ih: ih.ConvertCanvasToImage(1.0, 2.0, 0, 0.0), ValueError),
    (lambda ih: ih.set_CurrentPlane(2**40), OverflowError),
    (lambda ih: ih.GetHistogramFromImage(0, 2**64, []), OverflowError),
])
def test_runtime_refuses_int_placeholders_and_out_of_range_ints_with_its_own_errors(ih, call, error):
    with pytest.raises(error):
        call(ih)
    assert ih.ConvertCanvasToImage(1.0, 2.0, 0.0, 0.0) == (0.0, 0.0)  # no image: the placeholders back


def test_class_can_be_subclassed_in_python(files):
    class Viewer(IH):
        def __init__(self):
            super().__init__()
            self.loaded = []

        def load(self, name):
            self.loaded.append(name)
            return self.LoadFile(name)

    viewer = Viewer()
    assert viewer.load(str(files / "gradient.fits"))
    assert (viewer.get_ImageWidth(), viewer.loaded) == (7, [str(files / "gradient.fits")])
