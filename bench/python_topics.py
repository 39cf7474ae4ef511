"""DataPacket throughput of ModVyxdatatransfericd over the wsn flavour: a Python publisher process to a
Python subscriber process, for 1 MiB and 16 MiB samples, beside the C++ mapping's figure (dt-wsn-bench,
publisher and subscriber in one process) in the same run.

The rate is bytes received over the time from the first publish to the last sample received.

    python3 bench/python_topics.py [--quick]
    python3 bench/python_topics.py --role publisher|subscriber --port P --size BYTES --count N
"""
import argparse
import datetime
import os
import re
import subprocess
import sys
import time
from pathlib import Path

TOP = Path(__file__).resolve().parent.parent
BIN = TOP / "build" / "release" / "bin"
SIZES = [(1 << 20, "1 MiB", 200), (16 << 20, "16 MiB", 24)]


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def role(a):
    import pyqorcpp as q
    import ModVyxdatatransfericd as M
    DP = M.Zan.Vyx.Datatransfer.DataPacket
    if a.role == "publisher":
        uri = f"wsn.ps://*:{a.port}/bench"
        pub = DP.staticGetPublisher(q.loadQorForUri(uri, {}), uri, q.PsQoSList(), {})
        packet = pub.createDataEntity()
        packet.setData_stream_identifier("bench")
        packet.setSample_length(a.size)
        packet.getSample().setData(q.Blob("application/octet-stream", os.urandom(a.size)))
        print("ready", flush=True)
        sys.stdin.readline()
        print("start", time.monotonic_ns(), flush=True)
        for i in range(a.count):
            packet.setWriter_index(i)
            pub.publish(packet, datetime.timedelta(seconds=60))
        sys.stdin.readline()
        return 0
    uri = f"wsn.ps://127.0.0.1:{a.port}/bench"
    sub = DP.staticGetSubscriber(q.loadQorForUri(uri, {}), uri, q.PsQoSList(), {"wsn.ps.queueLimit": "100000"})
    state = {"read": 0, "bytes": 0, "end": 0}

    def listener(s, event):
        state["read"] += 1
        state["bytes"] += len(event.data.getSample().getData())
        state["end"] = time.monotonic_ns()

    subscription = DP.staticSubscribeAsync(sub, DP.staticGetDataEventFilter(), listener)
    print("joined", flush=True)
    deadline = time.monotonic() + 300
    while state["read"] < a.count and time.monotonic() < deadline:
        time.sleep(0.005)
    print("end", state["end"], state["read"], state["bytes"], flush=True)
    subscription.close()
    sub.close()
    return 0


def expect(process, word):
    while True:
        line = process.stdout.readline()
        if not line:
            raise RuntimeError(f"{word!r} never came")
        if line.startswith(word):
            return line.split()


def python_run(size, count):
    port = free_port()
    me = [sys.executable, __file__, "--port", str(port), "--size", str(size), "--count", str(count), "--role"]
    pub = subprocess.Popen(me + ["publisher"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    sub = None
    try:
        expect(pub, "ready")
        sub = subprocess.Popen(me + ["subscriber"], stdout=subprocess.PIPE, text=True)
        expect(sub, "joined")
        pub.stdin.write("go\n")
        pub.stdin.flush()
        start = int(expect(pub, "start")[1])
        _, end, read, received = expect(sub, "end")
        if int(read) != count or int(received) != size * count:
            return None
        return int(received) / ((int(end) - start) / 1e9) / 1e6
    finally:
        for p in (pub, sub):
            if p is not None:
                if p.stdin:
                    p.stdin.close()
                p.wait(60)


def cpp_run(size, count):
    done = subprocess.run([str(BIN / "dt-wsn-bench"), "1", str(count), str(size >> 20)], capture_output=True,
                          text=True, timeout=600)
    found = re.search(r"DataPacket MB/s \(.*\): mapping ([0-9.]+)", done.stdout)
    return float(found.group(1)) if found else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--role")
    parser.add_argument("--port", type=int)
    parser.add_argument("--size", type=int)
    parser.add_argument("--count", type=int)
    parser.add_argument("--quick", action="store_true")
    a, _ = parser.parse_known_args()
    if a.role:
        return role(a)
    print("\nModVyxdatatransfericd DataPacket over wsn (Python publisher -> Python subscriber processes)")
    print(f"{'figure':44} {'Python MB/s':>11} {'C++ MB/s':>9} {'ratio':>6}")
    for size, label, count in SIZES:
        count = max(4, count // 8) if a.quick else count
        python = python_run(size, count)
        cpp = cpp_run(size, count)
        name = f"DataPacket {label} x {count}"
        if python is None or cpp is None:
            print(f"{name:44} {'n/a' if python is None else f'{python:11.0f}'} {'n/a' if cpp is None else f'{cpp:9.0f}'}")
        else:
            print(f"{name:44} {python:11.0f} {cpp:9.0f} {python / cpp:6.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
