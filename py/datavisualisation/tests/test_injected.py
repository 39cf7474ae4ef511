"""The hand-written methods: set_logger through VyxUtils' logger, and the remote-response callables."""
import gc
import threading
import weakref

import pytest
import shiboken6
from PySide6 import QtCore

import VyxUtils
import vyxWidgets
from conftest import run_python, unraisable_reports

LOGGER_WIDGETS = [vyxWidgets.VyxImageWidget, vyxWidgets.VyxDataStreamWidget]


@pytest.mark.parametrize("widget_class", LOGGER_WIDGETS)
def test_set_logger_takes_a_logger_or_none_and_refuses_anything_else_keeping_the_old_one(app, widget_class):
    widget = widget_class()
    logger = VyxUtils.VyxLogger("widget-test")
    alive = weakref.ref(logger)
    assert widget.set_logger(logger) is None
    with pytest.raises(RuntimeError) as error:
        widget.set_logger(42)
    assert str(error.value) == "Unable to cast Python instance of type <class 'int'> to C++ type 'vyx::VyxLogger'"
    # The refused call left the logger in place: the widget still holds it after Python drops it.
    del logger
    gc.collect()
    assert alive() is not None
    assert widget.set_logger(None) is None
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("widget_class", LOGGER_WIDGETS)
def test_set_logger_takes_exactly_one_positional_argument(app, widget_class):
    widget = widget_class()
    for call in [lambda: widget.set_logger(), lambda: widget.set_logger(None, None),
                 lambda: widget.set_logger(in_logger=None)]:
        with pytest.raises(TypeError):
            call()


def test_a_logger_subclass_is_accepted_and_lives_as_long_as_the_widget_uses_it(app):
    class Logger(VyxUtils.VyxLogger):
        pass

    widget = vyxWidgets.VyxImageWidget()
    logger = Logger("widget-subclass")
    alive = weakref.ref(logger)
    widget.set_logger(logger)
    del logger
    gc.collect()
    assert alive() is not None
    shiboken6.delete(widget)
    del widget
    gc.collect()
    assert alive() is None


def test_set_logger_fails_with_the_import_error_when_vyxutils_cannot_be_imported():
    out = run_python("""
        import sys, gc, weakref
        from PySide6 import QtWidgets
        app = QtWidgets.QApplication([])
        import VyxUtils, vyxWidgets
        widget = vyxWidgets.VyxImageWidget()
        logger = VyxUtils.VyxLogger("kept")
        alive = weakref.ref(logger)
        widget.set_logger(logger)
        del logger
        sys.modules["VyxUtils"] = None
        try:
            widget.set_logger(None)
        except ModuleNotFoundError as error:
            print(error.name)
        gc.collect()
        print(alive() is not None)
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split() == ["VyxUtils", "True"]


# A logger widget as the viewer places it (image widget at the centre, the others as docks), in an
# interpreter of its own: a fault there ends that process only.
PLACED = [("VyxImageWidget", "window.setCentralWidget(widget)"),
          ("VyxDataStreamWidget", "window.addDockWidget(QtCore.Qt.RightDockWidgetArea, widget)")]
PLACE_WITH_LOGGER = """
    import gc, weakref
    import shiboken6
    from PySide6 import QtCore, QtWidgets
    app = QtWidgets.QApplication([])
    import VyxUtils, vyxWidgets
    window = QtWidgets.QMainWindow()
    widget = vyxWidgets.{widget_class}()
    logger = VyxUtils.VyxLogger("placed")
    alive = weakref.ref(logger)
    widget.set_logger(logger)
    {place}
    del widget
"""


@pytest.mark.parametrize("widget_class, place", PLACED)
@pytest.mark.parametrize("held", [True, False], ids=["logger-held", "logger-dropped"])
def test_deleting_the_window_of_a_widget_with_a_logger_releases_the_logger_with_the_widget(widget_class, place,
                                                                                         held):
    out = run_python(PLACE_WITH_LOGGER.format(widget_class=widget_class, place=place) + f"""
    if not {held}:
        del logger
    gc.collect()
    print("ALIVE", alive() is not None, flush=True)
    shiboken6.delete(window)
    gc.collect()
    print("ALIVE", alive() is not None, flush=True)
    if {held}:
        logger.LogInfo("still usable")
    """)
    assert out.returncode == 0, out.stderr
    assert [line for line in out.stdout.splitlines() if line.startswith("ALIVE")] == [
        "ALIVE True", f"ALIVE {held}"]
    assert ("still usable" in out.stdout) == held


@pytest.mark.parametrize("widget_class, place", PLACED)
def test_interpreter_exit_with_a_logger_widget_in_a_window_does_not_crash(widget_class, place):
    out = run_python(PLACE_WITH_LOGGER.format(widget_class=widget_class, place=place) + """
    window.show()
    app.processEvents()
    print("left to the exit")
    """)
    assert out.returncode == 0, out.stderr
    assert out.stdout.split("\n")[-2] == "left to the exit"


def respond(widget, command="status"):
    widget.ProcessRemoteCommand(command, ["a", "b"])


def test_response_callables_run_in_connection_order_once_per_connection(image_widget):
    calls = []
    first = lambda text: calls.append(("first", text))  # noqa: E731
    image_widget.ConnectRemoteResponseSignal(first)
    image_widget.ConnectRemoteResponseSignal(lambda text: calls.append(("second", text)) or "ignored")
    image_widget.ConnectRemoteResponseSignal(first)
    respond(image_widget)
    assert [name for name, _ in calls] == ["first", "second", "first"]
    assert len({text for _, text in calls}) == 1
    assert isinstance(calls[0][1], str) and "status" in calls[0][1]


def test_response_callable_failures_go_to_the_unraisable_hook_and_later_slots_still_run(image_widget):
    def raising(text):
        raise ValueError("refused")

    calls = []
    image_widget.ConnectRemoteResponseSignal(42)
    image_widget.ConnectRemoteResponseSignal(raising)
    image_widget.ConnectRemoteResponseSignal(calls.append)
    with unraisable_reports() as unraisable:
        respond(image_widget)
        respond(image_widget)
    assert unraisable == [(TypeError, 42), (ValueError, raising)] * 2
    assert len(calls) == 2


def test_a_connected_callable_lives_until_the_widget_is_destroyed(app):
    class Receiver:
        def __init__(self):
            self.texts = []

        def __call__(self, text):
            self.texts.append(text)

    widget = vyxWidgets.VyxImageWidget()
    receiver = Receiver()
    alive = weakref.ref(receiver)
    widget.ConnectRemoteResponseSignal(receiver)
    texts = receiver.texts
    del receiver
    gc.collect()
    respond(widget)
    assert alive() is not None and len(texts) == 1
    shiboken6.delete(widget)
    gc.collect()
    assert alive() is None


def test_a_command_from_another_thread_is_answered_on_the_gui_thread(image_widget, app):
    threads = []
    image_widget.ConnectRemoteResponseSignal(lambda text: threads.append(threading.get_ident()))
    caller = threading.Thread(target=image_widget.CallProcessRemoteCommand, args=("status", []))
    caller.start()
    caller.join(30)
    assert not caller.is_alive()
    deadline = QtCore.QDeadlineTimer(30000)
    while not threads and not deadline.hasExpired():
        app.processEvents(QtCore.QEventLoop.AllEvents, 50)
    assert threads == [threading.get_ident()]
