#include <zan/qor/util/TestHooks.h>

namespace zan::qor::test_hooks {

// Null until a test stores a function, so the event thread skips the hook.
std::atomic<void (*)()> before_connection_listeners{nullptr};

}  // namespace zan::qor::test_hooks
