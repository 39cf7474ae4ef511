#pragma once

#include <zan/qor/Qor.h>
#include <zan/qor/Uri.h>
#include <zan/qor/util/Util.h>

#include <zmq.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// Besides these, <zan/qor/util/Util.h> (included) has getLongProperty and getReplyTimeQoS.
namespace zan::qor::util {

// Throws QorException unless the URI can be served by the wsn flavour: scheme "wsn.rr" (requestReply) or
// "wsn.ps" (publishSubscribe), or "wsn"; a host and a port from 1 to 65535 (0 allowed for a server that
// lets the system choose).
void checkWsnUri(const network::uri& uri, bool requestReply, bool publishSubscribe);

// "tcp://host:port" of a wsn URI.
std::string tcpEndpoint(const network::uri& uri);

// 32-bit FNV-1a hash of a topic path.
std::uint32_t topicNameHash(std::string_view path);

// Topic-id frame: topic id then protocol version, 4 bytes each, big-endian.
std::string createFrame0(std::uint32_t topicId);
// Both read a frame of at least 8 bytes (0 for a shorter one).
std::uint32_t getFrame0TopicId(std::string_view frame);
std::uint32_t getFrame0Version(std::string_view frame);
inline std::uint32_t getFrame0TopicId(const zmq::message_t& frame) { return getFrame0TopicId(frame.to_string_view()); }
inline std::uint32_t getFrame0Version(const zmq::message_t& frame) { return getFrame0Version(frame.to_string_view()); }

// The next frame of the message being read, without waiting (empty when none is there).
zmq::message_t readFrame(zmq::socket_t& socket);
bool getSocketHasRcvMore(zmq::socket_t& socket);
// Drops the rest of the message being read.
void discardFrames(zmq::socket_t& socket);
std::string getSocketIdentity(zmq::socket_t& socket);

std::string hexStr(std::string_view bytes);
inline std::string hexStr(const zmq::message_t& frame) { return hexStr(frame.to_string_view()); }

}  // namespace zan::qor::util
