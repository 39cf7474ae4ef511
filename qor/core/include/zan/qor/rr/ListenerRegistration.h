/*
 * Carries a registration's release function between owners by move only; moving it out empties the
 * source, and move assignment first releases whatever the target held.
 */
#pragma once

#include <functional>
#include <utility>

namespace zan::qor::rr {

// Move-only handle of a registered listener: destroying or resetting it ends the registration (its
// function runs once).
class ListenerRegistration {
 public:
  ListenerRegistration() = default;
  explicit ListenerRegistration(std::function<void()> release) : release_(std::move(release)) {}
  ListenerRegistration(ListenerRegistration&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  ListenerRegistration& operator=(ListenerRegistration&& other) noexcept {
    if (this != &other) {
      // Ends the registration held so far before taking over the other's; the self-check keeps a
      // handle from releasing itself.
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  ListenerRegistration(const ListenerRegistration&) = delete;
  ListenerRegistration& operator=(const ListenerRegistration&) = delete;
  ~ListenerRegistration() { reset(); }

  void reset() noexcept {
    // Emptying release_ before the call makes repeated or re-entrant resets do nothing; errors
    // thrown by release are swallowed so the destructor stays noexcept.
    if (auto release = std::exchange(release_, nullptr)) {
      try {
        release();
      } catch (...) {
      }
    }
  }
  explicit operator bool() const noexcept { return static_cast<bool>(release_); }

 private:
  std::function<void()> release_;
};

}  // namespace zan::qor::rr
