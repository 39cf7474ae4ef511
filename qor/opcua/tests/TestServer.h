#pragma once
// An OPC UA server for tests, over open62541's server API: runs on its own thread on 127.0.0.1 (all
// interfaces) at a given port until destroyed. Methods are std::functions; nodes live in namespace 1.

#include <open62541/server.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace test::opcua {

class TestServer {
 public:
  using Method = std::function<UA_StatusCode(const UA_Variant* input, std::size_t inputSize, UA_Variant* output)>;
  struct Arg {
    const char* name;
    const UA_DataType* type;  // nullptr: any type (BaseDataType)
    int valueRank = UA_VALUERANK_SCALAR;
  };

  // Configures the server; nodes may be added before start().
  explicit TestServer(std::uint16_t port);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Starts serving on the server's thread; throws std::runtime_error when start-up fails.
  void start();
  void stop();

  UA_Server* server() { return server_; }
  std::uint16_t port() const { return port_; }

  // An object ns=1;s=<name> under the Objects folder.
  UA_NodeId addObject(const std::string& name);
  // A method of `object` with the given node id and declared arguments.
  void addMethod(const UA_NodeId& object, const UA_NodeId& id, const std::string& name, std::vector<Arg> inputs,
                 std::vector<Arg> outputs, Method method);
  // A scalar variable ns=1;s=<name> under `object` with an initial value (copied), readable and writable.
  void addVariable(const UA_NodeId& object, const std::string& name, const UA_Variant& initial);
  // Work done on the server thread every `periodMs` (for values that change by themselves).
  void every(int periodMs, std::function<void(UA_Server*)> task);

 private:
  static UA_StatusCode call(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* methodContext,
                            const UA_NodeId*, void*, std::size_t inputSize, const UA_Variant* input,
                            std::size_t outputSize, UA_Variant* output);

  std::uint16_t port_;
  UA_Server* server_ = nullptr;
  std::deque<Method> methods_;  // addresses stay put: they are the methods' contexts
  std::deque<std::function<void(UA_Server*)>> tasks_;
  std::atomic<bool> running_{false};
  std::thread thread_;
};

// Any port the kernel calls free right now on 127.0.0.1.
std::uint16_t freePort();

// The text of what `f` throws; "no error" when it returns.
inline std::string errorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

}  // namespace test::opcua
