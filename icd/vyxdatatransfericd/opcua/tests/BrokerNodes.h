#pragma once
// The nodes of the test OPC UA server: object ns=1;s=Broker with the 25 methods of DataBrokerRegistration
// (ns=1;i=100 + index) forwarding to a broker stand-in, LastCall (the broker's last call as text), fault
// methods ns=1;s=Fault.<name> taking one String, and object ns=1;s=Viewer with the remote-control method
// ns=1;s=Viewer.HandleRemoteCommand; and for each topic type T (NotificationSample, Sample, DataPacket) an
// object ns=1;s=T with one typed, writable variable per leaf value, ns=1;s=T.<field> (nested fields of
// DataPacket as ns=1;s=DataPacket.sample.<field>, blobs as <field>.mimeType and <field>.blob).

#include "TestServer.h"

#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <cstdint>
#include <map>
#include <string>

namespace test::opcua {

// Fault methods: Bad (status BadUserAccessDenied), Int32 (an Int32 output), NoOutput, EmptyArray (a String
// array of length 0), ScalarString (the String "only"), Empty (an output variant without type), Slow (answers
// "slow" after 5 s).
void addBrokerNodes(TestServer& server, zan::vyx::datatransfer::DataBrokerRegistration& broker,
                    std::function<std::string()> lastCall);

// opcua.rr URI of the broker object's 25 methods at the port; `replace` puts other (object, method) text
// pairs at some indices.
std::string brokerUri(std::uint16_t port, const std::map<int, std::string>& replace = {});
std::string faultPair(const std::string& fault);
std::string viewerUri(std::uint16_t port);

}  // namespace test::opcua
