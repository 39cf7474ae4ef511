#include "vyx/VyxPortLock.h"

#include "BrokerSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace vyx {

namespace {

// A holder writes its record right after it takes the lock; a broker refused in between waits this long for
// it before it names the holder without it.
constexpr std::chrono::milliseconds RECORD_WAIT{1000};
constexpr std::chrono::milliseconds RECORD_POLL{10};
constexpr std::size_t MAX_RECORD = 4096;
// Writable by every user whatever the umask of the broker that made it: a broker that ends without removing
// it (killed, crashed) leaves it behind, and the next broker of that port number, whoever starts it, must
// lock it and record itself in it. Writing it lets another user only change what a refused broker shows of
// the record (escaped, and at most MAX_RECORD bytes of it); locking it needs no more than reading it, and
// the name is removed only by the file's owner (the folder is sticky).
constexpr mode_t FILE_MODE = 0666;

std::string ErrorText(const std::string& path, int error) { return path + ": " + std::strerror(error); }

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether `fd` is the file under `path` now (a holder letting go removes the name before it unlocks).
bool StillNamed(int fd, const std::string& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 && SameFile(opened, named);
}

// Whether the process of the recorded id no longer exists.
bool Gone(const std::string& pid) {
  char* end = nullptr;
  const long id = std::strtol(pid.c_str(), &end, 10);
  return id > 0 && end != pid.c_str() && *end == '\0' && ::kill(static_cast<pid_t>(id), 0) != 0 && errno == ESRCH;
}

// "the broker URI (process PID)" from the record "URI\nPID\n" of the holder of `fd`.
std::string HolderOf(int fd) {
  const auto end = std::chrono::steady_clock::now() + RECORD_WAIT;
  for (;;) {
    char buffer[MAX_RECORD];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    const std::string record(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    const std::size_t first = record.find('\n');
    if (first != std::string::npos && first + 1 < record.size() && record.back() == '\n') {
      const std::string pid = record.substr(first + 1, record.size() - first - 2);
      // A holder that may not write the file (another user's, left by a dead broker) keeps the dead one's
      // record: a process that is gone is not named as the holder.
      if (!Gone(pid)) {
        return "the broker " + brokersupport::PeerText(record.substr(0, first)) + " (process " +
               brokersupport::PeerText(pid) + ")";
      }
    }
    if (std::chrono::steady_clock::now() >= end) {
      return "a broker that recorded no URI";
    }
    std::this_thread::sleep_for(RECORD_POLL);
  }
}

}  // namespace

VyxPortLock::VyxPortLock(const std::string& folder, const std::string& port) : path(folder + "/" + FileName(port)) {}

VyxPortLock::~VyxPortLock() { Release(); }

std::string VyxPortLock::FileName(const std::string& port) { return "vyx-" + port + ".lock"; }

VyxPortLock::Outcome VyxPortLock::Take(const std::string& uri) {
  if (fd >= 0) {
    return Outcome::taken;
  }
  detail.clear();
  // A link is never followed. The file is opened without O_CREAT when it is there: a host that protects
  // regular files in sticky folders refuses O_CREAT on another user's file even where its mode allows writing.
  for (int attempt = 0; attempt < 100; ++attempt) {
    bool writable = true;
    int opened = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0 && errno == ENOENT) {
      opened = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, FILE_MODE);
      if (opened < 0 && errno == EEXIST) {
        continue;  // made meanwhile by another broker
      }
    } else if (opened < 0 && errno == EACCES) {
      // Another user's file that only its owner may write (made by an older broker) is locked through a
      // descriptor for reading; the record then stays the one it holds.
      opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      writable = false;
    }
    if (opened < 0) {
      detail = ErrorText(path, errno);
      return Outcome::failed;
    }
    struct stat st {};
    if (::fstat(opened, &st) != 0 || !S_ISREG(st.st_mode)) {
      detail = path + ": not a regular file";
      ::close(opened);
      return Outcome::failed;
    }
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != FILE_MODE) {
      ::fchmod(opened, FILE_MODE);  // the umask narrowed it (or an older broker made it)
    }
    if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EWOULDBLOCK) {
        detail = HolderOf(opened);
      } else {
        detail = ErrorText(path, error);
      }
      ::close(opened);
      return error == EWOULDBLOCK ? Outcome::held : Outcome::failed;
    }
    if (!StillNamed(opened, path)) {
      ::close(opened);  // locked a file its holder removed meanwhile: lock the one under the name now
      continue;
    }
    fd = opened;
    if (writable) {
      // Emptied first: a broker refused meanwhile waits for this record rather than reading a dead holder's.
      const std::string record = uri + "\n" + std::to_string(::getpid()) + "\n";
      const bool recorded = ::ftruncate(fd, 0) == 0 &&
                            ::pwrite(fd, record.data(), record.size(), 0) == static_cast<ssize_t>(record.size());
      (void)recorded;  // the lock holds without the record; a broker refused then names no URI
    }
    return Outcome::taken;
  }
  detail = path + ": replaced again and again while being locked";
  return Outcome::failed;
}

void VyxPortLock::Release() {
  if (fd < 0) {
    return;
  }
  if (StillNamed(fd, path)) {
    ::unlink(path.c_str());
  }
  ::close(fd);
  fd = -1;
}

}  // namespace vyx
