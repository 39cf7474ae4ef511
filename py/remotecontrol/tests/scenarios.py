"""Scenarios that need an interpreter of their own (they change its signal handling or its thread
switching, or may hang). Arguments: the scenario's name and the remote-client program. Prints "scenario
done" when it has passed."""
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import VyxRemoteLib
from remote_support import FAILED, client, new_uri, wait_serving
from support import wait_until


def serve(callable_):
    uri = new_uri()
    control = VyxRemoteLib.VyxRemoteControl(uri, None)
    control.connect_remote_command_signal(callable_)
    control.StartRemoteControlServer()
    assert wait_serving(uri)
    return uri, control


def client_on_another_thread(program):
    replies = queue.Queue()
    uri, control = serve(lambda widget, command, arguments: replies.put(f"{command} done"))
    answering = threading.Thread(target=lambda: control.ProcessResponse(replies.get()))
    answering.start()
    result = {}

    def ask():
        c = VyxRemoteLib.VyxRemoteClient()
        result["init"] = c.Init(["vyxRemoteClient", "-s", uri, "-i", "w", "-c", "zoom", "-f"])
        result["reply"] = c.Run()

    asking = threading.Thread(target=ask)
    asking.start()
    asking.join(60)
    assert not asking.is_alive(), "the client's Run did not end"
    answering.join(10)
    assert result == {"init": VyxRemoteLib.INIT_OK, "reply": "zoom done"}, result


def destroy_while_callable_waits_for_the_lock(program):
    calls = []
    uri, control = serve(lambda *command: calls.append(command))
    # This thread keeps the interpreter lock while it runs Python code, so the command's callable has to
    # wait for it.
    sys.setswitchinterval(60)
    # A command whose server is destroyed meanwhile gets no reply of the viewer: the server's last answer
    # tells that it stopped, or the client finds the connection gone, or its time-out ends the wait.
    sending = subprocess.Popen([program, "-s", uri, "-i", "w", "-c", "zoom", "-t", "5"], stdout=subprocess.PIPE)
    end = time.monotonic() + 3
    while time.monotonic() < end:
        pass
    assert not calls
    del control
    sys.setswitchinterval(0.005)
    # The callable was waiting: it ran once the destruction gave up the lock.
    assert wait_until(lambda: calls, 30), "the command never reached the callable"
    out = sending.communicate(timeout=60)[0]
    endings = (FAILED, "Client disconnected", "Code:7 Message:VyxRemoteControl: Remote Control Server stopped")
    assert any(f"REPLY[{ending}]".encode() in out for ending in endings), out


def interrupt_after_init(program):
    uri, control = serve(lambda *command: None)
    c = VyxRemoteLib.VyxRemoteClient()
    assert c.Init(["vyxRemoteClient", "-s", uri, "-i", "w", "-c", "zoom"]) == VyxRemoteLib.INIT_OK
    print("scenario done", flush=True)
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
    sys.exit(1)


if __name__ == "__main__":
    globals()[sys.argv[1]](sys.argv[2])
    print("scenario done", flush=True)
