#pragma once

// Ports of the tests. Tests that run at the same time on this machine (the cases of ctest, each a process,
// the pytest processes, the programs they start, the test runs of other clones) must never share a port or
// a broker's notification port range: a broker takes the lowest port of its range that no socket of the
// machine uses, so another test's sockets in a range leave the broker without a port, and a port two tests
// picked is bound by one of them only.
//
// So every port a test process hands out is locked for that process, for its whole life: a write lock on
// the port's byte of one lock file that every test process of the machine sees (in /dev/shm, which the
// build roots of ./dev share with the host). The kernel drops a process's locks when it ends, however it
// ends. tests/ports/freeports.py hands out ports to the Python tests the same way, over the same file; the
// test of tests/ports runs both at once.
//
// The span lies below the kernel's range of ports for outgoing connections and port-0 binds
// (/proc/sys/net/ipv4/ip_local_port_range): no socket the kernel numbers itself takes a port handed out.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

namespace vyx::test {

namespace ports {

inline constexpr int kFirst = 20000;  // the span handed out: [kFirst, kEnd)
inline constexpr int kEnd = 32000;
inline constexpr const char* kLockFile = "/dev/shm/vyx-test-ports.lock";

/// Whether a TCP socket could bind `port` on all IPv4 interfaces now: no socket of the machine has it, in
/// any state (a connection waiting out its close included).
inline bool Bindable(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  const bool free = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) {
    ::close(fd);
  }
  return free;
}

/// What this process has handed out, and its hold on the lock file.
class Ledger {
public:
  /// The first of `count` consecutive ports, locked for this process and handed out by it once.
  int Take(int count) {
    std::lock_guard<std::mutex> guard(mutex);
    Open();
    if (count < 1 || count > kEnd - kFirst) {
      throw std::invalid_argument("vyx::test::FreePorts: cannot hand out " + std::to_string(count) + " ports");
    }
    // Ports end up taken for good only by processes that end; wait a while for them before giving up.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
      const int positions = kEnd - kFirst - count + 1;
      const int offset = std::uniform_int_distribution<int>(0, positions - 1)(random);
      for (int i = 0; i < positions; ++i) {
        const int first = kFirst + (offset + i) % positions;
        if (Usable(first, count) && Lock(first, count)) {
          if (AllBindable(first, count)) {
            for (int port = first; port < first + count; ++port) {
              handed.insert(port);
            }
            return first;
          }
          Unlock(first, count);
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    throw std::runtime_error("vyx::test::FreePorts: no " + std::to_string(count) + " consecutive free ports in " +
                             std::to_string(kFirst) + ".." + std::to_string(kEnd - 1) + " outside the kernel's " +
                             std::to_string(kernel_first) + ".." + std::to_string(kernel_last));
  }

private:
  void Open() {
    if (fd >= 0) {
      return;
    }
    fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
      throw std::runtime_error(std::string("vyx::test::FreePorts: cannot open ") + kLockFile + ": " +
                               std::strerror(errno));
    }
    ::fchmod(fd, 0666);  // test runs of other users lock in it too (the creator's umask may have narrowed it)
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    if (!(range >> kernel_first >> kernel_last)) {
      kernel_first = kernel_last = -1;
    }
  }

  /// Neither handed out before by this process (its own locks do not keep it from locking again) nor in
  /// the kernel's range.
  bool Usable(int first, int count) const {
    const int last = first + count - 1;
    if (kernel_first >= 0 && first <= kernel_last && last >= kernel_first) {
      return false;
    }
    const auto next = handed.lower_bound(first);
    return next == handed.end() || *next > last;
  }

  bool Lock(int first, int count) { return Set(F_WRLCK, first, count); }
  void Unlock(int first, int count) { Set(F_UNLCK, first, count); }
  bool Set(short type, int first, int count) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = first;
    lock.l_len = count;
    return ::fcntl(fd, F_SETLK, &lock) == 0;
  }

  /// A program that takes no part in the locks (another checkout's tests, a left-over child of a test that
  /// ended) may still hold a port of the span.
  static bool AllBindable(int first, int count) {
    for (int port = first; port < first + count; ++port) {
      if (!Bindable(port)) {
        return false;
      }
    }
    return true;
  }

  std::mutex mutex;
  int fd = -1;  // open for the life of the process: closing any descriptor of the file drops its locks
  int kernel_first = -1;
  int kernel_last = -1;
  std::set<int> handed;
  std::mt19937 random{std::random_device{}()};
};

inline Ledger& ProcessLedger() {
  static Ledger* ledger = new Ledger;  // never destroyed: ports stay handed out until the process ends
  return *ledger;
}

}  // namespace ports

/// The first of `count` consecutive ports that no other test process of the machine is handed out while
/// this one lives, that this process hands out once only, that nobody uses now, and that no socket the
/// kernel numbers itself can take. A broker's notification range of the test: FreePorts(span + 1).
inline int FreePorts(int count) { return ports::ProcessLedger().Take(count); }

/// A port of the test process alone (see FreePorts).
inline int FreePort() { return FreePorts(1); }

/// A TCP socket listening on a port of all IPv4 interfaces the kernel chose, for the life of the object.
class ListeningSocket {
public:
  ListeningSocket() : fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 1) == 0) {
      socklen_t length = sizeof address;
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
      port = ntohs(address.sin_port);
    }
  }
  ~ListeningSocket() { ::close(fd); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int fd;
  int port = 0;  // 0 when the socket could not listen
};

}  // namespace vyx::test
