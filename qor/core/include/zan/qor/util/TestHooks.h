#pragma once
// Pause points for tests that force an interleaving with the middleware's own threads. Nothing sets them
// outside tests. Defined in the core library, so that the executable and the plug-ins it loads share them.

#include <atomic>

namespace zan::qor::test_hooks {

/// Called, when set, on a request/reply client's event thread once its connection is made and the callers
/// waiting for it are woken, before the client's connection listeners hear of it.
extern std::atomic<void (*)()> before_connection_listeners;

}  // namespace zan::qor::test_hooks
