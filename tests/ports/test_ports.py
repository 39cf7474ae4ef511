"""Test processes that run at the same time, C++ and Python, are handed ports and ranges of ports that never
overlap, all below the kernel's range of ports for outgoing connections and port-0 binds."""
import os
import subprocess
import sys
from pathlib import Path

SOURCE = Path(os.environ.get("VYX_TEST_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PROBE = Path(os.environ.get("VYX_TEST_BINARY_DIR", "build/release")) / "bin" / "vyx-test-ports-probe"

# A Python test process: the data-transfer tests' helper, a broker's notification range at a time.
PYTHON_PROBE = """
import sys
sys.path.insert(0, sys.argv[1])
from support import free_port
for _ in range(int(sys.argv[2])):
    print(free_port(41), 41)
print("held", flush=True)
sys.stdin.readline()
"""


def start(command):
    return subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            text=True)


def test_processes_asking_at_the_same_time_get_disjoint_ports_below_the_kernels_range():
    probes = [start([str(PROBE), "200", "10"]) for _ in range(2)]
    probes += [start([sys.executable, "-c", PYTHON_PROBE, str(SOURCE / "py" / "datatransfer" / "tests"), "10"])
               for _ in range(2)]
    held = []
    try:
        # Every probe holds its ports until all have been handed theirs.
        for probe in probes:
            lines = []
            for line in probe.stdout:
                if line.strip() == "held":
                    break
                lines.append(line)
            assert line.strip() == "held", "".join(lines)
            held.append([(int(first), int(count)) for first, count in (line.split() for line in lines)])
    finally:
        for probe in probes:
            probe.communicate("\n", timeout=60)
    with open("/proc/sys/net/ipv4/ip_local_port_range") as kernel:
        kernel_first = int(kernel.read().split()[0])
    owner = {}
    for index, ranges in enumerate(held):
        for first, count in ranges:
            assert 20000 <= first and first + count <= min(32000, kernel_first), (index, first, count)
            for port in range(first, first + count):
                assert port not in owner, f"port {port} handed to probe {owner[port]}, and again to probe {index}"
                owner[port] = index
