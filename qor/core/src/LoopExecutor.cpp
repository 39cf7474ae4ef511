/*
 * One executor per thread, created on that thread's first call and destroyed when the thread
 * exits.
 */
#include <zan/qor/util/LoopExecutor.h>

namespace zan::qor::util {

boost::executors::loop_executor& getThreadLocalLoopExecutor() {
  thread_local boost::executors::loop_executor executor;
  return executor;
}

}  // namespace zan::qor::util
