"""Where the module departs from a mechanical binding so that Python callers get sound results: pixel
buffers, output coordinates, overlay-file errors and wrappers of elements the library deletes."""
import array
import gc

import numpy as np
import pytest
import shiboken6

import vyxImageHandling
import vyxWidgets


def shown_sizes(widget):
    sizes = []
    widget.ImageChanged.connect(lambda width, height: sizes.append((width, height)))
    return sizes


@pytest.mark.parametrize("pixels", [
    np.arange(6, dtype=np.float64), np.arange(6, dtype=np.float32), np.arange(6, dtype=np.int16),
    np.arange(6, dtype=np.int32), np.arange(6, dtype=np.uint16), np.arange(6, dtype=np.uint32),
    np.arange(6, dtype=np.uint8), array.array("d", range(6)), bytes(range(6)), bytearray(8),
    np.arange(12, dtype=np.float32).reshape(3, 4),
])
def test_attach_image_takes_a_buffer_of_each_pixel_type_holding_enough_pixels(image_widget, pixels):
    sizes = shown_sizes(image_widget)
    image_widget.AttachImageFromPointer(pixels, 3, 2)
    assert sizes == [(3, 2)]


@pytest.mark.parametrize("data, nx, ny, error", [
    (np.arange(5, dtype=np.float64), 3, 2, ValueError),      # one pixel short
    (np.arange(6, dtype=np.float64), 0, 6, ValueError),
    (np.arange(6, dtype=np.float64), 6, -1, ValueError),
    (np.arange(4, dtype=np.float64), 2**16, 2**16, ValueError),  # product beyond 32 bits, buffer small
    (np.zeros(2**27 + 1, dtype=np.uint8), 2**27 + 1, 1, ValueError),  # more pixels than an image may have
    (np.arange(6, dtype=np.int64), 3, 2, TypeError),         # no overload for the element type
    (np.arange(6, dtype=np.int8), 3, 2, TypeError),
    (np.arange(6, dtype=np.complex64), 3, 2, TypeError),
    (np.arange(12, dtype=np.float64)[::2], 3, 2, TypeError),  # not contiguous
    (np.arange(6, dtype=">f8"), 3, 2, TypeError),            # not in native byte order
    (1.5, 1, 1, TypeError),                                  # one number is no image
    ([1.0] * 6, 3, 2, TypeError),
    (None, 1, 1, TypeError),
])
def test_attach_image_refuses_what_does_not_fit_and_shows_nothing(image_widget, data, nx, ny, error):
    sizes = shown_sizes(image_widget)
    with pytest.raises(error):
        image_widget.AttachImageFromPointer(data, nx, ny)
    assert sizes == []


def test_attach_image_copies_the_pixels(image_widget):
    sizes = shown_sizes(image_widget)
    pixels = np.ones(4, dtype=np.float64)
    image_widget.AttachImageFromPointer(pixels, 2, 2)
    del pixels
    gc.collect()
    image_widget.AttachImageFromPointer(bytes(4), 2, 2)
    assert sizes == [(2, 2), (2, 2)]


@pytest.fixture
def fits_image(tmp_path):
    from astropy.io import fits
    path = tmp_path / "image.fits"
    fits.PrimaryHDU(np.arange(40 * 30, dtype=np.float32).reshape(30, 40)).writeto(path)
    return str(path)


@pytest.mark.parametrize("method, back", [("ConvertCanvasToImage", "ConvertImageToCanvas"),
                                          ("ConvertImageToCanvas", "ConvertCanvasToImage")])
def test_coordinate_conversions_return_what_the_library_computed(image_widget, fits_image, method, back):
    assert image_widget.AttachDataFile(fits_image)
    # The widget converts through the image-handling library, whose own binding returns the same pair.
    reference = vyxImageHandling.vyx.ImageHandling()
    assert reference.LoadFile(fits_image)
    result = getattr(image_widget, method)(12.0, 7.0, -1.0, -1.0)
    assert result == getattr(reference, method)(12.0, 7.0, -1.0, -1.0)
    assert result != (-1.0, -1.0) and all(isinstance(v, float) for v in result)
    assert getattr(image_widget, back)(*result, -1.0, -1.0) == pytest.approx((12.0, 7.0))


@pytest.fixture
def overlay_file(tmp_path):
    path = tmp_path / "marks.ovl"
    path.write_text("# two marks\ncross star a 10 10 4\ntext star b 20 20 hello there\n")
    return path


@pytest.mark.parametrize("overlay_class", [vyxWidgets.VyxFileBasedOverlay, vyxWidgets.VyxOverlayRendering])
def test_load_overlay_file_returns_its_error_text_with_the_result(overlay_class, overlay_file, tmp_path):
    overlay = overlay_class()
    assert overlay.LoadOverlayFile(str(overlay_file), "image", "") == (True, "")
    broken = tmp_path / "broken.ovl"
    broken.write_text("nonsense 1 2 3\n")
    ok, message = overlay.LoadOverlayFile(str(broken), "image", "")
    assert ok is False and "broken.ovl" in message
    ok, message = overlay.LoadOverlayFile(str(tmp_path / "missing.ovl"), "image", "")
    assert ok is False and "missing.ovl" in message


def test_image_widget_load_overlay_file_returns_the_error_text(image_widget, overlay_file, tmp_path):
    assert image_widget.LoadOverlayFile(str(overlay_file)) == ""
    assert "missing.ovl" in image_widget.LoadOverlayFile(str(tmp_path / "missing.ovl"))


def cross():
    return vyxWidgets.VyxGraphicalElementCross(vyxWidgets.VyxGraphicalElementProperties(), 1.0, 2.0, 3.0)


def test_wrappers_of_library_elements_become_invalid_when_the_library_deletes_them(overlay_file):
    overlay = vyxWidgets.VyxFileBasedOverlay()
    overlay.LoadOverlayFile(str(overlay_file), "image", "")
    elements = overlay.GetListOfGraphicalElements()
    assert [e.GetElementName() for e in elements] == ["a", "b"]
    overlay.RemoveGraphicalElements()
    for element in elements:
        with pytest.raises(RuntimeError, match="already deleted"):
            element.GetElementName()


def test_loading_an_overlay_file_again_invalidates_the_elements_it_replaced(overlay_file):
    rendering = vyxWidgets.VyxOverlayRendering()
    rendering.LoadOverlayFile(str(overlay_file), "image", "")
    old = rendering.file_based_overlay.GetListOfGraphicalElements()
    rendering.LoadOverlayFile(str(overlay_file), "image", "")
    new = rendering.file_based_overlay.GetListOfGraphicalElements()
    assert [e.GetElementName() for e in new] == ["a", "b"]
    assert not any(shiboken6.isValid(e) for e in old)


@pytest.mark.parametrize("remove", [
    lambda overlay, element: overlay.RemoveGraphicalElement(element),
    lambda overlay, element: overlay.RemoveElementsOfType(vyxWidgets.VyxOverlayType.VYX_OVERLAY_ELLIPSE),
    lambda overlay, element: overlay.RemoveElementsOfType(vyxWidgets.VyxOverlayType.VYX_OVERLAY_ALL),
])
def test_interactive_overlay_removal_invalidates_only_what_it_deleted(remove):
    rendering = vyxWidgets.VyxOverlayRendering()
    properties = vyxWidgets.VyxGraphicalElementProperties()
    rendering.AddGraphicalElement(properties, 0, 0, 10, 10, "ellipse")
    rendering.AddGraphicalElement(properties, 0, 0, 10, 10, "line")
    overlay = rendering.GetGraphicalOverlay()
    ellipse, line = overlay.GetListOfGraphicalElements()
    kept = cross()
    overlay.AddGraphicalElement(kept)
    remove(overlay, ellipse)
    assert not shiboken6.isValid(ellipse)
    remaining = overlay.GetListOfGraphicalElements()
    assert shiboken6.isValid(line) == (line in remaining)
    assert shiboken6.isValid(kept) == (kept in remaining)


def test_wrappers_of_an_overlay_s_elements_become_invalid_with_the_overlay(overlay_file):
    overlay = vyxWidgets.VyxFileBasedOverlay()
    overlay.LoadOverlayFile(str(overlay_file), "image", "")
    elements = overlay.GetListOfGraphicalElements()
    del overlay
    gc.collect()
    assert not any(shiboken6.isValid(e) for e in elements)


@pytest.mark.parametrize("overlay_of", [
    lambda widget: widget.overlay_rendering.graphics_overlay,
    lambda widget: widget.GetOverlayRendering().GetGraphicalOverlay(),
    lambda widget: widget.get_graphical_overlay(),
])
def test_wrappers_of_a_widget_s_elements_become_invalid_with_the_widget(app, overlay_of):
    widget = vyxWidgets.VyxImageWidget()
    widget.GraphicalElement(0.0, 0.0, 10.0, 10.0, "ellipse")
    elements = overlay_of(widget).GetListOfGraphicalElements()
    gc.collect()
    assert [shiboken6.isValid(e) for e in elements] == [True]
    assert type(elements[0]) is vyxWidgets.VyxGraphicalElementEllipse
    shiboken6.delete(widget)
    assert not any(shiboken6.isValid(e) for e in elements)


def test_handles_of_a_reference_line_become_invalid_with_the_line():
    line = vyxWidgets.VyxGraphicalElementRefLine(vyxWidgets.VyxGraphicalElementProperties(), 0.0, 0.0, 10.0, 10.0)
    handles = [line.first_corner, line.second_corner, line.middle_point]
    assert [h.GetPointNumber() for h in handles[:2]] == [1, 2]
    shiboken6.delete(line)
    assert not any(shiboken6.isValid(h) for h in handles)
