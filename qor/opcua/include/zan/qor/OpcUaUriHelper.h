#pragma once

#include <zan/qor/Uri.h>

namespace zan::qor {

// The two kinds of OPC UA URI of the middleware; no URI is both.
//   request/reply      opcua.rr://host:port[/path]#objectId,methodId,objectId,methodId,...
//   publish/subscribe  opcua.ps://host:port[/path]#nodeId,nodeId,...
// The fragment syntax is described at util::getNodeIds.
struct OpcUaUriHelper {
  static bool isReqResUri(const network::uri& uri);
  static bool isPubSubUri(const network::uri& uri);
};

}  // namespace zan::qor
