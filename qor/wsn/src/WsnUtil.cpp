/*
 * Helpers for wsn URIs, wire frames and ZeroMQ sockets. checkWsnUri vets a URI's scheme, host and
 * port, throwing QorException on failure, and tcpEndpoint turns such a URI into a ZeroMQ tcp
 * endpoint. topicNameHash turns a path into a topic id. createFrame0 packs that id and
 * WsnQor::WSN_VERSION into the 8-byte first frame of a message, and getFrame0TopicId and
 * getFrame0Version unpack it. The socket helpers read frames without blocking, test for more
 * parts, drop the rest of a message, and fetch a socket's routing id.
 */
#include <zan/qor/QorException.h>
#include <zan/qor/WsnQor.h>
#include <zan/qor/util/WsnUtil.h>

#include <charconv>

namespace zan::qor::util {

namespace {
// Never returns: always throws, with the reason and the whole URI in the message.
[[noreturn]] void reject(const network::uri& uri, const std::string& why) {
  throw QorException("invalid wsn URI: " + why + ". Uri:" + uri.string());
}

// Writes the most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04.
void putBigEndian(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// Reads only the first four bytes, so callers must make sure there are at least four; both frame0
// readers check for eight.
std::uint32_t getBigEndian(std::string_view bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[i]);
  return value;
}
}  // namespace

void checkWsnUri(const network::uri& uri, bool requestReply, bool publishSubscribe) {
  auto scheme = uri.scheme();
  // A plain "wsn" scheme always passes; "wsn.rr" passes only with requestReply and "wsn.ps" only
  // with publishSubscribe.
  bool schemeOk = scheme == "wsn" || (requestReply && scheme == "wsn.rr") || (publishSubscribe && scheme == "wsn.ps");
  if (!schemeOk) reject(uri, "scheme \"" + std::string(scheme) + "\" not served here");
  if (uri.host().empty()) reject(uri, "no host");
  auto port = uri.port();
  unsigned value = 0;
  auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  // The port must be all decimal digits and at most 65535: "", "-1", "80x" and "70000" are
  // rejected, while "0" passes.
  if (port.empty() || error != std::errc() || end != port.data() + port.size() || value > 65535)
    reject(uri, "no valid port");
}

std::string tcpEndpoint(const network::uri& uri) {
  std::string port(uri.port());
  return "tcp://" + std::string(uri.host()) + ":" + (port == "0" ? std::string("*") : port);
}

// Xors each byte in and then multiplies, wrapping modulo 2^32; an empty path gives the start
// value, and different paths can collide.
std::uint32_t topicNameHash(std::string_view path) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char c : path) {
    hash ^= c;
    hash *= 16777619u;
  }
  return hash;
}

std::string createFrame0(std::uint32_t topicId) {
  std::string frame;
  frame.reserve(8);
  putBigEndian(frame, topicId);
  putBigEndian(frame, WsnQor::WSN_VERSION);
  return frame;
}

// A frame shorter than 8 bytes gives 0, which looks the same as a real topic id of 0.
std::uint32_t getFrame0TopicId(std::string_view frame) { return frame.size() < 8 ? 0 : getBigEndian(frame); }

std::uint32_t getFrame0Version(std::string_view frame) {
  return frame.size() < 8 ? 0 : getBigEndian(frame.substr(4));
}

zmq::message_t readFrame(zmq::socket_t& socket) {
  zmq::message_t frame;
  // Reading does not block, so "nothing waiting" and "an empty frame" both come back as an empty
  // message.
  if (!socket.recv(frame, zmq::recv_flags::dontwait)) return zmq::message_t();
  return frame;
}

bool getSocketHasRcvMore(zmq::socket_t& socket) { return socket.get(zmq::sockopt::rcvmore) != 0; }

// Stops early if a non-blocking read finds nothing, so parts that have not arrived yet are left on
// the socket.
void discardFrames(zmq::socket_t& socket) {
  while (getSocketHasRcvMore(socket)) {
    zmq::message_t frame;
    if (!socket.recv(frame, zmq::recv_flags::dontwait)) break;
  }
}

std::string getSocketIdentity(zmq::socket_t& socket) { return socket.get(zmq::sockopt::routing_id); }

// Writes two lowercase digits per byte, high nibble first, so "\x1f" becomes "1f"; an empty input
// gives "".
std::string hexStr(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    text.push_back(digits[c >> 4]);
    text.push_back(digits[c & 15]);
  }
  return text;
}

}  // namespace zan::qor::util
