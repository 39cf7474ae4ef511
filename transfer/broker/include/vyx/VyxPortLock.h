#pragma once

#include <string>

namespace vyx {

/// One broker per port number per host. The segments of a broker's streams are named by its port number
/// alone, so a second broker of that number (on another address of the host) would take over or remove the
/// segments of the first. A broker holds an exclusive advisory lock (flock) on a small file of its port
/// number in the shared-memory folder for as long as it may touch segments; the kernel drops the lock when
/// the holder ends, however it ends, so the segments a dead broker left behind are still handled by the
/// next one. The file records the holder's URI and process id for the message of a broker refused.
///
/// The file is writable by every user, so that a file left by a broker that ended without removing it is
/// taken, and recorded in, by the next broker of that port number whoever starts it. It is only ever removed
/// by its holder, while it holds the lock (in a sticky folder only when the holder's user made it); a taker
/// makes sure that the file it locked is still the one under the name.
///
/// Not thread safe; one object per broker.
class VyxPortLock {
public:
  enum class Outcome { taken, held, failed };

  /// The lock of `port` in `folder`, not taken yet.
  VyxPortLock(const std::string& folder, const std::string& port);
  /// Lets go of the lock if taken (see Release).
  ~VyxPortLock();

  VyxPortLock(const VyxPortLock&) = delete;
  VyxPortLock& operator=(const VyxPortLock&) = delete;

  /// The lock file of `port`: "vyx-" + port + ".lock", a name no stream segment of any port number has and
  /// that the search for segments left behind ("vyx-" + port + "_" ...) never meets.
  static std::string FileName(const std::string& port);

  /// Takes the lock without waiting and records `uri` and this process's id in the file. `held`: another
  /// broker holds it (Detail names it); `failed`: the file cannot be used (Detail says why).
  Outcome Take(const std::string& uri);
  /// After `held`: "the broker URI (process PID)" as the holder recorded it; after `failed`: the error.
  const std::string& Detail() const { return detail; }
  /// Removes the file and lets go of the lock; nothing when not taken.
  void Release();

private:
  std::string path;
  std::string detail;
  int fd = -1;
};

}  // namespace vyx
