"""Test processes that run at the same time, C++ and Python, are handed ports and ranges of ports that never
overlap, all below the kernel's range of ports for outgoing connections and port-0 binds."""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("VYX_TEST_SOURCE_DIR", Path(__file__).resolve().parents[2]))
PROBE = Path(os.environ.get("VYX_TEST_BINARY_DIR", "build/release")) / "bin" / "vyx-test-ports-probe"

# A Python test process: the data-transfer tests' helper, a broker's notification range at a time.
PYTHON_PROBE = """
import sys

import pytest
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


# Another user's test run, handed ports from the lock file that this user made: it locks in it as it finds
# it, and names the file where it cannot.
SECOND_USER_PROBE = """
import sys

import pytest
sys.path.insert(0, sys.argv[1])
import freeports
freeports.LOCK_FILE = sys.argv[2]
try:
    print("port", freeports.free_port(), flush=True)
except Exception as e:
    print("error", e, flush=True)
"""


@pytest.mark.parametrize("mode, answer", [(0o666, "port"), (0o644, "error")], ids=["shared", "read-only"])
def test_a_second_user_locks_in_the_first_users_lock_file_or_is_told_which_file_it_cannot(mode, answer):
    if os.geteuid() != 0:
        pytest.skip("needs root to run the probe as a second user")
    # Where the second user reaches it (a test's own temporary folder is its user's alone).
    fd, lock_file = tempfile.mkstemp(prefix="vyx-test-ports-", suffix=".lock", dir="/dev/shm")
    os.close(fd)
    try:
        os.chmod(lock_file, mode)
        probe = subprocess.run([sys.executable, "-B", "-c", SECOND_USER_PROBE, str(SOURCE / "tests" / "ports"),
                                lock_file], user=65534, group=65534, capture_output=True, text=True, timeout=120)
    finally:
        os.unlink(lock_file)
    assert probe.stdout.split()[:1] == [answer], probe.stdout + probe.stderr
    if answer == "error":
        assert lock_file in probe.stdout
