// The remote-control mapping at the level of its frames: a real client against a scripted ROUTER, a scripted
// DEALER against a real server, time-outs and the client's shutdown.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <zmq.hpp>

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/qor/util/WsnUtil.h>

#include "RemoteControlTypeHash.h"
#include "TestServices.h"
#include "Vyxremotecontrolicd.pb.h"
#include "wsn.pb.h"

#include "../../../transfer/broker/tests/FreePort.h"

using namespace std::chrono_literals;
namespace pb = generated::wsn::zan::vyx::remotecontrol;
namespace wsnpb = zan::qor::wsn::rr;
using rctest::rc::RemoteControlRegistrationAsync;
using rctest::rc::RemoteControlRegistrationSync;

namespace {

// kNotYet is how long a call must stay unanswered to count as still pending. kSoon bounds every
// wait for something that must happen.
constexpr auto kNotYet = boost::chrono::milliseconds(150);
constexpr auto kSoon = boost::chrono::seconds(10);

// Each header field is set only when given. This lets a test send a header with no request id or
// no type hash, which the malformed-frame and type-hash cases need.
std::string header(std::optional<std::uint32_t> requestId, std::optional<std::uint32_t> typeHash = {}) {
  wsnpb::WsnHeader h;
  if (requestId) h.set_request_id(*requestId);
  if (typeHash) h.set_type_hash(*typeHash);
  return h.SerializeAsString();
}

// The completion code is always set, but the message and the return value only when given. Tests
// can therefore check has_exception_message and an unset retval separately.
std::string reply(std::uint32_t code, std::optional<std::string> message, std::optional<std::string> retval) {
  pb::RemoteControlRegistration_Reply r;
  r.mutable_header()->set_completion_code(code);
  if (message) r.mutable_header()->set_exception_message(*message);
  if (retval) r.mutable_data()->mutable_handleremotecommand()->set_retval(*retval);
  return r.SerializeAsString();
}

// The first frame of every message is built from the hash of the topic path. Both sides compare it
// whole, and the protocol-version test alters its eighth byte.
std::string topicFrame(const std::string& path = "/viewer/RemoteControl") {
  return zan::qor::util::createFrame0(zan::qor::util::topicNameHash(path));
}

// Waits up to limit for a message, then reads frames while rcvmore is set, so a multipart message
// is collected whole. An empty vector means nothing arrived in time.
std::vector<std::string> receiveMessage(zmq::socket_t& socket, std::chrono::milliseconds limit) {
  zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
  if (zmq::poll(&item, 1, limit) <= 0) return {};
  std::vector<std::string> frames;
  do {
    zmq::message_t frame;
    (void)socket.recv(frame);
    frames.push_back(frame.to_string());
  } while (socket.get(zmq::sockopt::rcvmore));
  return frames;
}

// Every frame except the last carries sndmore, so the receiver gets all frames as one message.
void sendMessage(zmq::socket_t& socket, const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i)
    socket.send(zmq::buffer(frames[i]), i + 1 < frames.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
}

// A ROUTER standing in for a server: it hands over each request and sends whatever frames a test scripts.
class ScriptedServer {
public:
  // Port 0 binds to a port the kernel chooses, which is read back from last_endpoint as the digits
  // after the last ':'. linger 0 lets the socket close at once, dropping unsent frames.
  explicit ScriptedServer(int port = 0) {
    router_.set(zmq::sockopt::linger, 0);
    router_.bind(port == 0 ? "tcp://127.0.0.1:*" : "tcp://127.0.0.1:" + std::to_string(port));
    const std::string endpoint = router_.get(zmq::sockopt::last_endpoint);
    port_ = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
  }
  int port() const { return port_; }
  std::string uri() const { return "wsn.rr://127.0.0.1:" + std::to_string(port_) + "/viewer/RemoteControl"; }

  struct Request {
    std::string peer;
    wsnpb::WsnHeader header;
    pb::RemoteControlRegistration_Request body;
  };
  // The next request (heartbeats are skipped).
  Request next() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto frames = receiveMessage(router_, 100ms);
      // Polls in 100 ms steps for up to 10 s. A ROUTER message carrying a request has four frames:
      // peer, topic, header and body. Any other frame count is skipped.
      if (frames.size() != 4) continue;
      Request request;
      request.peer = frames[0];
      EXPECT_EQ(frames[1], topicFrame());
      EXPECT_TRUE(request.header.ParseFromString(frames[2]));
      EXPECT_TRUE(request.body.ParseFromString(frames[3]));
      return request;
    }
    // With no request after 10 s, the test is marked failed and an empty Request is returned, so
    // the caller continues with request id 0 and empty fields.
    ADD_FAILURE() << "no request came";
    return {};
  }
  void send(const std::string& peer, std::vector<std::string> frames) {
    // A ROUTER routes by the first frame, so the peer identity is put in front of the scripted
    // frames.
    frames.insert(frames.begin(), peer);
    sendMessage(router_, frames);
  }
  void answer(const Request& request, const std::string& replyFrame) {
    // A reply is the topic frame, a header echoing the request id, and the reply body. The client
    // pairs replies with calls by that id.
    send(request.peer, {topicFrame(), header(request.header.request_id()), replyFrame});
  }

private:
  zmq::context_t context_;
  // Declared after context_ so that it is destroyed first, because the socket must be closed
  // before its context is torn down.
  zmq::socket_t router_{context_, zmq::socket_type::router};
  int port_ = 0;
};

// Passing no reply time leaves the QoS list empty. The close and destroy tests use this so that
// their calls stay pending until the client ends them. The client is returned only after
// asyncConnect has had up to kSoon to become ready.
template <typename T>
std::unique_ptr<T> client(const std::string& uri, std::optional<std::int64_t> replyTimeMs = 5000) {
  zan::qor::rr::qos::QosList qos;
  if (replyTimeMs) qos.push_back(std::make_shared<zan::qor::rr::qos::ReplyTime>(*replyTimeMs));
  zan::qor::loadQorForUri(uri, rctest::fastProperties());
  auto c = zan::qor::JexFactory::getClient<T>(uri, qos, rctest::fastProperties());
  EXPECT_EQ(c->asyncConnect().wait_for(kSoon), boost::future_status::ready);
  return c;
}

// The most specific class of the middleware's exception family that e belongs to.
std::string kind(const zan::qor::QorException& e) {
  if (dynamic_cast<const zan::qor::TimeoutException*>(&e)) return "Timeout";
  if (dynamic_cast<const zan::qor::IllegalStateException*>(&e)) return "IllegalState";
  if (dynamic_cast<const zan::qor::UnhandledRemoteException*>(&e)) return "UnhandledRemote";
  if (dynamic_cast<const zan::qor::DataEntityNullException*>(&e)) return "DataEntityNull";
  if (dynamic_cast<const zan::qor::HashMismatchException*>(&e)) return "HashMismatch";
  // The casts are tried in order, and the first match wins. An exception matching none of them is
  // reported as the base kind "Qor".
  return "Qor";
}

// Waits up to kSoon, then requires get() to throw a QorException of the expected kind and exact
// text. Returning a value fails the test.
void expectFailure(boost::future<std::string>& future, const std::string& expectedKind, const std::string& text) {
  ASSERT_EQ(future.wait_for(kSoon), boost::future_status::ready);
  try {
    future.get();
    ADD_FAILURE() << "no exception";
  } catch (const zan::qor::QorException& e) {
    EXPECT_EQ(kind(e), expectedKind) << e.what();
    EXPECT_EQ(e.what(), text);
  }
}

}  // namespace

TEST(RemoteControlWire, ClientSendsNumberedRequestsAndTurnsCompletionCodesIntoResults) {
  ScriptedServer server;
  auto c = client<RemoteControlRegistrationAsync>(server.uri());

  auto first = c->HandleRemoteCommand("image", "zoom", {"1", "2"});
  auto request = server.next();
  // A new client numbers its requests from 0 and adds one per call, which expectedId checks below
  // starting from 1.
  EXPECT_EQ(request.header.request_id(), 0u);
  // Every request carries the interface's type hash, which the server compares with its own before
  // calling the service.
  EXPECT_EQ(request.header.type_hash(), zan::vyx::remotecontrol::wsn::kRemoteControlTypeHash);
  const auto& in = request.body.data().handleremotecommand();
  EXPECT_EQ(in.image_widget_name(), "image");
  EXPECT_EQ(in.command_name(), "zoom");
  EXPECT_EQ(std::vector<std::string>(in.command_arguments().begin(), in.command_arguments().end()),
            (std::vector<std::string>{"1", "2"}));
  server.answer(request, reply(0, {}, "zoomed"));
  ASSERT_EQ(first.wait_for(kSoon), boost::future_status::ready);
  EXPECT_EQ(first.get(), "zoomed");

  // A bare ReplyHeader is serialized on its own and sent as the reply frame. The case below
  // expects it to succeed with an empty result.
  wsnpb::ReplyHeader bare;
  bare.set_completion_code(0);
  struct Case {
    std::string replyFrame;
    std::string error;  // empty: success
    std::string text;   // the result, or the error's text
  };
  // The codes map to exception classes: 7 to UnhandledRemote, 8 to DataEntityNull and 9 to
  // HashMismatch. Codes 4 and 6, and unknown codes such as 42, give the base QorException. Without
  // a message the text reads "Unknown error message", and a return value sent with a failure code
  // is ignored.
  const Case cases[] = {
      {reply(0, {}, {}), "", ""},
      {bare.SerializeAsString(), "", ""},
      {reply(4, "missing request frame", {}), "Qor", "Code:4 Message:missing request frame"},
      {reply(6, {}, {}), "Qor", "Code:6 Message:Unknown error message"},
      {reply(7, "boom", {}), "UnhandledRemote", "Code:7 Message:boom"},
      {reply(8, "null", {}), "DataEntityNull", "Code:8 Message:null"},
      {reply(9, {}, {}), "HashMismatch", "Code:9 Message:Unknown error message"},
      {reply(42, "odd", "ignored"), "Qor", "Code:42 Message:odd"},
  };
  std::uint32_t expectedId = 1;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text);
    auto future = c->HandleRemoteCommand("w", "c", {});
    auto r = server.next();
    EXPECT_EQ(r.header.request_id(), expectedId++);
    server.answer(r, k.replyFrame);
    ASSERT_EQ(future.wait_for(kSoon), boost::future_status::ready);
    try {
      const std::string value = future.get();
      EXPECT_EQ(k.error, "") << "succeeded with " << value;
      EXPECT_EQ(value, k.text);
    } catch (const zan::qor::QorException& e) {
      EXPECT_EQ(kind(e), k.error) << e.what();
      EXPECT_EQ(e.what(), k.text);
    }
  }
}

TEST(RemoteControlWire, MalformedRepliesAreDroppedAndTheCallStaysPending) {
  ScriptedServer server;
  auto c = client<RemoteControlRegistrationAsync>(server.uri());
  auto future = c->HandleRemoteCommand("w", "c", {});
  auto request = server.next();
  const std::uint32_t id = request.header.request_id();
  const std::string good = reply(0, {}, "right");
  const std::vector<std::vector<std::string>> malformed = {
      {topicFrame().substr(0, 7), header(id), good},   // topic-id frame too short
      {topicFrame()},                                  // header and reply missing
      {topicFrame(), header(id)},                      // reply missing
      {topicFrame(), "\xff\xff\xff", good},            // header does not parse
      {topicFrame(), header({}), good},                // no request id
      {topicFrame(), header(id), "\x08"},              // reply does not parse
      {topicFrame(), header(id + 100), reply(0, {}, "wrong")},  // no such call
  };
  // Each malformed message is dropped without ending the call. The future is still pending after
  // kNotYet, and the correct reply sent afterwards still completes it.
  for (const auto& frames : malformed) server.send(request.peer, frames);
  EXPECT_EQ(future.wait_for(kNotYet), boost::future_status::timeout);
  server.answer(request, good);
  ASSERT_EQ(future.wait_for(kSoon), boost::future_status::ready);
  EXPECT_EQ(future.get(), "right");
}

TEST(RemoteControlWire, ReplyOfAnotherProtocolVersionFailsEveryPendingCall) {
  ScriptedServer server;
  auto c = client<RemoteControlRegistrationAsync>(server.uri());
  auto first = c->HandleRemoteCommand("w", "1", {});
  auto second = c->HandleRemoteCommand("w", "2", {});
  auto request = server.next();
  std::string foreign = topicFrame();
  // Changing one byte of the topic frame stands for another protocol version. Unlike the malformed
  // frames above, this fails both pending calls, including the one whose request the server never
  // read.
  foreign[7] = static_cast<char>(foreign[7] + 1);
  server.send(request.peer, {foreign, header(request.header.request_id()), reply(0, {}, "x")});
  expectFailure(first, "Qor", "Client disconnected");
  expectFailure(second, "Qor", "Client disconnected");
}

TEST(RemoteControlWire, ServerChecksEachRequestBeforeCallingTheService) {
  rctest::ServedServer served;
  zmq::context_t context;
  zmq::socket_t dealer(context, zmq::socket_type::dealer);
  dealer.set(zmq::sockopt::linger, 0);
  dealer.connect("tcp://127.0.0.1:" + std::to_string(served.port()));

  pb::RemoteControlRegistration_Request valid;
  // mutable_header() alone creates an empty request header, so the message has a header with no
  // fields set.
  valid.mutable_header();
  auto* in = valid.mutable_data()->mutable_handleremotecommand();
  in->set_image_widget_name("w");
  in->set_command_name("c");
  pb::RemoteControlRegistration_Request noCommandName = valid;
  noCommandName.mutable_data()->mutable_handleremotecommand()->clear_command_name();
  pb::RemoteControlRegistration_Request noCase = valid;
  // Clearing the request oneof leaves the data with no operation chosen, which the server answers
  // with code 6 and no message.
  noCase.mutable_data()->clear_request();
  const auto hash = zan::vyx::remotecontrol::wsn::kRemoteControlTypeHash;

  struct Case {
    const char* what;
    std::optional<std::uint32_t> typeHash;
    std::optional<std::string> requestFrame;
    std::uint32_t code;
    std::optional<std::string> message;
    std::string retval;
  };
  // A type hash of 0, or none at all, is accepted like the matching one, and only a different
  // non-zero hash gets code 9. The missing-field case uses SerializePartialAsString, which skips
  // the required-field check that SerializeAsString makes.
  const Case cases[] = {
      {"matching type hash", hash, valid.SerializeAsString(), 0, {}, "w|c"},
      {"type hash 0", 0u, valid.SerializeAsString(), 0, {}, "w|c"},
      {"no type hash", {}, valid.SerializeAsString(), 0, {}, "w|c"},
      {"request frame missing", hash, {}, 4, "missing request frame", ""},
      {"other type hash", hash + 1, valid.SerializeAsString(), 9, "type hash mismatch", ""},
      {"required field missing", hash, noCommandName.SerializePartialAsString(), 4,
       "Invalid Request: Request parsing failed", ""},
      {"no operation chosen", hash, noCase.SerializeAsString(), 6, {}, ""},
  };
  // Ids start at 7 and count up, so each reply's request_id must come from its own request. A
  // server counting from 0 would not match.
  std::uint32_t id = 7;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::vector<std::string> frames = {topicFrame(), header(id, k.typeHash)};
    if (k.requestFrame) frames.push_back(*k.requestFrame);
    sendMessage(dealer, frames);
    auto answer = receiveMessage(dealer, 10s);
    // A DEALER receives no peer frame, so the reply is exactly topic, header and body.
    ASSERT_EQ(answer.size(), 3u);
    wsnpb::WsnHeader replyHeader;
    ASSERT_TRUE(replyHeader.ParseFromString(answer[1]));
    EXPECT_EQ(replyHeader.request_id(), id);
    pb::RemoteControlRegistration_Reply r;
    ASSERT_TRUE(r.ParseFromString(answer[2]));
    EXPECT_EQ(r.header().completion_code(), k.code);
    EXPECT_EQ(r.header().has_exception_message(), k.message.has_value());
    if (k.message) EXPECT_EQ(r.header().exception_message(), *k.message);
    // On failure retval reads as empty, because an unset protobuf string field returns its
    // default.
    EXPECT_EQ(r.data().handleremotecommand().retval(), k.retval);
    ++id;
  }
}

TEST(RemoteControlWire, CallsWithAReplyTimeTimeOut) {
  ScriptedServer server;
  // The scripted server never answers unless told to, so the 300 ms reply time expires and the
  // synchronous call throws TimeoutException with text "timeout".
  auto sync = client<RemoteControlRegistrationSync>(server.uri(), 300);
  try {
    sync->HandleRemoteCommand("w", "c", {});
    ADD_FAILURE() << "no time-out";
  } catch (const zan::qor::TimeoutException& e) {
    EXPECT_STREQ(e.what(), "timeout");
  }
  // The timed-out request still reached the server. It is kept here and answered late below.
  auto late = server.next();

  // The asynchronous client's future fails by the core's own time-out check.
  auto async = client<RemoteControlRegistrationAsync>(server.uri(), 300);
  auto future = async->HandleRemoteCommand("w", "c", {});
  expectFailure(future, "Timeout", "timeout");
  // Reads the asynchronous client's request, so it is not taken for the request of the synchronous
  // call further down.
  server.next();

  // A late reply disturbs nothing: the next call gets its own.
  server.answer(late, reply(0, {}, "late"));
  // The answer comes from another thread because the synchronous call below blocks. The late
  // reply's id has no pending call any more, so the call still gets "in time".
  std::thread answering([&] {
    auto r = server.next();
    server.answer(r, reply(0, {}, "in time"));
  });
  EXPECT_EQ(sync->HandleRemoteCommand("w", "c", {}), "in time");
  answering.join();
}

TEST(RemoteControlWire, ClosingFailsPendingCallsBeforeItReturns) {
  ScriptedServer server;
  // Without a reply time, the three calls stay pending until close() ends them.
  auto c = client<RemoteControlRegistrationAsync>(server.uri(), {});
  std::vector<boost::future<std::string>> pending;
  for (int i = 0; i < 3; ++i) pending.push_back(c->HandleRemoteCommand("w", "c", {}));
  // Reading all three requests makes sure each was sent before close().
  for (int i = 0; i < 3; ++i) server.next();

  c->close();
  for (auto& future : pending) {
    // is_ready right after close() shows that the futures were failed before close returned, not
    // later.
    ASSERT_TRUE(future.is_ready());
    expectFailure(future, "Qor", "Client disconnected");
  }
  c->close();  // a second close returns at once
  try {
    c->HandleRemoteCommand("w", "c", {});
    ADD_FAILURE() << "call after close";
  } catch (const zan::qor::IllegalStateException& e) {
    EXPECT_STREQ(e.what(), "ClientAsync closed");
  }
  // A closed client also refuses a new connect with IllegalStateException.
  EXPECT_THROW(c->asyncConnect(), zan::qor::IllegalStateException);

  // A synchronous caller blocked in a call is released by another thread's close().
  auto s = client<RemoteControlRegistrationSync>(server.uri(), {});
  std::thread caller([&] {
    try {
      s->HandleRemoteCommand("w", "c", {});
      ADD_FAILURE() << "no exception";
    } catch (const zan::qor::QorException& e) {
      EXPECT_STREQ(e.what(), "Client disconnected");
    }
  });
  // Waiting for the request ensures the caller is blocked in its call before close() runs on this
  // thread.
  server.next();
  s->close();
  caller.join();
}

TEST(RemoteControlWire, DestroyingAClientCompletesItsPendingCalls) {
  ScriptedServer server;
  std::vector<boost::future<std::string>> pending;
  {
    auto c = client<RemoteControlRegistrationAsync>(server.uri(), {});
    for (int i = 0; i < 3; ++i) pending.push_back(c->HandleRemoteCommand("w", "c", {}));
    server.next();
  }
  // The futures outlive the client. Destroying it with three calls pending, only one of them read
  // by the server, fails all three with "Client disconnected".
  for (auto& future : pending) expectFailure(future, "Qor", "Client disconnected");
}

TEST(RemoteControlWire, AsyncConnectIsReadyOnlyOnceAServerAnswers) {
  // A port of the test alone: one the kernel chose and let go of again could meanwhile be taken by any
  // outgoing connection (the client's own connection attempts to it included).
  const int port = vyx::test::FreePort();
  const std::string uri = "wsn.rr://127.0.0.1:" + std::to_string(port) + "/viewer/RemoteControl";
  zan::qor::loadQorForUri(uri, rctest::fastProperties());
  auto c = zan::qor::JexFactory::getClient<RemoteControlRegistrationAsync>(uri, {}, rctest::fastProperties());
  auto connected = c->asyncConnect();
  // Nothing listens on the port yet, so the connect future must still be pending after 500 ms.
  EXPECT_EQ(connected.wait_for(boost::chrono::milliseconds(500)), boost::future_status::timeout);
  EXPECT_THROW(c->asyncConnect(), zan::qor::QorException);  // one connect at a time

  // A server bound to the same port afterwards lets the earlier connect attempt complete within
  // kSoon.
  ScriptedServer server(port);
  EXPECT_EQ(connected.wait_for(kSoon), boost::future_status::ready);
  // Once connected, a new asyncConnect is ready at once instead of being refused like the one made
  // while connecting.
  EXPECT_EQ(c->asyncConnect().wait_for(boost::chrono::milliseconds(0)), boost::future_status::ready);
}
