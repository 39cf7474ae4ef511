"""The classes as Python sees them: abstract classes, keyword rules, overrides reached from the library,
ownership, attributes and container conversions."""
import copy
import gc

import pytest
import shiboken6
from PySide6 import QtCore, QtGui, QtWidgets

import vyxWidgets as W


@pytest.fixture
def properties():
    return W.VyxGraphicalElementProperties()


class Dialog(W.VyxDialog):
    """The smallest dialog: the three pure methods."""

    def CreateDialog(self):
        self.created = True

    def GetDialogName(self):
        return "python dialog"

    def SetInitialParameter(self, parameter_id, parameter):
        pass


def test_abstract_classes_cannot_be_instantiated(properties):
    with pytest.raises(NotImplementedError, match="VyxDialog"):
        W.VyxDialog()
    with pytest.raises(NotImplementedError, match="VyxGraphicalElement"):
        W.VyxGraphicalElement(properties)


def test_a_subclass_implementing_the_pure_methods_works_with_and_without_parent(app):
    parent = QtWidgets.QWidget()
    for dialog in (Dialog(), Dialog(parent=parent), Dialog(parent)):
        assert dialog.GetDialogName() == "python dialog"
        assert isinstance(dialog, QtWidgets.QDialog)
    assert Dialog(parent=parent).parent() is parent


def test_a_parent_keeps_its_child_alive(app):
    parent = QtWidgets.QWidget()
    W.VyxBiasDialog(parent=parent)
    W.VyxCursorInfoWidget(parent)
    gc.collect()
    dialogs = parent.findChildren(W.VyxBiasDialog)
    assert len(dialogs) == 1 and shiboken6.isValid(dialogs[0])
    assert type(dialogs[0]) is W.VyxBiasDialog
    assert len(parent.findChildren(W.VyxCursorInfoWidget)) == 1


@pytest.mark.parametrize("call, accepted", [
    (lambda w, path: w.AttachDataFile(path), True),
    (lambda w, path: w.AttachDataFile(path, True), True),
    (lambda w, path: w.AttachDataFile(path, open_single=True), True),
    (lambda w, path: w.AttachDataFile(filename=path), False),
    (lambda w, path: w.AttachDataFile(path, True, open_single=True), False),
    (lambda w, path: w.MagnifyImage(10, 20), True),
    (lambda w, path: w.MagnifyImage(10, 20, pick_mode=True), True),
    (lambda w, path: w.MagnifyImage(x=10, y=20), False),
    (lambda w, path: w.MagnifyImage(10), False),
])
def test_only_defaulted_arguments_are_taken_by_keyword_and_none_twice(image_widget, tmp_path, call, accepted):
    path = str(tmp_path / "none.fits")
    if accepted:
        call(image_widget, path)
    else:
        # The runtime reports a keyword given twice as an AttributeError when its name has an underscore.
        with pytest.raises((TypeError, AttributeError)):
            call(image_widget, path)


def test_widget_constructors_take_qt_property_names_as_keywords(app):
    info = W.VyxCursorInfoWidget(show_radec=False, show_xy=True, windowTitle="cursor")
    assert (info.get_show_radec(), info.get_show_xy(), info.windowTitle()) == (False, True, "cursor")
    image = W.VyxImageWidget(UseAntialiasing=True, DefaultColourmap="heat")
    assert image.get_use_antialiasing() is True and image.get_default_colourmap() == "heat"
    with pytest.raises(TypeError):
        W.VyxBiasDialog(None, None)


def test_element_constructor_defaults_and_keywords(properties):
    cross = W.VyxGraphicalElementCross(properties, 1.0, 2.0, 3.0)
    assert (cross.GetObjectName(), cross.GetElementName()) == ("", "")
    named = W.VyxGraphicalElementCross(properties, 1.0, 2.0, 3.0, elem_name="mark")
    assert (named.GetObjectName(), named.GetElementName()) == ("", "mark")


def test_overlay_defaults_pass_empty_tag_and_no_id_filter(properties):
    overlay = W.VyxGraphicalOverlay()
    overlay.AddGraphicalElement(W.VyxGraphicalElementCross(properties, 1.0, 2.0, 3.0, "o", "a"))
    overlay.AddGraphicalElement(W.VyxGraphicalElementCross(properties, 1.0, 2.0, 3.0, "o", "b"))
    overlay.SetShowHideFlags(W.VyxOverlayType.VYX_OVERLAY_CROSS, False)
    assert all(e.IsHidden() for e in overlay.GetListOfGraphicalElements())
    overlay.ShowElementsOfType(W.VyxOverlayType.VYX_OVERLAY_CROSS, id_list="a")
    assert not any(e.IsHidden() for e in overlay.GetListOfGraphicalElements())


class QuitDialog(W.VyxBiasDialog):
    def __init__(self):
        super().__init__()
        self.calls = []

    def QuitPressed(self):
        self.calls.append("QuitPressed")


def test_the_library_reaches_a_python_override_of_a_virtual_method(app):
    dialog = QuitDialog()
    dialog.CreateDialog()
    dialog.findChild(QtWidgets.QPushButton, "quit_button").click()
    dialog.findChild(QtWidgets.QPushButton, "cancel_button").click()
    assert dialog.calls == ["QuitPressed"]


class Recording:
    drawn = 0

    def DrawElement(self, painter):
        type(self).drawn += 1


class PickMarker(Recording, W.VyxGraphicalElementPickMarker):
    pass


class Slit(Recording, W.VyxGraphicalElementSlit):
    pass


@pytest.mark.parametrize("element_class, reached", [(PickMarker, False), (Slit, True)])
def test_draw_element_overrides_are_reached_only_where_the_library_allows(app, properties, element_class, reached):
    element_class.drawn = 0
    scene = QtWidgets.QGraphicsScene()
    scene.addItem(element_class(properties, 5.0, 5.0, 4.0, 4.0))
    image = QtGui.QImage(32, 32, QtGui.QImage.Format_ARGB32)
    painter = QtGui.QPainter(image)
    scene.render(painter, QtCore.QRectF(0, 0, 32, 32), QtCore.QRectF(0, 0, 32, 32))
    painter.end()
    assert (element_class.drawn > 0) == reached


def test_event_handler_overrides_are_reached_only_where_the_library_allows(app):
    calls = []

    class Colourmap(W.VyxColourmapWidget):
        def mousePressEvent(self, event):
            calls.append("mousePressEvent")

    class Panning(W.VyxPanningWidget):
        def eventFilter(self, obj, event):
            calls.append("eventFilter")
            return False

    colourmap = Colourmap()
    press = QtGui.QMouseEvent(QtCore.QEvent.MouseButtonPress, QtCore.QPointF(1, 1), QtCore.QPointF(1, 1),
                              QtCore.Qt.LeftButton, QtCore.Qt.LeftButton, QtCore.Qt.NoModifier)
    QtWidgets.QApplication.sendEvent(colourmap, press)
    panning = Panning()
    watched = QtCore.QObject()
    watched.installEventFilter(panning)
    QtWidgets.QApplication.sendEvent(watched, QtCore.QEvent(QtCore.QEvent.User))
    assert calls == ["eventFilter"]


def test_added_element_belongs_to_the_overlay(properties):
    overlay = W.VyxGraphicalOverlay()
    overlay.AddGraphicalElement(W.VyxGraphicalElementCross(properties, 1.0, 2.0, 3.0, "o", "kept"))
    gc.collect()
    (element,) = overlay.GetListOfGraphicalElements()
    assert element.GetElementName() == "kept"
    assert type(element) is W.VyxGraphicalElementCross


def test_value_members_are_read_in_place_and_assigned_by_copy(image_widget, properties):
    transform = image_widget.rotation_transform
    assert transform is image_widget.rotation_transform
    transform.rotate(90)
    assert image_widget.rotation_transform.m12() == pytest.approx(1.0)
    new = QtGui.QTransform().scale(2, 3)
    image_widget.rotation_transform = new
    new.scale(5, 5)
    assert (image_widget.rotation_transform.m11(), image_widget.rotation_transform.m22()) == (2.0, 3.0)
    with pytest.raises(TypeError, match="rotation_transform"):
        image_widget.rotation_transform = 1

    colour = properties.line_colour
    assert colour is properties.line_colour
    colour.setRed(17)
    assert properties.line_colour.red() == 17
    red = QtGui.QColor(255, 0, 0)
    properties.line_colour = red
    red.setGreen(255)
    assert properties.line_colour.getRgb() == (255, 0, 0, 255)


def test_style_records_copy_independently(properties):
    properties.tag = "first"
    for other in (W.VyxGraphicalElementProperties(properties), copy.copy(properties), properties.__copy__()):
        other.tag = "second"
        other.line_width_px = properties.line_width_px + 4
        assert properties.tag == "first"
        assert other.line_width_px != properties.line_width_px


def test_constant_members_are_read_only(properties):
    cross = W.VyxGraphicalElementCross(properties, 1.0, 2.0, 3.0)
    assert isinstance(cross.LIGHTER_FACTOR, int) and isinstance(cross.SCALE_DIFFERENCE_FACTOR, int)
    with pytest.raises(AttributeError):
        cross.LIGHTER_FACTOR = 1


def test_colour_map_containers_take_exactly_256_entries(image_widget):
    rgb = [[i / 255.0] * 3 for i in range(256)]
    argb = [0xFF000000 | i for i in range(256)]
    image_widget.ChangeContrast(rgb, rgb[::-1], argb, argb[::-1])
    image_widget.ChangeContrast(tuple(rgb), rgb, tuple(argb), argb)
    for bad in [(rgb[:255], rgb, argb, argb), (rgb + rgb[:1], rgb, argb, argb), (rgb, [[0.0] * 4] * 256, argb, argb),
                (rgb, rgb, argb, [0.5] * 256), (rgb, rgb, argb[:255], argb), (rgb, rgb, argb, [2**32] * 256),
                (rgb, rgb, argb, [-1] * 256), ("x" * 256, rgb, argb, argb)]:
        with pytest.raises(TypeError):
            image_widget.ChangeContrast(*bad)


def test_dialog_factory_makes_dialogs_of_their_most_derived_type(app):
    dialog = W.VyxDialogFactory.CreateDialog("Bias")
    assert type(dialog) is W.VyxBiasDialog


def test_connect_string_overloads_connect_on_the_dialog_s_behalf(app):
    # (The QMetaMethod overload ends in PySide6's own error "Use the function PySide6.QtCore.SIGNAL on
    # signals", as PySide6's QObject.connect with QMetaMethods does.)
    sender = QtCore.QObject()
    dialog = W.VyxAboutViewerDialog()
    receiver = QtWidgets.QWidget()
    signal = QtCore.SIGNAL("objectNameChanged(QString)")
    dialog.connect(sender, signal, QtCore.SLOT("setWindowTitle(QString)"))
    dialog.connect(sender, signal, receiver, QtCore.SLOT("setWindowTitle(QString)"))
    sender.setObjectName("renamed")
    assert (dialog.windowTitle(), receiver.windowTitle()) == ("renamed", "renamed")


def test_layouts_and_widgets_handed_out_belong_to_their_owner(app):
    dialog = Dialog()
    layout = dialog.GetMainLayout()
    assert layout is dialog.main_layout and not shiboken6.ownedByPython(layout)
    dock = W.VyxWidget()
    inner = dock.AddParentWidget(QtWidgets.QVBoxLayout())
    assert not shiboken6.ownedByPython(inner)
    name = inner.objectName() or "inner"
    inner.setObjectName(name)
    del layout, inner
    gc.collect()
    assert dialog.layout() is not None and dock.findChild(QtWidgets.QWidget, name) is not None


def test_cursor_info_has_both_the_attribute_and_the_qt_property_show_radec(app):
    info = W.VyxCursorInfoWidget()
    info.show_radec = False
    assert info.property("show_radec") is False
    assert info.setProperty("show_radec", True) and info.show_radec is True and info.get_show_radec() is True
