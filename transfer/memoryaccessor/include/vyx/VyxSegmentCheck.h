#pragma once

// A look at the POSIX object behind a segment name before anything maps it. Opening a segment with the
// segment library waits (up to minutes) while the object is empty or its header says it is still being
// built; any local user can leave such an object under a name in /dev/shm. This check reads the object's
// owner, size and header word without mapping it and without waiting.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace vyx {

enum class SegmentState {
  Missing,   // no object of that name
  Usable,    // ours, of the expected size, its header marks a finished segment
  Foreign,   // belongs to another user
  Unusable,  // ours (or unreadable), but empty, of another size, not a plain object, or not finished
};

/// Header word the segment library writes first into a segment once it has been built completely.
inline constexpr std::uint32_t kFinishedSegmentHeader = 2;

/// State of the object "/" + shm_id for a segment that must be expected_size bytes long.
inline SegmentState CheckSegmentObject(const std::string& shm_id, std::uint64_t expected_size) {
  const int fd = ::shm_open(("/" + shm_id).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
  if (fd < 0) {
    return errno == ENOENT ? SegmentState::Missing : SegmentState::Unusable;
  }
  SegmentState state = SegmentState::Unusable;
  struct stat st {};
  std::uint32_t header = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    state = SegmentState::Unusable;
  } else if (st.st_uid != ::geteuid()) {
    state = SegmentState::Foreign;
  } else if (static_cast<std::uint64_t>(st.st_size) == expected_size &&
             ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
             header == kFinishedSegmentHeader) {
    state = SegmentState::Usable;
  }
  ::close(fd);
  return state;
}

}  // namespace vyx
