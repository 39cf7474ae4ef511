#pragma once
// The calling thread's loop executor: work queued there runs when that thread runs the executor (from
// Python: pyqorcpp.run_loop_executor). One per thread and process, shared by every module (it lives in
// libqor-python).

#include <boost/thread/executors/loop_executor.hpp>

namespace zan::qor::bindings {

boost::executors::loop_executor& getThreadLocalLoopExecutor();

}  // namespace zan::qor::bindings
