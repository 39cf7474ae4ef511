/*
 * Checks the description returned by both serviceDescription functions. The two texts must be
 * equal, 801 bytes long, end in a newline and contain no carriage return. The text must open with
 * the XML declaration and a comment opener. It must end with exactly the expected element lines,
 * preceded by the comment's closing line.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

namespace rc = zan::vyx::remotecontrol;

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

}  // namespace

TEST(RemoteControlInterfaceDefinition, DescriptionIsTheFixedDocument) {
  const std::string text = rc::RemoteControlRegistration::serviceDescription();
  EXPECT_EQ(text, rc::AsyncRemoteControlRegistration::serviceDescription());
  EXPECT_EQ(text.size(), 801u);
  ASSERT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string::npos);

  const auto all = lines(text);
  ASSERT_GE(all.size(), 21u);
  EXPECT_EQ(all.front(), R"(<?xml version="1.0" encoding="UTF-8"?>)");
  EXPECT_EQ(all[1], "<!--");
  EXPECT_NE(text.find("vyxremotecontrolicd.xml"), std::string::npos);

  const std::vector<std::string> body = {
      "<types>",
      R"(<package name="zan">)",
      R"(<package name="vyx">)",
      R"(<package name="remotecontrol">)",
      R"(<interface name="RemoteControlRegistration">)",
      R"(<method name="HandleRemoteCommand" returnType="string">)",
      R"(<argument name="image_widget_name" type="string">)",
      "</argument>",
      R"(<argument name="command_name" type="string">)",
      "</argument>",
      R"x(<argument name="command_arguments" type="string" arrayDimensions="(1)">)x",
      "</argument>",
      "</method>",
      "</interface>",
      "</package>",
      "</package>",
      "</package>",
      "</types>",
  };
  // The body is matched from the end, so comment text of any length passes. The two opening lines,
  // "-->" and the 18 body lines make 21 lines, the minimum that the assert above allows.
  const std::vector<std::string> tail(all.end() - static_cast<long>(body.size()), all.end());
  EXPECT_EQ(tail, body);
  EXPECT_EQ(all[all.size() - body.size() - 1], "-->");
}
