#pragma once

// A pause point for tests that force an interleaving with the reader thread's end. Not installed.

#include <atomic>

namespace vyx::test_hooks {

/// Called, when set, by a reader thread that has decided to end, just before it clears `reading`.
extern std::atomic<void (*)()> reader_ending;

}  // namespace vyx::test_hooks
