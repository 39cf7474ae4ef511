"""Commands between the remote-client programs and servers whose command callable is Python: in this
process, in a Python viewer stand-in, and client and server in one interpreter."""
import contextlib
import queue
import signal
import subprocess
import sys
import threading

import pytest

import VyxRemoteLib
from remote_support import (BUSY, CALLABLE_FAILED, CLIENT, FAILED, HERE, STOPPED, CppViewer, InteractiveProcess,
                            PythonViewer, client, new_uri, python_env, wait_serving)
from support import run_python, wait_until


class Served:
    """A server of this process whose callable records each command and answers from another thread
    as `answer` says: a reply text, or None for no answer."""

    def __init__(self, logger=None, answer=lambda widget, command, arguments: f"{command}:{arguments}"):
        self.uri = new_uri()
        self.control = VyxRemoteLib.VyxRemoteControl(self.uri, logger)
        self.commands = []
        self.answer = answer

    def __call__(self, widget, command, arguments):
        self.commands.append((widget, command, arguments))
        reply = self.answer(widget, command, arguments)
        if reply is not None:
            threading.Thread(target=self.control.ProcessResponse, args=(reply,)).start()

    def start(self, callable_=None):
        self.control.connect_remote_command_signal(self if callable_ is None else callable_)
        self.control.StartRemoteControlServer()
        assert wait_serving(self.uri)
        return self


@contextlib.contextmanager
def reports():
    """What reaches sys.unraisablehook meanwhile: (exception type, object of the report). Set in the test's
    body, where pytest's own hook of the test call is in place."""
    seen = []
    previous = sys.unraisablehook
    sys.unraisablehook = lambda r: seen.append((type(r.exc_value), r.object))
    try:
        yield seen
    finally:
        sys.unraisablehook = previous


def test_commands_reach_the_callable_and_replies_reach_the_client():
    served = Served().start()
    assert client(served.uri, "zoom", "i", "2") == "zoom:['i', '2']"
    assert client(served.uri, "detach") == "detach:[]"
    assert client(served.uri, "list_commands").startswith("Supported commands:")
    assert served.commands == [("w1", "zoom", ["i", "2"]), ("w1", "detach", [])]


def test_second_command_while_one_is_pending_gets_the_busy_text():
    served = Served(answer=lambda *_: None).start()
    first = subprocess.Popen([str(CLIENT), "-s", served.uri, "-i", "w1", "-c", "load", "-f"], stdout=subprocess.PIPE)
    try:
        assert wait_until(lambda: served.commands, 30)
        assert client(served.uri, "zoom") == BUSY
        served.control.ProcessResponse("loaded")
        assert b"REPLY[loaded]" in first.communicate(timeout=60)[0]
    finally:
        first.kill()
        first.wait()
    assert [c[1] for c in served.commands] == ["load"]


def test_callable_answering_with_the_command_number_loses_only_the_command_it_never_answers():
    served = Served()

    def numbered(widget, command, arguments):
        served.commands.append(command)
        if command != "silent":
            number = served.control.CurrentCommand()
            threading.Thread(target=served.control.ProcessResponse, args=(f"{command}:{arguments}", number)).start()

    served.start(numbered)
    assert served.control.CurrentCommand() == 0
    assert client(served.uri, "silent", timeout="1") == FAILED
    for n in range(3):
        assert client(served.uri, "echo", str(n), timeout="30") == f"echo:['{n}']"
    assert served.commands == ["silent", "echo", "echo", "echo"]


# A command that will never be answered by order (its callable failed after its client had stopped it, or
# the callable took its number and never answers it) costs its own client the reply and no other client
# its own.
@pytest.mark.parametrize("unanswered", ["latefail", "silent"])
def test_command_never_answered_by_order_costs_no_later_command_its_reply(unanswered):
    served = Served()
    fail_now = threading.Event()

    def answering(widget, command, arguments):
        served.commands.append(command)
        if command == "latefail":
            fail_now.wait(60)
            raise ValueError("failed after its client had gone")
        if command == "silent":
            served.control.CurrentCommand()  # would answer with the number, but never does
            return
        threading.Thread(target=served.control.ProcessResponse, args=(f"{command}:{arguments}",)).start()

    served.start(answering)
    with reports() as seen:
        # The client times out and stops its command before the callable ends.
        assert client(served.uri, unanswered, timeout="1") == FAILED
        fail_now.set()
        if unanswered == "latefail":
            assert wait_until(lambda: seen, 30)
    assert [r[0] for r in seen] == ([ValueError] if unanswered == "latefail" else [])
    for n in range(5):
        assert client(served.uri, "echo", str(n), timeout="30") == f"echo:['{n}']"


# An operator's "stop_remote" frees a server answering by order (as the image widget does) from a command
# whose client is gone, or still waits: that client is told its command was stopped, and the late reply of
# the stopped command is dropped, so the next command still gets its own.
@pytest.mark.parametrize("killed", [True, False])
def test_operators_stop_frees_the_server_and_the_late_reply_answers_no_later_command(killed):
    served = Served()
    work = queue.Queue()
    released = threading.Semaphore(0)

    def in_order(widget, command, arguments):
        served.commands.append(command)
        work.put((command, f"{command}:{arguments}"))

    def answer():
        while (item := work.get()) is not None:
            if item[0] == "slow":
                released.acquire()
            served.control.ProcessResponse(item[1])

    worker = threading.Thread(target=answer)
    worker.start()
    served.start(in_order)
    clients = []
    try:
        first = subprocess.Popen([str(CLIENT), "-s", served.uri, "-i", "w1", "-c", "slow", "-t", "60"],
                                 stdout=subprocess.PIPE)
        clients.append(first)
        assert wait_until(lambda: served.commands == ["slow"], 30)
        if killed:
            first.kill()
            first.wait()
        assert client(served.uri, "stop_remote") == STOPPED
        if not killed:
            assert f"REPLY[Code:7 Message:{STOPPED}]".encode() in first.communicate(timeout=90)[0]
        following = subprocess.Popen([str(CLIENT), "-s", served.uri, "-i", "w1", "-c", "echo", "-a", "x", "-f"],
                                     stdout=subprocess.PIPE)
        clients.append(following)
        assert wait_until(lambda: served.commands == ["slow", "echo"], 30)
        released.release()
        assert b"REPLY[echo:['x']]" in following.communicate(timeout=60)[0]
    finally:
        for c in clients:
            c.kill()
            c.wait()
        released.release()
        work.put(None)
        worker.join(60)


@contextlib.contextmanager
def cpp_viewer():
    """The test viewer program, serving, and a list for the processes the test starts: they are killed at the
    end, then the viewer is closed, which it survives with status 0."""
    viewer = CppViewer()
    clients = []
    try:
        assert viewer.saw("Remote Control Server ready"), viewer.output()
        yield viewer, clients
    finally:
        for c in clients:
            c.kill()
            c.wait()
        status = viewer.close()
    assert status == 0, viewer.output()


IDLE_CLIENT = """
import sys, VyxRemoteLib
c = VyxRemoteLib.VyxRemoteClient()
print("INIT", int(c.Init(["vyxRemoteClient", "-s", sys.argv[1], "-i", "w1", "-c", "echo", "-a", "A", "-t", "5"])))
sys.stdin.readline()
"""


# A Python client that called Init and never Run has no command to stop: Ctrl-C ends the program as after any
# successful Init, without a "stop_remote" that the server would take for an operator's and without claiming
# to have stopped anything; another client's command, which the viewer holds meanwhile, gets its own reply.
def test_interrupted_client_that_never_ran_stops_no_other_clients_command():
    with cpp_viewer() as (viewer, clients):
        other = subprocess.Popen([str(CLIENT), "-s", viewer.uri, "-i", "w1", "-c", "slow", "-a", "B", "-t", "60"],
                                 stdout=subprocess.PIPE)
        clients.append(other)
        assert viewer.saw("COMMAND slow"), viewer.output()
        idle = InteractiveProcess([sys.executable, "-u", "-c", IDLE_CLIENT, viewer.uri], env=python_env())
        clients.append(idle.proc)
        assert idle.saw("INIT 0"), idle.output()
        idle.proc.send_signal(signal.SIGINT)
        assert idle.wait(60) == 0, idle.output()
        viewer.send("release")
        other_out = other.communicate(timeout=90)[0]
        assert b"REPLY[w1|slow|B]" in other_out, other_out
        assert "Interrupt signal: 2" in idle.output() and "Exit now" in idle.output(), idle.output()
        assert STOPPED not in idle.output(), idle.output()
        assert client(viewer.uri, "echo", "C", timeout="30") == "w1|echo|C"
    assert "reply of an abandoned command dropped" not in viewer.output()


TWO_CLIENTS = """
import sys, threading, VyxRemoteLib
def made(command):
    c = VyxRemoteLib.VyxRemoteClient()
    assert c.Init(["vyxRemoteClient", "-s", sys.argv[1], "-i", "w1", "-c", command, "-f"]) == VyxRemoteLib.INIT_OK
    return c
waiting, other = made("slow"), made("echo")
print("OTHER REPLY[" + other.Run() + "]")
threading.Thread(target=lambda: print("REPLY[" + waiting.Run() + "]"), daemon=True).start()
sys.stdin.readline()
"""


# Two clients in one program: the second one's Init takes the quit thread of the process over and its Run,
# answered, ends it; the first one's command, sent after that and unanswered, is still stopped by Ctrl-C, so the
# viewer's server is free for the next client at once.
def test_interrupt_stops_a_command_sent_after_another_client_of_the_program_ran_its_own():
    with cpp_viewer() as (viewer, clients):
        program = InteractiveProcess([sys.executable, "-u", "-c", TWO_CLIENTS, viewer.uri], env=python_env())
        clients.append(program.proc)
        assert program.saw("OTHER REPLY[w1|echo|]"), program.output()
        assert viewer.saw("COMMAND slow"), viewer.output()
        program.proc.send_signal(signal.SIGINT)
        assert program.wait(60) == 0, program.output()
        out = program.output()
        seen = [out.find(text) for text in ("Interrupt signal: 2", STOPPED, "Exit now")]
        assert -1 not in seen and seen == sorted(seen), out
        assert not [line for line in program.lines if line.startswith("REPLY[")], out
        # The server takes the next command (a busy one would answer at once that it is busy); the viewer's
        # worker answers it after the stopped one.
        following = subprocess.Popen([str(CLIENT), "-s", viewer.uri, "-i", "w1", "-c", "echo", "-a", "C", "-f"],
                                     stdout=subprocess.PIPE)
        clients.append(following)
        assert viewer.saw("COMMAND echo"), viewer.output()
        viewer.send("release")
        assert b"REPLY[w1|echo|C]" in following.communicate(timeout=60)[0]
    assert viewer.saw("reply of an abandoned command dropped: w1|slow|"), viewer.output()


def raising(widget, command, arguments):
    raise ValueError("the viewer failed")


# Each fails the command: reported through the hook, the client is answered at once with the error (it
# waits for ever otherwise), and the server takes the next command.
@pytest.mark.parametrize("callable_, arguments, reported", [
    (raising, ["a"], ValueError),
    ("not callable", ["a"], TypeError),
    (None, [b"\xff\xfe"], UnicodeDecodeError),  # the recording callable is not called
])
def test_failing_command_callable_is_reported_and_answered_at_once(callable_, arguments, reported):
    served = Served().start(callable_)
    with reports() as seen:
        reply = client(served.uri, "zoom", *arguments)
    assert reply.startswith(f"{CALLABLE_FAILED}{reported.__name__}"), reply
    assert [r[0] for r in seen] == [reported]
    assert seen[0][1] is (served if callable_ is None else callable_)
    assert served.commands == []
    if callable_ is None:
        assert client(served.uri, "zoom", "i") == "zoom:['i']"


CLIENT_SCRIPT = """
import sys, VyxRemoteLib
c = VyxRemoteLib.VyxRemoteClient()
code = c.Init(["vyxRemoteClient", "-s", sys.argv[1], "-i", "w2", "-c", sys.argv[2], "-a", "x y", "-f"])
print("INIT", int(code))
print("REPLY[" + c.Run() + "]")
"""


NUMBERS_SCRIPT = """
import sys, VyxRemoteLib
c = VyxRemoteLib.VyxRemoteClient()
print("INIT", int(c.Init(["vyxRemoteClient", "-s", sys.argv[1], "-i", "w1", "-c", "cuts", "-a", *sys.argv[2:]])))
print("REPLY[" + c.Run() + "]")
"""


@pytest.mark.parametrize("arguments", [["-100", "500"], ["-inf", "inf"]])
def test_arguments_that_read_as_negative_numbers_reach_the_callable_from_a_python_client(arguments):
    served = Served().start()
    result = run_python(NUMBERS_SCRIPT, 60, served.uri, *arguments)
    assert "INIT 0" in result.stdout, result.stdout + result.stderr
    assert f"REPLY[cuts:{arguments}]" in result.stdout, result.stdout + result.stderr
    assert served.commands == [("w1", "cuts", arguments)]


# The logger's lines reach the output when the viewer ends.
@pytest.mark.parametrize("options, logged", [((), True), (("--no-logger",), False)])
def test_python_viewer_answers_the_cpp_and_the_python_client(options, logged):
    viewer = PythonViewer(*options)
    try:
        assert wait_serving(viewer.uri), viewer.output()
        assert client(viewer.uri, "echo", "p", "q") == "w1|echo|p,q"
        python = run_python(CLIENT_SCRIPT, 60, viewer.uri, "echo")
        assert "INIT 0" in python.stdout and "REPLY[w2|echo|x y]" in python.stdout, python.stdout + python.stderr
        assert client(viewer.uri, "raise").startswith(f"{CALLABLE_FAILED}ValueError: the viewer failed")
        assert viewer.saw("HOOK ValueError: the viewer failed")
        assert client(viewer.uri, "echo") == "w1|echo|"
    finally:
        status = viewer.close()
    assert status == 0, viewer.output()
    assert "VIEWER DONE" in viewer.output()
    assert ("Remote Control Server stopped" in viewer.output()) == logged, viewer.output()
    assert ("Remote Control Server" in viewer.output()) == logged, viewer.output()


SCENARIOS = f"import runpy, sys; sys.path.insert(0, {str(HERE)!r}); runpy.run_path({str(HERE / 'scenarios.py')!r}, run_name='__main__')"


@pytest.mark.parametrize("scenario", [
    "client_on_another_thread",  # client and server in one interpreter: Run lets the callable run
    "destroy_while_callable_waits_for_the_lock",  # the server goes while its callable waits for the lock
    "interrupt_after_init",  # after a successful Init, SIGINT ends the program with status 0
])
def test_scenario_in_one_interpreter_ends_in_time(scenario):
    result = run_python(SCENARIOS, 90, scenario, str(CLIENT))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "scenario done" in result.stdout, result.stdout + result.stderr
    assert "Fatal Python error" not in result.stderr
    if scenario == "interrupt_after_init":
        assert "Interrupt signal: 2\n" in result.stdout and "Exit now" in result.stdout, result.stdout
