/*
 * Checks TopicAddress::parse against two tables of URIs paired with a role, one it must accept and
 * one it must refuse. Accepted rows compare host, port, path and endpoint(). Refused rows require
 * a std::invalid_argument whose message holds both a reason fragment and the URI itself.
 */
#include <zan/qor/ps/wsn/TopicAddress.h>

#include <gtest/gtest.h>

using zan::qor::ps::wsn::TopicAddress;
using Role = TopicAddress::Role;

TEST(TopicAddress, ParsesWhatPublishersAndSubscribersUse) {
    struct Row {
        const char* uri;
        Role role;
        const char* host;
        int port;
        const char* path;
        const char* endpoint;
    };
    const Row rows[] = {
        {"wsn.ps://*:5102/camera1", Role::Publisher, "*", 5102, "/camera1", "tcp://*:5102"},
        {"wsn.ps://*:0/a/b-c_d.e", Role::Publisher, "*", 0, "/a/b-c_d.e", "tcp://*:*"},
        {"wsn.ps://127.0.0.1:5103/camera1", Role::Subscriber, "127.0.0.1", 5103, "/camera1", "tcp://127.0.0.1:5103"},
        {"wsn.ps://host-1.example:6000/S", Role::Subscriber, "host-1.example", 6000, "/S", "tcp://host-1.example:6000"},
    };
    for (const auto& row : rows) {
        const auto address = TopicAddress::parse(row.uri, row.role);
        // Streaming the URI names the failing row, since one test covers every row.
        EXPECT_EQ(address.host, row.host) << row.uri;
        EXPECT_EQ(address.port, row.port) << row.uri;
        EXPECT_EQ(address.path, row.path) << row.uri;
        EXPECT_EQ(address.endpoint(), row.endpoint) << row.uri;
    }
}

TEST(TopicAddress, RefusesWhatWouldNotMakeATopic) {
    struct Row {
        const char* uri;
        Role role;
        const char* reason;
    };
    // The same URI can be accepted or refused by role: "*" or port 0 passes for a publisher but
    // fails for a subscriber.
    const Row rows[] = {
        {"wsn.ps://*:5102/", Role::Publisher, "name a topic"},
        {"wsn.ps://*:5102", Role::Publisher, "name a topic"},
        {"wsn.ps://*:5102/bad%20name", Role::Publisher, "only letters"},
        {"wsn.ps://*:5102/a;rm", Role::Publisher, "only letters"},
        {"wsn.ps://*:5102/a//b", Role::Publisher, "empty segment"},
        {"wsn.ps://*:5102/a/", Role::Publisher, "ends with"},
        {"wsn.ps://*:-1/camera1", Role::Publisher, "not a URI"},
        {"wsn.ps://*:70000/camera1", Role::Publisher, "port"},
        {"wsn.ps://h:0/camera1", Role::Subscriber, "port"},
        {"wsn.ps://*:5102/camera1", Role::Subscriber, "needs a host"},
        {"wsn.rr://*:5102/camera1", Role::Publisher, "scheme"},
        {"wsn.ps://*:5102/camera1?x=1", Role::Publisher, "query"},
        {"not a uri", Role::Publisher, "not a URI"},
    };
    for (const auto& row : rows) {
        try {
            TopicAddress::parse(row.uri, row.role);
            // Reaching this line means parse returned instead of throwing.
            ADD_FAILURE() << row.uri << " accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(row.reason), std::string::npos) << row.uri << ": " << e.what();
            // Refusals must quote the offending URI so the error can be traced to its input.
            EXPECT_NE(std::string(e.what()).find(row.uri), std::string::npos) << e.what();
        }
    }
    // An over-long path is refused too; only the exception type is checked here, not its message.
    EXPECT_THROW(TopicAddress::parse("wsn.ps://*:1/" + std::string(1100, 'a'), Role::Publisher),
                 std::invalid_argument);
}
