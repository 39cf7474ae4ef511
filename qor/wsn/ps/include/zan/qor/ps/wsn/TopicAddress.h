#pragma once
// Where a publish/subscribe topic of the wsn flavour lives, taken from a "wsn.ps://HOST:PORT/path" URI.

#include <string>

namespace zan::qor::ps::wsn {

/// A checked topic address. The path names the topic; it is refused unless it is made of the characters
/// that every later user of a stream name accepts (letters, digits, '_', '-', '.', and '/' between segments).
struct TopicAddress {
    std::string host;  ///< "*" (every interface) for a publisher, a host name or address for a subscriber
    int port = 0;      ///< 0 lets a publisher bind any free port
    std::string path;  ///< "/camera1"

    enum class Role { Publisher, Subscriber };

    /// Parses and checks `uri`; throws std::invalid_argument with a message naming the fault.
    static TopicAddress parse(const std::string& uri, Role role);

    /// The ZeroMQ endpoint, "tcp://host:port" ("tcp://*:*" for a publisher on any free port).
    std::string endpoint() const;
};

/// Whether `path` may name a topic; `why` receives the reason when it may not.
bool isValidTopicPath(const std::string& path, std::string* why = nullptr);

}  // namespace zan::qor::ps::wsn
