/*
 * Validates opcua.rr and opcua.ps URIs and parses the comma-separated, percent-encoded node ids in
 * their fragment with open62541. It also reads typed QOR properties, converts OPC UA time stamps
 * to Unix seconds, and checks the data types of received variants. URI problems throw
 * std::invalid_argument naming the URI. Bad property values and type mismatches go through
 * throw_exception as std::runtime_error.
 */
#include <zan/qor/OpcUaUriHelper.h>
#include <zan/qor/QorException.h>
#include <zan/qor/icd/opcua/TypeCheck.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <boost/lexical_cast.hpp>
#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include <algorithm>
#include <stdexcept>

namespace zan::qor {

bool OpcUaUriHelper::isReqResUri(const network::uri& uri) { return uri.scheme() == "opcua.rr"; }
bool OpcUaUriHelper::isPubSubUri(const network::uri& uri) { return uri.scheme() == "opcua.ps"; }

namespace util {

namespace {
[[noreturn]] void refuse(const std::string& why, const network::uri& uri) {
  throw std::invalid_argument(why + " Uri:" + uri.string());
}
}  // namespace

void checkUri(const network::uri& uri, bool allowQuery, bool requireFragment) {
  if (!OpcUaUriHelper::isReqResUri(uri) && !OpcUaUriHelper::isPubSubUri(uri))
    refuse("URI scheme must be opcua.rr or opcua.ps.", uri);
  // An '@' in the authority marks user information, which the URI may not carry.
  if (uri.authority().find('@') != std::string_view::npos) refuse("URI must not carry user information.", uri);
  if (uri.host().empty()) refuse("URI has no host.", uri);
  // Port 0 counts as no port.
  if (!uri.has_port() || uri.port_number() == 0) refuse("URI has no port.", uri);
  if (!allowQuery && uri.has_query()) refuse("URI must not have a query.", uri);
  if (requireFragment && !uri.has_fragment()) refuse("URI has no fragment with node ids.", uri);
}

std::vector<UaCpp<UA_NodeId>> getNodeIds(const network::uri& uri) {
  std::vector<UaCpp<UA_NodeId>> ids;
  std::string_view fragment = uri.fragment();
  // An empty fragment yields no ids, but a non-empty one must consist only of valid ids.
  if (fragment.empty()) return ids;
  std::size_t start = 0;
  // `<=` makes the loop visit the piece after the last comma. For "i=1,i=2" (size 7) it reads
  // [0,3) and [4,7), then start becomes 8 and the loop ends. For "i=1," the fourth position yields
  // an empty piece, which is refused below.
  while (start <= fragment.size()) {
    std::size_t end = fragment.find(',', start);
    if (end == std::string_view::npos) end = fragment.size();
    std::string_view piece = fragment.substr(start, end - start);
    // Fails on a '%' not followed by two hex digits.
    auto encoded = boost::urls::make_pct_string_view(piece);
    if (!encoded) refuse("invalid percent-encoding in node id \"" + std::string(piece) + "\".", uri);
    boost::urls::decode_view decoded = **encoded;
    std::string text(decoded.begin(), decoded.end());
    UaCpp<UA_NodeId> id;
    // The UA_String points into `text` without copying it, so `text` must live until the parse is
    // done. The parsed id is owned by the UaCpp wrapper.
    UA_String uaText{text.size(), reinterpret_cast<UA_Byte*>(text.data())};
    if (text.empty() || UA_NodeId_parse(id.get(), uaText) != UA_STATUSCODE_GOOD)
      refuse("invalid node id \"" + text + "\" in URI fragment.", uri);
    ids.push_back(std::move(id));
    start = end + 1;
  }
  return ids;
}

std::string nodeIdToString(const UA_NodeId& id) {
  UA_String out = UA_STRING_NULL;
  // Returns "?" if printing fails, so callers always get printable text. On success `out` is
  // allocated by the print call and freed below.
  if (UA_NodeId_print(&id, &out) != UA_STATUSCODE_GOOD) return "?";
  std::string text(reinterpret_cast<const char*>(out.data), out.length);
  UA_String_clear(&out);
  return text;
}

template <class T>
T getQorProperty(const Qor::Properties& properties, const std::string& name, T dflt) {
  // A missing property yields the default. A present one must convert: for example "two" for an
  // int throws, naming the property and its value. lexical_cast to bool accepts only "0" and "1".
  auto it = properties.find(name);
  if (it == properties.end()) return dflt;
  try {
    return boost::lexical_cast<T>(it->second);
  } catch (const boost::bad_lexical_cast&) {
    throw_exception(std::runtime_error("invalid value for QOR property \"" + name + "\": " + it->second));
  }
}
// The template body lives here, so only these two instantiations can be used from other files.
template int getQorProperty<int>(const Qor::Properties&, const std::string&, int);
template bool getQorProperty<bool>(const Qor::Properties&, const std::string&, bool);

// OPC UA counts the picoseconds of a time stamp in units of 10 ps (0 to 9999 below one 100 ns tick).
double unixTimestamp(UA_DateTime time, UA_UInt16 picoseconds) {
  // UA_DateTime counts 100 ns ticks. Subtracting the Unix epoch and dividing by UA_DATETIME_SEC
  // gives Unix seconds, so epoch + 1700000000 s with 0 ps gives 1700000000.0, and 9999 picoseconds
  // units add just under one tick.
  return static_cast<double>(time - UA_DATETIME_UNIX_EPOCH) / UA_DATETIME_SEC + picoseconds * 1e-11;
}

double maxDataTimestamp(const UA_ReadResponse* response) {
  // Values without source time (a server may leave it out) fall back to the newest server time stamp:
  // with 0 every poll would deliver again and every latency limit would drop the sample.
  double newestSource = 0;
  // Server time stamps count only for values without a source time stamp.
  double newestServer = 0;
  for (std::size_t i = 0; response && i < response->resultsSize; ++i) {
    const UA_DataValue& value = response->results[i];
    if (value.hasSourceTimestamp) {
      newestSource = std::max(newestSource, unixTimestamp(value.sourceTimestamp,
                                                          value.hasSourcePicoseconds ? value.sourcePicoseconds : 0));
    } else if (value.hasServerTimestamp) {
      newestServer = std::max(newestServer, unixTimestamp(value.serverTimestamp,
                                                          value.hasServerPicoseconds ? value.serverPicoseconds : 0));
    }
  }
  // Any source time stamp wins. With no time stamps, or a null response, the result is 0.
  return newestSource != 0 ? newestSource : newestServer;
}

}  // namespace util

namespace icd::opcua {

namespace {
[[noreturn]] void mismatch(const char* path, const UA_DataType* expected, const std::string& received) {
  throw_exception(std::runtime_error(std::string("field ") + path + ": expected data type " + expected->typeName +
                                     ", received " + received));
}
}  // namespace

void ensureCorrectType(const char* field_path, const UA_Variant& value, const UA_DataType* expected) {
  // Types are compared by pointer, so the same descriptor must be used on both sides. An empty
  // variant's null type is reported as "null".
  if (value.type == expected) return;
  mismatch(field_path, expected, value.type ? value.type->typeName : "null");
}

void ensureCorrectScalar(const char* field_path, const UA_Variant& value, const UA_DataType* expected) {
  ensureCorrectType(field_path, value, expected);
  // Arrays of the right type are still refused and reported as "array of" the expected type.
  if (!UA_Variant_isScalar(&value)) mismatch(field_path, expected, std::string("array of ") + expected->typeName);
}

}  // namespace icd::opcua
}  // namespace zan::qor
