#include <zan/qor/util/Waiting.h>

#include <utility>

namespace zan::qor::util {

namespace {
// One for all libraries of the process: a check set by a language binding is run by the waits of the
// flavours' plug-ins.
thread_local const std::function<void()>* threadCheck = nullptr;
}  // namespace

WaitCheck::WaitCheck(std::function<void()> check_) : check(std::move(check_)), before(threadCheck) {
  threadCheck = &check;
}

WaitCheck::~WaitCheck() { threadCheck = before; }

const std::function<void()>* WaitCheck::current() { return threadCheck; }

}  // namespace zan::qor::util
