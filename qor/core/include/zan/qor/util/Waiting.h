#pragma once
// Deadlines of the middleware's blocking calls, and the checks a caller may run while one waits.

#include <chrono>
#include <functional>

namespace zan::qor::util {

// Now plus `timeout` on the steady clock. A time-out longer than the clock can still count (nanoseconds in
// 64 bits reach about 292 years) is its last instant, a wait without end, rather than a sum that overflows
// into the past; one below zero is now.
inline std::chrono::steady_clock::time_point deadlineAfter(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  if (timeout <= std::chrono::milliseconds::zero()) return now;
  if (timeout >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + timeout;
}

// A check that the blocking waits of the calling thread run between slices of at most WAIT_CHECK_PERIOD, for
// as long as this object lives (the check set before comes back after it). A language binding sets one
// around a blocking call so that its program's own signal handling (Ctrl-C) runs while the call waits; an
// exception the check throws ends the wait and leaves the blocking call.
class WaitCheck {
 public:
  explicit WaitCheck(std::function<void()> check);
  ~WaitCheck();
  WaitCheck(const WaitCheck&) = delete;
  WaitCheck& operator=(const WaitCheck&) = delete;

  // The calling thread's check; null when it has none.
  static const std::function<void()>* current();

 private:
  std::function<void()> check;
  const std::function<void()>* before;
};

inline constexpr std::chrono::milliseconds WAIT_CHECK_PERIOD{50};

// Waits until `deadline` with `waitUntil(t)`, which waits until t at most and says whether the awaited thing
// has come; on a thread with a check, in slices with the check run between them (no lock may be held by
// `waitUntil` across them). True when the thing came, false when the deadline passed first.
template <class WaitUntil>
bool waitUntil(std::chrono::steady_clock::time_point deadline, WaitUntil&& waitUntil) {
  using Clock = std::chrono::steady_clock;
  const std::function<void()>* check = WaitCheck::current();
  if (check == nullptr) return waitUntil(deadline);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const Clock::time_point until =
        deadline > now && deadline - now > WAIT_CHECK_PERIOD ? now + WAIT_CHECK_PERIOD : deadline;
    if (waitUntil(until)) return true;
    if (until == deadline) return false;
    (*check)();
  }
}

}  // namespace zan::qor::util
