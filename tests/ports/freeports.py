"""Ports of the Python tests, handed out as transfer/broker/tests/FreePort.h hands them out to the C++ tests.

Tests that run at the same time on this machine (ctest's test cases and pytest processes, the programs they
start, the test runs of other clones) must never share a port or a broker's notification port range: a
broker takes the lowest port of its range that no socket of the machine uses, so another test's sockets in
a range leave the broker without a port, and a port two tests picked is bound by one of them only. Every
port a test process hands out is locked for that process, for its whole life: a write lock on the port's
byte of one lock file that every test process of the machine sees. The kernel drops a process's locks when
it ends, however it ends. The span lies below the kernel's range of ports for outgoing connections and
port-0 binds, so that no socket the kernel numbers itself takes a port handed out.
"""
import fcntl
import os
import random
import socket
import threading
import time

FIRST, END = 20000, 32000  # the span handed out: [FIRST, END)
LOCK_FILE = "/dev/shm/vyx-test-ports.lock"

_guard = threading.Lock()
_file = None  # open for the life of the process: closing any descriptor of the file drops its locks
_kernel = None  # (first, last) of the kernel's range, or None
_handed = set()


def bindable(port):
    """Whether a TCP socket could bind `port` on all IPv4 interfaces now: no socket of the machine has it, in
    any state (a connection waiting out its close included)."""
    with socket.socket() as probe:
        try:
            probe.bind(("", port))
            return True
        except OSError:
            return False


def _open():
    global _file, _kernel
    if _file is not None:
        return
    try:
        fd = os.open(LOCK_FILE, os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
    except OSError as e:
        raise RuntimeError(f"cannot open the test ports' lock file {LOCK_FILE}: {e.strerror}") from e
    try:
        # Test runs of other users lock in it too (the creator's umask may have narrowed it). Only its owner
        # may change the mode; another user's file that opened for writing can be locked as it is.
        os.fchmod(fd, 0o666)
    except PermissionError:
        pass
    _file = os.fdopen(fd, "r+b", buffering=0)
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as kernel:
            first, last = map(int, kernel.read().split())
        _kernel = (first, last)
    except (OSError, ValueError):
        _kernel = None


def _usable(first, count):
    """Neither handed out before by this process (its own locks do not keep it from locking again) nor in
    the kernel's range."""
    last = first + count - 1
    if _kernel and first <= _kernel[1] and last >= _kernel[0]:
        return False
    return not any(port in _handed for port in range(first, first + count))


def _lock(first, count):
    try:
        fcntl.lockf(_file, fcntl.LOCK_EX | fcntl.LOCK_NB, count, first, os.SEEK_SET)
        return True
    except OSError:
        return False


def free_ports(count):
    """The first of `count` consecutive ports that no other test process of the machine is handed out while
    this one lives, that this process hands out once only, that nobody uses now, and that no socket the
    kernel numbers itself can take. A broker's notification range of the test: free_ports(span + 1)."""
    if not 1 <= count <= END - FIRST:
        raise ValueError(f"cannot hand out {count} ports")
    with _guard:
        _open()
        # Ports end up taken for good only by processes that end; wait a while for them before giving up.
        end = time.monotonic() + 60
        positions = END - FIRST - count + 1
        while True:
            offset = random.randrange(positions)
            for i in range(positions):
                first = FIRST + (offset + i) % positions
                if _usable(first, count) and _lock(first, count):
                    # A program that takes no part in the locks (another checkout's tests, a left-over child
                    # of a test that ended) may still hold a port of the span.
                    if all(bindable(port) for port in range(first, first + count)):
                        _handed.update(range(first, first + count))
                        return first
                    fcntl.lockf(_file, fcntl.LOCK_UN, count, first, os.SEEK_SET)
            if time.monotonic() > end:
                raise RuntimeError(f"no {count} consecutive free ports in {FIRST}..{END - 1} outside the kernel's "
                                   f"{_kernel}")
            time.sleep(0.2)


def free_port(span=1):
    """The first of `span` consecutive ports of this test process alone (see free_ports)."""
    return free_ports(span)
