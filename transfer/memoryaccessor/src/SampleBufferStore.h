#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

namespace vyx {

/// Storage of large samples a reader's copies gave back when they were deleted, for its next copies. It
/// holds a few at most: a copy the reader's caller keeps is simply not given back.
class SampleBufferStore {
public:
  /// Storage smaller than this is left to the allocator, which keeps such blocks at hand itself.
  static constexpr std::size_t kSmallest = std::size_t{1} << 20;
  /// Storage held at most; the oldest goes when more comes back. One is enough for a reader that lets go of
  /// a sample before or after it reads the next, and holds no more than one sample's worth idle.
  static constexpr std::size_t kMostHeld = 1;

  /// An empty vector whose capacity is at least `size` and at most twice that, from what was given back;
  /// an empty vector without storage when none fits or `size` is small.
  std::vector<unsigned char> Take(std::size_t size);
  /// Keeps the storage of `bytes` for a later Take (small storage is freed).
  void Give(std::vector<unsigned char>&& bytes);

private:
  std::mutex mutex;
  std::vector<std::vector<unsigned char>> held;  // oldest first
};

}  // namespace vyx
