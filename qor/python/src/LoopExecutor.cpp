/*
 * Gives this library's callers the utility library's per-thread loop executor under the bindings
 * namespace.
 */
#include <zan/qor/bindings/LoopExecutor.h>
#include <zan/qor/util/LoopExecutor.h>

namespace zan::qor::bindings {

boost::executors::loop_executor& getThreadLocalLoopExecutor() {
  return zan::qor::util::getThreadLocalLoopExecutor();
}

}  // namespace zan::qor::bindings
