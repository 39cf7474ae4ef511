#include <zan/qor/bindings/LoopExecutor.h>

namespace zan::qor::bindings {

boost::executors::loop_executor& getThreadLocalLoopExecutor() {
  thread_local boost::executors::loop_executor executor;
  return executor;
}

}  // namespace zan::qor::bindings
