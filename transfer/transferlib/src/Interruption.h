#pragma once
// A registration and the wait check of its calling thread (zan::qor::util::WaitCheck: how a language
// binding runs its program's signal handling, Ctrl-C, while a call waits).

#include <zan/qor/util/Waiting.h>

#include <boost/thread/future.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <utility>

namespace vyx::detail {

/// Lives on the calling thread for the whole of a registration. Its waits for the broker run the caller's
/// check between slices; what the check throws ends the wait as Interrupted, which is no std::exception, so
/// that it passes the library's handling of broker failures up to the registration, which undoes what it
/// made and lets the check's own exception leave (Rethrow). The call that makes the broker register is
/// never cut (Uncut): its answer tells whether there is a registration to undo. Without a check of the
/// caller nothing changes.
class Interruption {
public:
  struct Interrupted {};

  Interruption() : outer(zan::qor::util::WaitCheck::current()), before(current) {
    current = this;
    if (outer != nullptr) {
      check.emplace([this] { Check(); });
    }
  }
  ~Interruption() {
    check.reset();
    current = before;
  }
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  /// Runs the caller's check, unless held back; throws Interrupted when it throws, and from then on.
  void Check() {
    if (held) {
      return;
    }
    if (caught) {
      throw Interrupted{};
    }
    if (outer == nullptr) {
      return;
    }
    try {
      (*outer)();
    } catch (...) {
      caught = std::current_exception();
      throw Interrupted{};
    }
  }

  bool Caught() const { return static_cast<bool>(caught); }
  [[noreturn]] void Rethrow() const { std::rethrow_exception(caught); }

  /// Runs `work` with the check held back: the undoing of an interrupted registration.
  template <class Work>
  void HeldBack(Work&& work) {
    Hold hold(this);
    std::forward<Work>(work)();
  }

  /// Runs `call`, a broker call that may register, with the check of the registration under way on this
  /// thread (if any) held back; a check that threw before stops it from being made at all.
  template <class Call>
  static decltype(auto) Uncut(Call&& call) {
    if (current != nullptr) {
      current->Check();
    }
    Hold hold(current);
    return std::forward<Call>(call)();
  }

private:
  class Hold {
  public:
    explicit Hold(Interruption* interruption) : interruption(interruption) {
      if (interruption != nullptr) {
        was = interruption->held;
        interruption->held = true;
      }
    }
    ~Hold() {
      if (interruption != nullptr) {
        interruption->held = was;
      }
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    Interruption* interruption;
    bool was = false;
  };

  static inline thread_local Interruption* current = nullptr;
  const std::function<void()>* outer;
  Interruption* before;
  std::exception_ptr caught;
  bool held = false;
  std::optional<zan::qor::util::WaitCheck> check;  // last: gone first
};

/// Runs `registration` (1: registered) on the calling thread under an Interruption. When the caller's check
/// threw, `undo` takes back what the registration made, with the check held back, and the check's exception
/// leaves; a registration that succeeded runs the check once more, since the waits of its last steps may
/// have been too short to run it.
template <class Registration, class Undo>
int RegisterInterruptibly(Registration&& registration, Undo&& undo) {
  Interruption interruption;
  int rc = -1;
  try {
    rc = std::forward<Registration>(registration)();
    if (rc == 1) {
      interruption.Check();
    }
  } catch (const Interruption::Interrupted&) {
  }
  if (interruption.Caught()) {
    interruption.HeldBack(std::forward<Undo>(undo));
    interruption.Rethrow();
  }
  return rc;
}

/// Waits at most `limit` for the broker connection `connected` to be made; false when it failed or did not
/// come. Runs the calling thread's wait check meanwhile.
inline bool ConnectedWithin(boost::future<void>& connected, std::chrono::milliseconds limit) {
  const bool ready =
      zan::qor::util::waitUntil(zan::qor::util::deadlineAfter(limit), [&](std::chrono::steady_clock::time_point until) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        return connected.wait_for(boost::chrono::milliseconds(std::max<long long>(left.count(), 0))) ==
               boost::future_status::ready;
      });
  return ready && !connected.has_exception();
}

}  // namespace vyx::detail
