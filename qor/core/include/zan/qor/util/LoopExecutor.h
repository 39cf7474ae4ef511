#pragma once
// The calling thread's loop executor: work submitted to it runs when that thread runs the executor's queued
// closures (from Python: pyqorcpp.run_loop_executor). One per thread and process, shared by every library
// and module.

#include <boost/thread/executors/loop_executor.hpp>

namespace zan::qor::util {

boost::executors::loop_executor& getThreadLocalLoopExecutor();

}  // namespace zan::qor::util
