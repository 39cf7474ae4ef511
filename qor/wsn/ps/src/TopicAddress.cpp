/*
 * Turns a wsn.ps URI into a TopicAddress of host, port and topic path, and turns that address back
 * into a ZeroMQ tcp endpoint. Anything else is refused with an invalid_argument that names the URI
 * and the reason. The role changes what is accepted: only a publisher may use the host "*" or port
 * 0.
 */
#include "zan/qor/ps/wsn/TopicAddress.h"

#include <boost/url/parse.hpp>

#include <charconv>
#include <stdexcept>

namespace zan::qor::ps::wsn {
namespace {

constexpr std::size_t maxPathLength = 1024;

bool isTopicChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == '.';
}

[[noreturn]] void refuse(const std::string& uri, const std::string& why) {
    throw std::invalid_argument("invalid publish/subscribe URI '" + uri + "': " + why);
}

}  // namespace

// Example: "/a/b.c" passes, while "/", "/a/", "/a//b" and "/a b" fail. The reason is written to
// why only when why is non-null.
bool isValidTopicPath(const std::string& path, std::string* why) {
    auto fail = [why](const char* text) {
        if (why) *why = text;
        return false;
    };
    if (path.size() < 2 || path.front() != '/') return fail("the topic path must start with '/' and name a topic");
    if (path.size() > maxPathLength) return fail("the topic path is longer than 1024 characters");
    char previous = 0;
    for (std::size_t i = 1; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '/') {
            if (previous == '/') return fail("the topic path has an empty segment");
        } else if (!isTopicChar(c)) {
            return fail("the topic path may hold only letters, digits, '_', '-', '.' and '/'");
        }
        previous = c;
    }
    if (previous == '/') return fail("the topic path ends with '/'");
    return true;
}

TopicAddress TopicAddress::parse(const std::string& uri, Role role) {
    auto parsed = boost::urls::parse_uri(uri);
    if (!parsed) refuse(uri, "not a URI");
    const auto& u = *parsed;
    if (u.scheme() != "wsn.ps") refuse(uri, "the scheme must be wsn.ps");
    if (u.has_userinfo() || u.has_query() || u.has_fragment()) refuse(uri, "user, query and fragment are not allowed");

    TopicAddress address;
    address.host = std::string(u.encoded_host());
    if (address.host.empty()) refuse(uri, "no host");
    if (address.host == "*" && role == Role::Subscriber) refuse(uri, "a subscriber needs a host to connect to");
    // Besides topic characters, a host may hold '*', ':' and brackets, which cover the wildcard
    // and IPv6 literals.
    for (char c : address.host) {
        if (!(isTopicChar(c) || c == '*' || c == ':' || c == '[' || c == ']')) refuse(uri, "bad host");
    }

    const std::string portText(u.port());
    const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), address.port);
    // from_chars must consume the whole text, so an empty or overflowing port is refused. Example:
    // "0" passes for a publisher only, and "70000" fails for both roles.
    if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || address.port < (role == Role::Publisher ? 0 : 1) ||
        address.port > 65535) {
        refuse(uri, role == Role::Publisher ? "the port must be a number from 0 (any free port) to 65535"
                                            : "the port must be a number from 1 to 65535");
    }

    address.path = std::string(u.path());
    std::string why;
    if (!isValidTopicPath(address.path, &why)) refuse(uri, why);
    return address;
}

std::string TopicAddress::endpoint() const {
    return "tcp://" + host + ":" + (port == 0 ? std::string("*") : std::to_string(port));
}

}  // namespace zan::qor::ps::wsn
