// The per-thread loop executor of libqor-python as pyqorcpp.run_loop_executor runs it, in an interpreter
// embedded in this program (which links libqor-python itself, as another module would).
#include <zan/qor/bindings/LoopExecutor.h>

#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace py = pybind11;
namespace b = zan::qor::bindings;

#if defined(VYX_SANITIZE_ADDRESS)
// The interpreter keeps much of its memory to the end on purpose.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace {

class LoopExecutorTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    interpreter = new py::scoped_interpreter();
    const char* build = std::getenv("VYX_TEST_BINARY_DIR");
    ASSERT_NE(build, nullptr);
    py::module_::import("sys").attr("path").attr("insert")(0, std::string(build) + "/lib");
    pyqorcpp = new py::module_(py::module_::import("pyqorcpp"));
  }
  static void TearDownTestSuite() {
    delete pyqorcpp;
    delete interpreter;
  }
  static void runLoopExecutor() { pyqorcpp->attr("run_loop_executor")(); }

  static inline py::scoped_interpreter* interpreter = nullptr;
  static inline py::module_* pyqorcpp = nullptr;
};

TEST_F(LoopExecutorTest, RunsOnlyTheWorkQueuedForTheCallingThreadThere) {
  auto& mine = b::getThreadLocalLoopExecutor();
  std::vector<std::thread::id> ran;
  bool otherIsOwn = false;
  std::thread other([&] {
    for (int i = 0; i < 3; ++i) {
      mine.submit([&ran] { ran.push_back(std::this_thread::get_id()); });
    }
    otherIsOwn = &b::getThreadLocalLoopExecutor() != &mine;
  });
  other.join();
  EXPECT_TRUE(otherIsOwn);
  EXPECT_TRUE(ran.empty()) << "work ran before the thread ran its executor";
  runLoopExecutor();
  EXPECT_EQ(ran, std::vector<std::thread::id>(3, std::this_thread::get_id()));
  runLoopExecutor();  // nothing left: returns at once
  EXPECT_EQ(ran.size(), 3u);
}

TEST_F(LoopExecutorTest, RunsTheWorkWithoutTheInterpreterLock) {
  // The work waits for a thread that takes the interpreter lock: it would wait forever (until the test's
  // time limit) if run_loop_executor kept the lock.
  std::string seen;
  b::getThreadLocalLoopExecutor().submit([&seen] {
    std::thread python([&seen] {
      py::gil_scoped_acquire lock;
      seen = py::str(py::module_::import("sys").attr("implementation").attr("name"));
    });
    python.join();
  });
  runLoopExecutor();
  EXPECT_EQ(seen, "cpython");
}

}  // namespace
