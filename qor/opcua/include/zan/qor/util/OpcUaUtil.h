#pragma once
// Helpers of the OPC UA flavour: URI checks, node ids of a URI, properties and time stamps.

#include <zan/qor/Qor.h>
#include <zan/qor/Uri.h>
#include <zan/qor/util/UaCpp.h>
#include <zan/qor/util/Util.h>

#include <open62541/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zan::qor::util {

// Throws std::invalid_argument (text ending in " Uri:" and the URI) unless the URI is one the flavour can
// use: scheme opcua.rr or opcua.ps, a host and a port, no user information (it would be handed on to the
// endpoint and written into messages), no query unless `allowQuery`, and a fragment when `requireFragment`.
void checkUri(const network::uri& uri, bool allowQuery, bool requireFragment);

// The node ids of the URI fragment, in order. Syntax: node ids in open62541's text form ("ns=1;i=42",
// "ns=2;s=Broker.get_shm_id", "i=85", "ns=1;g=...", "ns=1;b=...") separated by commas; a comma or a
// percent sign inside an identifier is written percent-encoded (%2C, %25), like every character a URI
// fragment cannot hold (a blank is %20). An empty fragment gives no node ids. Throws std::invalid_argument
// naming the piece that is no node id.
std::vector<UaCpp<UA_NodeId>> getNodeIds(const network::uri& uri);

// open62541's text form of a node id ("ns=1;i=42").
std::string nodeIdToString(const UA_NodeId& id);

// Reads an int or bool property; `dflt` when absent. int: optional sign and decimal digits within the
// 32-bit range; bool: 0 or 1 with an optional '+' (or '-' before 0) and leading zeros. Anything else
// throws std::runtime_error: invalid value for QOR property "NAME": VALUE
template <class T>
T getQorProperty(const Qor::Properties& properties, const std::string& name, T dflt);
extern template int getQorProperty<int>(const Qor::Properties&, const std::string&, int);
extern template bool getQorProperty<bool>(const Qor::Properties&, const std::string&, bool);

// A source or server time stamp (100 ns ticks since 1601) with its picoseconds (in units of 10 ps, 0 to
// 9999) as Unix seconds.
double unixTimestamp(UA_DateTime time, UA_UInt16 picoseconds);
// The newest source time stamp among the results of a Read, as Unix seconds; when no result has one, the
// newest server time stamp; 0 when there is neither.
double maxDataTimestamp(const UA_ReadResponse* response);

}  // namespace zan::qor::util
