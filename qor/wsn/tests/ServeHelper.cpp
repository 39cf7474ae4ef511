// A server in a process of its own, for tests of clients whose server comes and goes: serves one service
// that never answers, at the URI given as the only argument, until it is killed (or for 30 s at most,
// should the test that started it fail before killing it).
#include "WsnTestSupport.h"

#include <cstdio>
#include <memory>
#include <thread>

namespace {

class NullEntity : public zan::qor::rr::WsnRrEntity {
 public:
  std::string serviceName() override { return "svc"; }
  std::string serviceDescription() override { return ""; }
  void processRequest(zmq::socket_t&, const std::string&, const std::string&, const std::string&,
                      const zan::qor::wsn::rr::WsnHeader&) override {}
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s SERVER_URI\n", argv[0]);
    return 2;
  }
  auto qor = std::make_shared<zan::qor::WsnQor>(wsntest::fastProperties());
  zan::qor::rr::WsnServer server(network::uri(argv[1]), {}, qor->withDefaults({}), qor);
  server.registerService("svc", std::make_shared<NullEntity>());
  std::thread guard([&server] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    server.stop();
  });
  guard.detach();
  server.run();
  std::_Exit(0);
}
