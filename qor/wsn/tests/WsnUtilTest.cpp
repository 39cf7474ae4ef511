/*
 * Tests the WSN helpers: topic-name hashing, the 8-byte frame that carries a topic id and the
 * protocol version, hex output, and which URIs checkWsnUri accepts.
 */
#include <zan/qor/QorException.h>
#include <zan/qor/WsnQor.h>
#include <zan/qor/util/WsnUtil.h>

#include <gtest/gtest.h>

using namespace zan::qor;

TEST(WsnUtil, TopicIdFrameCarriesIdAndVersion) {
  auto id = util::topicNameHash("/viewer/RemoteControl");
  // The hash depends only on the characters, not on how the string was built.
  EXPECT_EQ(id, util::topicNameHash(std::string("/viewer") + "/" + "RemoteControl"));
  EXPECT_NE(id, util::topicNameHash("/broker/Broker1"));
  auto frame = util::createFrame0(id);
  ASSERT_EQ(frame.size(), 8u);
  EXPECT_EQ(util::getFrame0TopicId(frame), id);
  EXPECT_EQ(util::getFrame0Version(frame), WsnQor::WSN_VERSION);
  // A frame one byte short reads as version 0 rather than throwing.
  EXPECT_EQ(util::getFrame0Version(frame.substr(0, 7)), 0u);
  EXPECT_EQ(util::hexStr(std::string("\x01\xab", 2)), "01ab");
}

TEST(WsnUtil, UriCheck) {
  struct Case {
    const char* uri;
    // The two flags are the use the URI is checked for. Rejected cases cover a missing, empty or
    // too large port, another scheme, no authority, and a ps URI checked for rr. Port 0 passes.
    bool requestReply, publishSubscribe, accepted;
  } cases[] = {
      {"wsn.rr://127.0.0.1:5001/viewer/RemoteControl", true, false, true},
      {"wsn.rr://*:5001/broker", true, false, true},
      {"wsn.rr://*:0/broker", true, false, true},
      {"wsn.ps://*:5102/camera1", false, true, true},
      {"wsn.ps://*:5102/camera1", true, false, false},
      {"wsn.rr://host/broker", true, false, false},
      {"wsn.rr://host:99999/broker", true, false, false},
      {"wsn.rr://host:/broker", true, false, false},
      {"opc.tcp://host:4840/a", true, false, false},
      {"wsn.rr:/broker", true, false, false},
  };
  for (const auto& c : cases) {
    network::uri uri(c.uri);
    if (c.accepted)
      EXPECT_NO_THROW(util::checkWsnUri(uri, c.requestReply, c.publishSubscribe)) << c.uri;
    else
      EXPECT_THROW(util::checkWsnUri(uri, c.requestReply, c.publishSubscribe), QorException) << c.uri;
  }
}
