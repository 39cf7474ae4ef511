// Closing a request/reply client while a synchronous caller reads its own reply from the client's socket.
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <time.h>
#include <zmq.hpp>

#include <zan/qor/rr/detail/ClientAsyncImpl.h>

#include "rrtest.pb.h"

namespace qorrrtest {
struct Interface {};
}  // namespace qorrrtest

template <>
struct zan::qor::rr::WsnTypeHash<qorrrtest::Interface> {
  static constexpr std::uint32_t value = 0x5eed0011;
};

namespace {

using namespace std::chrono_literals;
using Client = zan::qor::rr::detail::ClientAsyncImpl<qorrrtest::Interface, qorrrtest::Request, qorrrtest::Reply>;

double ThreadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A server that takes requests and answers only when told to.
struct HeldServer {
  zmq::context_t context;
  zmq::socket_t socket{context, zmq::socket_type::router};
  std::vector<zmq::message_t> request;  // identity, topic-id frame, header, body

  HeldServer() {
    socket.set(zmq::sockopt::linger, 0);
    socket.set(zmq::sockopt::rcvtimeo, 20000);
    socket.bind("tcp://127.0.0.1:*");
  }
  std::string Uri() {
    const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
    return "wsn.rr://127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1) + "/test/Service";
  }
  bool Receive() {
    request.clear();
    do {
      request.emplace_back();
      if (!socket.recv(request.back())) return false;
    } while (socket.get(zmq::sockopt::rcvmore));
    return request.size() == 4;
  }
  void Answer() {
    zan::qor::wsn::rr::WsnHeader header;
    header.ParseFromArray(request[2].data(), static_cast<int>(request[2].size()));
    qorrrtest::Reply reply;
    reply.mutable_header()->set_completion_code(0);
    reply.set_text("answer");
    socket.send(request[0], zmq::send_flags::sndmore);
    socket.send(request[1], zmq::send_flags::sndmore);
    socket.send(zmq::buffer(header.SerializeAsString()), zmq::send_flags::sndmore);
    socket.send(zmq::buffer(reply.SerializeAsString()));
  }
};

}  // namespace

// The caller of a synchronous call reads the replies from the client's socket itself. A close from another
// thread ends its call at once with "Client disconnected", also while the flavour's event thread, which
// confirms the unregistration, is busy elsewhere and a reply is left waiting on the socket.
TEST(ClientClose, SynchronousCallerLeavesAtOnceWhileTheEventThreadIsBusy) {
  HeldServer server;
  auto qor = std::make_shared<zan::qor::WsnQor>(zan::qor::Qor::Properties{});
  const zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(60000)};
  auto client = std::make_shared<Client>(network::uri(server.Uri()), qos, zan::qor::Qor::Properties{}, qor);
  client->init();
  ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(20)), boost::future_status::ready);

  double caller_cpu = 0;
  auto call = std::async(std::launch::async, [&] {
    const double start = ThreadCpuSeconds();
    qorrrtest::Request request;
    request.set_text("question");
    auto reply = client->sendRequest(request, nullptr);
    client->awaitReplies([&] { return reply.is_ready(); }, std::chrono::steady_clock::now() + 60s);
    std::string outcome;
    try {
      outcome = reply.get().text();
    } catch (const std::exception& e) {
      outcome = e.what();
    }
    caller_cpu = ThreadCpuSeconds() - start;
    return outcome;
  });
  ASSERT_TRUE(server.Receive()) << "the request never arrived";

  std::promise<void> busy;
  std::promise<void> release;
  qor->post([&busy, done = release.get_future().share()] {
    busy.set_value();
    done.wait();
  });
  busy.get_future().wait();
  auto closing = std::async(std::launch::async, [&] { client->close(); });
  bool left = call.wait_for(5s) == std::future_status::ready;
  if (!left) {
    // The caller still waits for its reply, and the close has cleared the client's reading socket by now.
    server.Answer();
    left = call.wait_for(5s) == std::future_status::ready;
  }
  release.set_value();
  ASSERT_EQ(closing.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(call.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(left) << "the caller waited for the event thread (" << caller_cpu << " s of processor time)";
  EXPECT_EQ(call.get(), "Client disconnected");
}
