// The broker URI rule of the broker application (its process behaviour is tested in app/tests).
#include "VyxDataBroker.h"

#include <gtest/gtest.h>

namespace {

TEST(DataBrokerUri, PortAndBrokerPath) {
  const struct {
    std::string uri;
    std::string port;
    bool valid;
    std::string result;  // the URI after the check
  } cases[] = {
      {"wsn.rr://*:5001", "5001", true, "wsn.rr://*:5001/broker"},
      {"wsn.rr://*:5001/broker", "5001", true, "wsn.rr://*:5001/broker"},
      {"wsn.rr://host:5001/", "5001", false, "wsn.rr://host:5001/"},
      {"wsn.rr://host:5001/broker/", "5001", false, "wsn.rr://host:5001/broker/"},
      {"wsn.rr://host:5001/x", "5001", false, "wsn.rr://host:5001/x"},
      {"wsn.rr://host/broker", "", false, "wsn.rr://host/broker"},
      {"5001", "5001", true, "5001/broker"},
      {"", "", true, "/broker"},
  };
  VyxDataBroker broker;
  for (const auto& c : cases) {
    int pos = -7;
    EXPECT_EQ(broker.ExtractPort(c.uri, pos), c.port) << c.uri;
    std::string uri = c.uri;
    EXPECT_EQ(broker.CheckPath(uri, pos), c.valid) << c.uri;
    EXPECT_EQ(uri, c.result);
  }
}

}  // namespace
