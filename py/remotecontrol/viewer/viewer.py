"""A small Python viewer: an image widget with cut-value, flip/rotate and zoom docks; it answers remote
commands through VyxRemoteLib and shows the images of a data stream it subscribes to.

  viewer.py --uri URI --folder DIR [--broker URI --stream NAME [--remote-broker URI]] [--control-stdin]

--broker is the broker of this host; a stream published at another host's broker is read through it, with
that broker named by --remote-broker (the broker of this host imports the stream from it).

Remote commands go to the image widget named by the client ("image"); a name it does not know makes the
command callable raise. Files named by remote peers are opened only inside DIR. The viewer serves until its
window is closed or it gets SIGINT or SIGTERM, which end it as closing the window does (its subscriber
released, its server stopped, status 0); a SIGINT ignored when it started (as in the background of a script)
stays ignored. It does not read its standard input. What keeps it from starting (its server cannot serve the
URI, no publisher of the stream yet, a wrong option) it says in one line on standard error before READY, and
ends with status 1.

With --control-stdin (the tests' control channel) it reads lines from its standard input, and their end
ends it too:
  grab PATH           saves a picture of the image widget as the screen shows it (PNG); prints "GRABBED PATH"
  hold                blocks the GUI thread until "release" (at most a minute); prints "HOLDING"
  release             ends a hold
  ask COMMAND [ARG]   sends a remote command to this viewer from a client on another thread of this
                      process; prints "ASKED <reply>". The client's Init takes SIGINT and SIGTERM over for
                      the rest of the run: after an ask they end the program at once, without the clean end
  spin-quit           prints "SPINNING", keeps the interpreter lock on the GUI thread for ten seconds
                      (command callables wait for it meanwhile), then ends the program
  quit                ends the program
The viewer prints "READY" once it serves, "COMMAND <name>" per command, "SAMPLE <id>" per sample shown,
"STATUS <text>" per line of its status bar (a sample it cannot show), "HOOK <type>: <text>" per report of
sys.unraisablehook and "VIEWER DONE" at its end. Log lines go to the same standard output, each line whole:
its logger's from INFO up ("INFO - PyViewer - ...") and the middleware's."""
import argparse
import array
import re
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import shiboken6
from PySide6.QtCore import QObject, QSocketNotifier, Qt, QTimer, Signal
from PySide6.QtWidgets import QApplication, QMainWindow

import VyxRemoteLib
import VyxUtils
import vyxWidgets


class ViewerError(Exception):
    """What keeps the viewer from starting, said in one line."""


class Bridge(QObject):
    """Carries work from other threads to the GUI thread (queued: the receiver lives there)."""
    line = Signal(str)
    sample = Signal()  # the newest sample waits in Viewer.newest
    status = Signal(str)


# Every pixel type the sample metadata can name: data type -> (array type code, bytes per pixel).
PIXEL_TYPES = {0: ("B", 1), 1: ("h", 2), 2: ("i", 4), 3: ("f", 4), 4: ("d", 8), 5: ("H", 2), 6: ("I", 4)}
assert all(array.array(code).itemsize == size for code, size in PIXEL_TYPES.values())


def sample_pixels(data, decoder):
    """The pixels of a sample's data (a buffer of bytes) as its metadata (decoded by `decoder`) describes
    them, in native byte order: (buffer of pixels, nx, ny), or the reason they cannot be shown as a text."""
    data_type = decoder.get_data_type()
    if data_type not in PIXEL_TYPES:
        return f"data type {data_type} is not supported"
    code, size = PIXEL_TYPES[data_type]
    data = memoryview(data).cast("B")
    name = decoder.get_data_type_str()
    if decoder.get_bytes_per_pixel() != size:
        return f"{decoder.get_bytes_per_pixel()} bytes per pixel do not fit data type {name}"
    nx, ny = decoder.get_number_pixels_x(), decoder.get_number_pixels_y()
    needed = nx * ny * size
    if needed == 0 or len(data) < needed:
        return f"{len(data)} bytes of data where {nx} x {ny} pixels of {name} need {needed}"
    data = data[:needed]
    if decoder.get_byte_order_little_endian() == (sys.byteorder == "little"):
        return data.cast(code), nx, ny  # the sample's own bytes, not a copy
    values = array.array(code)
    values.frombytes(data)
    values.byteswap()
    return values, nx, ny


# The GUI thread and the middleware's thread both print: each line goes out in one write of its own, whole,
# whether standard output is a terminal, a pipe (block-buffered) or unbuffered (-u), where print() would
# write the text and its line end apart. Reentrant: sys.unraisablehook prints too, and may run inside say().
say_lock = threading.RLock()


def say(text):
    with say_lock:
        sys.stdout.write(text + "\n")
        sys.stdout.flush()


class Viewer:
    def __init__(self, options):
        # Its lines share standard output with the viewer's own, which scripts read: from INFO up, a few lines
        # as the viewer starts and ends, its warnings and errors, and none of the libraries' lines per sample
        # and per command (DEBUG), hundreds a minute.
        self.logger = VyxUtils.VyxLogger("PyViewer")
        self.logger.Configure("PyViewer")
        self.logger.SetLogLevel(2)
        self.window = QMainWindow()
        self.image = vyxWidgets.VyxImageWidget()
        self.image.setObjectName("image")
        self.image.set_logger(self.logger)
        # Remote peers may name files inside this folder only.
        self.image.setProperty("RemoteFileFolder", options.folder)
        self.window.setCentralWidget(self.image)
        self.docks = self.add_docks()
        self.widgets = {"image": self.image}

        self.uri = options.uri
        self.released = threading.Event()
        self.bridge = Bridge()
        self.bridge.line.connect(self.on_line, Qt.QueuedConnection)
        self.bridge.sample.connect(self.on_sample, Qt.QueuedConnection)
        # The newest sample not yet shown, (pixels, nx, ny, sample id): one at most, so that the GUI thread
        # shows the newest and skips those it had no time for, and never works through a queue of old ones.
        self.newest = None
        self.newest_lock = threading.Lock()
        self.bridge.status.connect(self.on_status, Qt.QueuedConnection)

        self.control = VyxRemoteLib.VyxRemoteControl(options.uri, self.logger)
        self.control.connect_remote_command_signal(self.on_command)
        # Through a method of the viewer, not the server's own: the widget keeps what it is given, and the
        # server must go when the viewer ends.
        self.image.ConnectRemoteResponseSignal(self.respond)

        self.subscriber = None
        try:
            self.control.StartRemoteControlServer()
            if not self.control.WaitUntilServing():
                raise ViewerError(f"cannot serve remote commands on {options.uri}: {self.control.StartError()}")
            if options.broker:
                self.subscribe(options.broker, options.stream, options.remote_broker)
        except ViewerError:
            # Nothing of the viewer may outlive the application object.
            self.close()
            shiboken6.delete(self.window)
            raise

        self.window.resize(640, 480)
        self.window.show()

    def add_docks(self):
        cuts = vyxWidgets.VyxCutValuesWidget()
        flips = vyxWidgets.VyxFlipRotateWidget()
        zoom = vyxWidgets.VyxScaleButtonsWidget()
        for dock in (cuts, flips, zoom):
            self.window.addDockWidget(Qt.RightDockWidgetArea, dock)
        # The docks drive the image widget; the image widget's state shows in the docks.
        cuts.AutoCutsRequested.connect(self.image.SetAutoCuts)
        cuts.MinMaxCutsRequested.connect(self.image.SetMinMaxCuts)
        cuts.CutValuesRequested.connect(self.image.SetCutValues)
        self.image.CutValuesChanged.connect(cuts.CurrentCutValues)
        flips.FlipRequested.connect(self.image.FlipImage)
        flips.RotateRequested.connect(self.image.RotateImage)
        zoom.ZoomInRequested.connect(self.image.IncrementScale)
        zoom.ZoomOutRequested.connect(self.image.DecrementScale)
        zoom.ZoomAllRequested.connect(self.image.SetToDefaultScale)
        return cuts, flips, zoom

    # Runs on the GUI thread, where the image widget answers.
    def respond(self, reply):
        if self.control is not None:
            self.control.ProcessResponse(reply)

    # Runs on the middleware's thread: hands the command to the GUI thread and returns at once.
    def on_command(self, widget_name, command, arguments):
        say(f"COMMAND {command}")
        self.widgets[widget_name].CallProcessRemoteCommand(command, arguments)

    def subscribe(self, broker, stream, remote_broker):
        import VyxDataTransfer
        self.decoder = VyxDataTransfer.VyxEncDecImage2D()
        subscriber = VyxDataTransfer.VyxDataSubscriber(self.logger)
        if subscriber.RegisterSubscriber(broker, stream, remote_broker or "") != 1:
            raise ViewerError(f"cannot show stream {stream}: {refusal(broker, stream, remote_broker)}")
        self.subscriber = subscriber
        self.image.AttachDataStream(stream)
        self.connection = self.subscriber.connect(self.on_data)

    # Runs on the ring's reader thread.
    def on_data(self):
        sample = self.subscriber.ReadData()
        if sample is None:
            return
        self.decoder.Decode(sample.meta_data_length, sample.meta_data)
        shown = sample_pixels(sample, self.decoder)  # its bytes through the buffer protocol, no list
        if isinstance(shown, str):
            self.bridge.status.emit(f"Sample {sample.sample_id} not shown: {shown}")
            return
        with self.newest_lock:
            waiting = self.newest is not None
            self.newest = (*shown, sample.sample_id)
        if not waiting:
            self.bridge.sample.emit()

    def on_sample(self):
        with self.newest_lock:
            newest, self.newest = self.newest, None
        if newest is None:
            return
        pixels, nx, ny, sample_id = newest
        try:
            self.image.AttachImageFromPointer(pixels, nx, ny)
        except (TypeError, ValueError) as e:  # a shape the image widget refuses
            self.on_status(f"Sample {sample_id} not shown: {e}")
            return
        say(f"SAMPLE {sample_id}")

    def on_status(self, text):
        self.window.statusBar().showMessage(text)
        say(f"STATUS {text}")

    def on_line(self, line):
        words = line.split(maxsplit=1)
        if words[:1] == ["grab"]:
            screen = QApplication.primaryScreen()
            # The image widget's part only: text in the docks and the status bar has grey pixels too.
            area = self.image.geometry()
            picture = screen.grabWindow(self.window.winId(), area.x(), area.y(), area.width(), area.height())
            picture.save(words[1], "PNG")
            say(f"GRABBED {words[1]}")
        elif words[:1] == ["hold"]:
            say("HOLDING")
            self.released.wait(60)
            self.released.clear()
        elif words[:1] == ["spin-quit"]:
            say("SPINNING")
            interval = sys.getswitchinterval()
            sys.setswitchinterval(60)
            end = time.monotonic() + 10
            while time.monotonic() < end:
                pass
            sys.setswitchinterval(interval)
            QApplication.quit()
        elif words[:1] == ["quit"]:
            QApplication.quit()

    def ask(self, words):
        client = VyxRemoteLib.VyxRemoteClient()
        args = ["vyxRemoteClient", "-s", self.uri, "-i", "image", "-c", words[0], "-t", "60"]
        if len(words) > 1:
            args += ["-a", *words[1:]]
        code = client.Init(args)
        say(f"ASKED {client.Run() if code == VyxRemoteLib.INIT_OK else code}")

    def read_input(self):
        for line in sys.stdin:
            words = line.split()
            if words[:1] == ["release"]:
                self.released.set()
            elif words[:1] == ["ask"]:
                threading.Thread(target=self.ask, args=(words[1:],), daemon=True).start()
            else:
                self.bridge.line.emit(line.strip())
        self.released.set()
        self.bridge.line.emit("quit")

    def close(self):
        if self.subscriber is not None:
            self.connection.disconnect()
            self.subscriber.UnregisterSubscriber()
            self.subscriber = None
        # The server goes now (without the interpreter lock: a command callable may be waiting for it).
        control, self.control = self.control, None
        del control


# The names a broker takes for a stream, as the client library checks them.
STREAM_NAME = re.compile(r"[A-Za-z0-9_.-]{1,200}")
STREAM_NAME_RULE = ("the name is invalid: a data stream identifier has 1 to 200 characters, each a letter "
                    "(A-Z, a-z), a digit, '_', '-' or '.', and is not \".\" or \"..\"")


def refusal(broker, stream, remote_broker):
    """Why `broker` did not take the subscription to `stream`, as far as the brokers answer: a broker that
    does not answer, or a stream that has no publisher yet."""
    import ModVyxdatatransfericd
    import pyqorcpp
    registration = ModVyxdatatransfericd.Zan.Vyx.Datatransfer.DataBrokerRegistration.DataBrokerRegistrationSync

    def has_publisher(uri):
        """Whether the broker at `uri` publishes `stream` itself; None when it does not answer."""
        # The broker's service, as the client library adds it to a URI that ends with the port.
        # The broker prints its URI with "/broker"; the library takes that form too.
        if uri.endswith("/broker/Broker1"):
            service = uri
        elif uri.endswith("/broker"):
            service = uri + "/Broker1"
        else:
            service = uri + "/broker/Broker1"
        try:
            client = registration.staticGetClient(pyqorcpp.loadQorForUri(service, {}), service,
                                                  pyqorcpp.RrQoSList([pyqorcpp.ReplyTime(3000)]), {})
            return client.CheckPublisherExists(stream)
        except Exception:
            return None

    if not STREAM_NAME.fullmatch(stream) or stream in (".", ".."):
        return STREAM_NAME_RULE
    local = has_publisher(broker)
    if local is None:
        return f"no broker answers at {broker}"
    if not remote_broker:
        if not local:
            return (f"the stream has no publisher yet at {broker} (a stream of another host's broker is named "
                    "with --remote-broker)")
    else:
        remote = has_publisher(remote_broker)
        if remote is None:
            return f"the remote broker {remote_broker} does not answer"
        if not remote:
            return f"the stream has no publisher yet at the remote broker {remote_broker}"
    return f"the broker {broker} refused the subscription (its log says why)"


class Stopper:
    """Ends the viewer on SIGINT and SIGTERM by closing its window, the way its own close ends it. Python
    runs a signal handler only when the interpreter gets control, which Qt's event loop does not give it by
    itself: the byte that the signal writes to the wake-up socket makes a notifier call into Python."""

    def __init__(self):
        self.requested = False
        self.window = None
        self.notifier = None
        # A SIGINT ignored from the start (a script's "&") is the Ctrl-C meant for the script, not for us.
        for number in (signal.SIGINT, signal.SIGTERM):
            if number != signal.SIGINT or signal.getsignal(number) != signal.SIG_IGN:
                signal.signal(number, self.on_signal)

    def on_signal(self, number, frame):
        self.requested = True
        if self.window is not None:
            # Not at once: the handler may run inside any Python code of the GUI thread.
            QTimer.singleShot(0, self.window.close)

    def watch(self, window):
        """From the application's start on (a notifier needs it); a signal that came earlier ends the viewer
        as soon as its event loop runs."""
        self.wake, self.wake_writer = socket.socketpair()
        self.wake.setblocking(False)
        self.wake_writer.setblocking(False)
        signal.set_wakeup_fd(self.wake_writer.fileno())
        self.notifier = QSocketNotifier(self.wake.fileno(), QSocketNotifier.Type.Read)
        self.notifier.activated.connect(self.drain)
        self.window = window
        if self.requested:
            QTimer.singleShot(0, window.close)

    def drain(self):
        # The bytes only wake the event loop up: the handlers run as Python gets control here.
        try:
            while self.wake.recv(64):
                pass
        except BlockingIOError:
            pass

    def unwatch(self):
        """Once the event loop has ended: later signals find nothing to close."""
        self.window = None
        signal.set_wakeup_fd(-1)
        shiboken6.delete(self.notifier)
        self.wake.close()
        self.wake_writer.close()


class Options(argparse.ArgumentParser):
    """The viewer's options; a wrong one ends the viewer with the usage and status 1."""

    def __init__(self):
        super().__init__(description="Shows the images of a stream and answers remote commands.")
        self.add_argument("--uri", required=True, help="URI of the remote-control server")
        self.add_argument("--folder", required=True, help="the folder remote peers may load files from")
        self.add_argument("--broker", help="URI of the broker of this host")
        self.add_argument("--stream", help="the stream to show")
        self.add_argument("--remote-broker", help="URI of the broker that publishes the stream, when it is "
                                                  "another host's")
        self.add_argument("--control-stdin", action="store_true", help="the tests' control channel")

    def error(self, message):
        self.print_usage(sys.stderr)
        self.exit(1, f"{self.prog}: error: {message}\n")

    def parse_args(self, *args, **kwargs):
        options = super().parse_args(*args, **kwargs)
        if (options.broker is None) != (options.stream is None):
            self.error("--broker and --stream go together")
        if options.remote_broker is not None and options.broker is None:
            self.error("--remote-broker needs --broker and --stream")
        return options


def main():
    options = Options().parse_args()
    stopper = Stopper()
    sys.unraisablehook = lambda report: say(f"HOOK {type(report.exc_value).__name__}: {report.exc_value}")
    app = QApplication(sys.argv[:1])
    try:
        viewer = Viewer(options)
    except ViewerError as e:
        print(f"{Path(sys.argv[0]).name}: {e}", file=sys.stderr, flush=True)
        return 1
    stopper.watch(viewer.window)
    if options.control_stdin:
        threading.Thread(target=viewer.read_input, daemon=True).start()
    say("READY")
    app.exec()
    stopper.unwatch()
    viewer.close()
    # The window and its widgets go before the application object.
    shiboken6.delete(viewer.window)
    say("VIEWER DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main())
