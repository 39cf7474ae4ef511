"""The interpreter ends with the program's own exit status while daemon threads are inside calls of the
system's modules that run without the interpreter lock. Each case runs in a child interpreter: four daemon
threads repeat one such call while the main thread ends the program."""
import os
import signal
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# Ports of this test process alone, among all test processes of the machine.
sys.path.insert(0, str(Path(__file__).resolve().parents[3] / "tests" / "ports"))
from freeports import free_port  # noqa: E402


# Setup code, then the call the threads repeat; PORT is a free port of the test.
CASES = {
    "VyxDataTransfer": ("import VyxDataTransfer as dt\nobj = dt.VyxDataPublisher(None)",
                        "obj.get_connected_to_broker()"),
    "pyqorcpp": ("import concurrent.futures, pyqorcpp as q\n"
                 "obj = q.to_qor_future_int(concurrent.futures.Future())",
                 "obj.done()"),
    "ModVyxdatatransfericd": ("import pyqorcpp as q, ModVyxdatatransfericd as M\n"
                              "uri = 'wsn.ps://127.0.0.1:PORT/exit'\n"
                              "S = M.Zan.Vyx.Datatransfer.Sample\n"
                              "obj = S.staticGetSubscriber(q.loadQorForUri(uri, {}), uri, q.PsQoSList(), {})",
                              "obj.read(1)"),
    "VyxRemoteLib": ("import VyxRemoteLib as r\nobj = r.VyxRemoteControl('wsn.rr://127.0.0.1:PORT', None)",
                     "obj.ProcessResponse('nothing asked')"),
}

PROGRAM = """
import threading, time
{setup}
def spin():
    while True:
        {call}
for _ in range(4):
    threading.Thread(target=spin, daemon=True).start()
time.sleep(0.3)
{ending}
"""

ENDINGS = {
    "returns": "print('main done', flush=True)",
    "exits with 3": "import sys; print('main done', flush=True); sys.exit(3)",
}


def run_child(program, timeout=60):
    try:
        return subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        pytest.fail(f"the child did not end within {timeout} s\nstdout:\n{e.stdout}\nstderr:\n{e.stderr}")


# Every module, and for one of them also an exit status of the program's own.
@pytest.mark.parametrize("module, ending, status", [(module, "returns", 0) for module in sorted(CASES)] +
                         [("VyxDataTransfer", "exits with 3", 3)])
def test_program_ends_with_its_own_status_while_daemon_threads_are_in_calls(module, ending, status):
    setup, call = CASES[module]
    program = PROGRAM.format(setup=setup.replace("PORT", str(free_port())), call=call, ending=ENDINGS[ending])
    result = run_child(program)
    assert "terminate called" not in result.stderr, result.stderr
    assert result.returncode == status, result.stdout + result.stderr
    assert "main done" in result.stdout


def test_ctrl_c_ends_a_program_whose_daemon_thread_publishes_with_the_interrupt_status():
    program = textwrap.dedent("""
        import threading, time, VyxDataTransfer as dt
        p = dt.VyxDataPublisher(None)
        def publish():
            while True:
                p.WriteData(1, [1] * 16, [1])
                p.PublishData()
        threading.Thread(target=publish, daemon=True).start()
        print('running', flush=True)
        while True:
            time.sleep(0.01)
    """)
    for _ in range(2):
        child = subprocess.Popen([sys.executable, "-c", program], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 text=True)
        try:
            assert child.stdout.readline().strip() == "running"
            child.send_signal(signal.SIGINT)
            out, err = child.communicate(timeout=60)
        finally:
            if child.poll() is None:
                child.kill()
                child.wait()
        assert "terminate called" not in err, err
        # Python's own status for a KeyboardInterrupt that ends the program.
        assert child.returncode == -signal.SIGINT, err
        assert "KeyboardInterrupt" in err


# An exit handler that stops a worker and joins it, while the worker keeps calling a module; the handler is
# registered before, between or after the imports of the modules, and other daemon threads may still be
# inside calls when the interpreter finalises.
JOINING_PROGRAM = """
import atexit, threading, time
stop = threading.Event(); t = None
def bye():
    stop.set(); t.join(); print("joined", flush=True)
{first}
import VyxUtils, VyxDataTransfer as V
{second}
p = V.VyxDataPublisher(VyxUtils.VyxLogger("p"))
def work():
    while not stop.is_set(): p.get_connected_to_broker()
t = threading.Thread(target=work, daemon=True); t.start()
def spin():
    while True: p.get_connected_to_broker()
for _ in range({spinners}):
    threading.Thread(target=spin, daemon=True).start()
time.sleep(0.5)
{ending}
"""
REGISTER = "atexit.register(bye)"
MORE_MODULES = "import pyqorcpp, VyxRemoteLib, ModVyxdatatransfericd, ModVyxremotecontrolicd"


@pytest.mark.parametrize("first, second, spinners, ending, status", [
    (REGISTER, "", 0, "", 0),
    ("", REGISTER, 0, "", 0),
    (REGISTER, MORE_MODULES, 0, "", 0),
    (MORE_MODULES, REGISTER, 0, "", 0),
    (REGISTER, "", 0, "import sys; sys.exit(3)", 3),
    (REGISTER, MORE_MODULES, 4, "", 0),
], ids=["handler before the import", "handler after the import", "handler before more modules",
        "handler after more modules", "handler before the import, exit status 3",
        "handler before more modules, daemon threads in calls"])
def test_exit_handler_that_joins_a_worker_in_calls_ends_the_program_with_its_status(first, second, spinners,
                                                                                   ending, status):
    program = JOINING_PROGRAM.format(first=first, second=second, spinners=spinners, ending=ending)
    result = run_child(program)
    assert "terminate called" not in result.stderr, result.stderr
    assert result.returncode == status, result.stdout + result.stderr
    assert "joined" in result.stdout, result.stdout + result.stderr


# A command callable that the remote-control server runs on its own thread and that has not returned when
# the program ends, and outlasts the exit's wait for it: busy in Python, or asleep without the interpreter lock.
# Such a thread cannot come back safely; the program may end abnormally, but it must end.
STUCK_CALLBACK_PROGRAM = """
import threading, time, VyxRemoteLib as r
{imports}
uri = 'wsn.rr://127.0.0.1:PORT'
server = r.VyxRemoteControl(uri, None)
entered = threading.Event()
def command(widget, name, arguments):
    entered.set()
    {stuck}
    server.ProcessResponse('done')
server.connect_remote_command_signal(command)
server.StartRemoteControlServer()
def ask():
    client = r.VyxRemoteClient()
    client.Init(['client', '-s', uri, '-i', 'w1', '-c', 'stuck', '-f'])
    client.Run()
threading.Thread(target=ask, daemon=True).start()
assert entered.wait(60)
print('main done', flush=True)
"""


@pytest.mark.parametrize("stuck", ["while True: pass", "time.sleep(8)"], ids=["busy", "asleep"])
def test_program_ends_while_a_library_thread_is_stuck_in_its_callback(stuck):
    program = STUCK_CALLBACK_PROGRAM.format(imports=MORE_MODULES, stuck=stuck).replace("PORT", str(free_port()))
    result = run_child(program)
    assert "main done" in result.stdout, result.stdout + result.stderr
