"""The module as a whole: imports, enumerations, containers, meta types and lazy class creation."""
import enum
import glob
import importlib
import os
import shutil

import pytest
from PySide6 import QtCore

import vyxWidgets
from conftest import run_python


def test_importing_twice_gives_the_one_module():
    assert importlib.import_module("vyxWidgets") is vyxWidgets
    out = run_python("""
        import sys, vyxWidgets
        first = sys.modules["vyxWidgets"]
        import vyxWidgets as again
        print(first is again, all(m in sys.modules for m in
              ("vyxImageHandling", "PySide6.QtWidgets", "PySide6.QtGui", "PySide6.QtCore")))
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "True"]


def test_missing_image_handling_module_fails_the_import_with_its_error(tmp_path):
    # vyxWidgets alone in a folder of its own: vyxImageHandling is nowhere on the path.
    built = glob.glob(os.path.join(os.path.dirname(vyxWidgets.__file__), "vyxWidgets*.so"))
    assert len(built) == 1
    shutil.copy(built[0], tmp_path)
    out = run_python("""
        import sys
        try:
            import vyxWidgets
        except ModuleNotFoundError as error:
            print(error.name, "vyxWidgets" in sys.modules)
    """, env={"PYTHONPATH": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["vyxImageHandling", "False"]


@pytest.mark.parametrize("enum_type, members", [
    (vyxWidgets.ConnectionStatus, {"CONNECTION_DETACHED": 0, "CONNECTION_ATTACHED": 1, "CONNECTION_RECEIVING": 2}),
    (vyxWidgets.VyxOverlayType, {
        "VYX_OVERLAY_ALL": 0, "VYX_OVERLAY_ELLIPSE": 1, "VYX_OVERLAY_RECTANGLE": 2, "VYX_OVERLAY_CROSS": 3,
        "VYX_OVERLAY_TEXT": 4, "VYX_OVERLAY_LINE": 5, "VYX_OVERLAY_SLIT": 6, "VYX_OVERLAY_REF_LINE": 7,
        "VYX_OVERLAY_STAT_RECTANGLE": 8, "VYX_OVERLAY_COMPASS": 9, "VYX_OVERLAY_IMAGE": 10,
        "VYX_OVERLAY_PICK_MARKER": 11}),
    (vyxWidgets.PickMode, {"OBJECT_PICK": 1, "CURSOR_PICK": 2, "INACTIVE_PICK": 3, "OBJECT_INACTIVE_PICK": 4,
                           "CURSOR_INACTIVE_PICK": 5}),
    (vyxWidgets.PvcmParameters, {"MIN_MAX": 0, "AUTO_CUTS": 1, "CUT_VALUES": 2, "AUTO_0": 3, "AUTO_1": 4,
                                 "AUTO_2": 5, "AUTO_3": 6, "AUTO_4": 7, "AUTO_5": 8}),
])
def test_enumerations_have_exactly_their_members_in_the_module(enum_type, members):
    assert issubclass(enum_type, enum.Enum)
    assert enum_type.__module__ == "vyxWidgets"
    assert {m.name: m.value for m in enum_type} == members


CLASSES = """VyxGraphicsViewDraw VyxGraphicalOverlay VyxFileBasedOverlay VyxOverlayRendering
    VyxGraphicalElementProperties PointGrabber VyxGraphicalElement VyxGraphicalElementText
    VyxGraphicalElementStatRectangle VyxGraphicalElementSlit VyxGraphicalElementRefLine VyxGraphicalElementRectangle
    VyxGraphicalElementPickMarker VyxGraphicalElementLine VyxGraphicalElementEllipse VyxGraphicalElementCross
    VyxGraphicalElementCompass VyxDialogFactory VyxGraphicsView VyxWidget VyxScaleButtonsWidget VyxPanningWidget
    VyxMagnificationWidget VyxImageWidget VyxImageScaleWidget VyxFlipRotateWidget VyxDataStreamWidget
    VyxCutValuesWidget VyxCursorInfoWidget VyxCubeNavigationWidget VyxColourmapWidget VyxDialog
    VyxTabularRegionDialog VyxStatisticDialog VyxSlitDialog VyxScaleRotateCutDialog VyxReferenceLineDialog
    VyxPickObjectDialog VyxPVCMDialog VyxMetadataSampleDialog VyxMagnificationDialog VyxHDUDialog
    VyxGraphicsControlDialog VyxGraphicalElementsDialog VyxFITSHeaderDialog VyxDistanceDialog VyxDataStreamDialog
    VyxCutValuesDialog VyxColourmapDialog VyxBinaryTableDialog VyxBiasDialog VyxAboutViewerDialog""".split()


def test_module_attributes_are_the_classes_enumerations_and_qintlist():
    names = {name for name in dir(vyxWidgets) if not name.startswith("_")}
    assert len(CLASSES) == 52
    assert names == set(CLASSES) | {"QIntList", "ConnectionStatus", "VyxOverlayType", "PickMode", "PvcmParameters"}
    assert all(isinstance(getattr(vyxWidgets, n), type) and getattr(vyxWidgets, n).__module__ == "vyxWidgets"
               for n in names)


def test_qintlist_is_the_module_s_opaque_list_of_int():
    values = vyxWidgets.QIntList()
    assert type(values).__module__ == "vyxWidgets"
    values.push_back(2)
    values.append(3)
    values.push_front(1)
    assert (len(values), list(values)) == (3, [1, 2, 3])
    values[1] = 5
    values.pop_front()
    values.removeLast()
    assert list(values) == [5]


def test_enumerations_are_qt_meta_types():
    for name in [b"ConnectionStatus", b"VyxOverlayType", b"PickMode", b"PvcmParameters"]:
        assert QtCore.QMetaType.fromName(name).isValid(), name


def test_a_derived_class_used_first_creates_its_base():
    out = run_python("""
        import vyxWidgets
        about = vyxWidgets.VyxAboutViewerDialog
        base = about.__mro__[1]
        print(base is vyxWidgets.VyxDialog, about.__module__, base.__module__, base.__mro__[1].__name__)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["True", "vyxWidgets", "vyxWidgets", "QDialog"]
