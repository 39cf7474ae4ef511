"""A Python viewer without widgets, serving remote commands on the URI given as its first argument:
  echo    answered from a worker thread with "<widget>|<command>|<arg>,<arg>..."
  silent  never answered
  raise   the command callable raises
Every command that reaches the callable is announced as "COMMAND <name>", every report of
sys.unraisablehook as "HOOK <exception type>: <text>". With --no-logger the server gets None as its logger.
Closing the standard input destroys the server and ends the program with "VIEWER DONE"; a server that cannot
start ends it at once with status 1 and the reason on standard error."""
import queue
import sys
import threading

import VyxRemoteLib
import VyxUtils


def main():
    uri = sys.argv[1]
    sys.unraisablehook = lambda report: print(f"HOOK {type(report.exc_value).__name__}: {report.exc_value}")
    logger = None
    if "--no-logger" not in sys.argv:
        logger = VyxUtils.VyxLogger("PyViewer")
        logger.Configure("PyViewer")
    control = VyxRemoteLib.VyxRemoteControl(uri, logger)
    del logger  # the server keeps it alive

    replies = queue.Queue()

    def answer():
        while (reply := replies.get()) is not None:
            control.ProcessResponse(reply)

    worker = threading.Thread(target=answer)
    worker.start()

    def on_command(widget, command, arguments):
        print(f"COMMAND {command}")
        if command == "raise":
            raise ValueError("the viewer failed")
        if command == "echo":
            replies.put(f"{widget}|{command}|{','.join(arguments)}")

    control.connect_remote_command_signal(on_command)
    control.StartRemoteControlServer()
    serving = control.WaitUntilServing()
    if serving:
        print("SERVING")
        sys.stdin.read()
    else:
        print(f"viewer_stub.py: cannot serve remote commands on {uri}: {control.StartError()}", file=sys.stderr)
    replies.put(None)
    worker.join()
    del control
    if not serving:
        return 1
    print("VIEWER DONE")
    return 0


if __name__ == "__main__":
    sys.exit(main())
