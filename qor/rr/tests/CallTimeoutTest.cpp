/*
 * Checks how callTimeoutMs picks a call time-out in milliseconds from an optional ReplyTime QoS
 * entry and the wsn.rr.callTimeoutSec property.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <zan/qor/rr/detail/ClientAsyncImpl.h>

TEST(CallTimeout, ReplyTimeWinsOverThePropertyAndNeitherMeansNone) {
  using zan::qor::rr::detail::callTimeoutMs;
  using zan::qor::rr::detail::kNoCallTimeout;
  struct Case {
    std::optional<std::int64_t> replyTimeMs;
    std::optional<std::string> callTimeoutSec;
    std::int64_t expected;
  };
  // Property "3" alone gives 3 * 1000 = 3000; a ReplyTime, even 0, wins over it; no ReplyTime
  // together with no property or with "0" gives kNoCallTimeout.
  const Case cases[] = {
      {{}, {}, kNoCallTimeout}, {{}, "0", kNoCallTimeout}, {{}, "3", 3000},
      {500, "3", 500},          {0, {}, 0},                {0, "3", 0},
  };
  for (const auto& c : cases) {
    zan::qor::rr::qos::QosList qos;
    if (c.replyTimeMs) qos.push_back(std::make_shared<zan::qor::rr::qos::ReplyTime>(*c.replyTimeMs));
    zan::qor::Qor::Properties properties;
    if (c.callTimeoutSec) properties["wsn.rr.callTimeoutSec"] = *c.callTimeoutSec;
    EXPECT_EQ(callTimeoutMs(qos, properties), c.expected)
        << "reply time " << c.replyTimeMs.value_or(-1) << ", property " << c.callTimeoutSec.value_or("none");
  }
}
