#pragma once
// Common base of the OPC UA publishers and subscribers of a topic type T with its OPC UA data class ST:
// checks the URI, binds one node per leaf value of ST from the URI fragment, keeps the entity's settings and
// the OPC UA client of its endpoint, and holds the entity state that every operation checks.

#include <zan/qor/OpcUaQor.h>
#include <zan/qor/OpcUaUriHelper.h>
#include <zan/qor/Qor.h>
#include <zan/qor/QorException.h>
#include <zan/qor/Uri.h>
#include <zan/qor/ps/qos/QoS.h>
#include <zan/qor/util/OpcUaClient.h>
#include <zan/qor/util/OpcUaUtil.h>
#include <zan/qor/util/UaCpp.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace zan::qor::ps::internal {

// Entity states.
enum EntityState : int { NOT_INITIALIZED = 0, INITIALIZED = 1, CLOSED = 2 };

template <class T, class ST>
class OpcUaBasePubSub {
 public:
  OpcUaBasePubSub(const Uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                  const std::shared_ptr<OpcUaQor>& qor)
      : logger(log4cplus::Logger::getInstance("jex.qor.opcua.internal")),
        uri(uri),
        qos(qos),
        properties(properties),
        qor(qor) {
    if (!OpcUaUriHelper::isPubSubUri(uri))
      throw std::invalid_argument("URI is not publish/subscribe URI uri:" + uri.string());
    util::checkUri(uri, false, true);
    nodeIds = util::getNodeIds(uri);
    const std::size_t fields = ST().getDataValueCount();
    if (nodeIds.size() != fields)
      throw std::invalid_argument("number of OPC-UA nodes in the URI (" + std::to_string(nodeIds.size()) +
                                  ") does not match the number of fields in the data type (" +
                                  std::to_string(fields) + ") Uri:" + uri.string());
    client = qor->getClient(endpointOf(uri), properties);
  }
  virtual ~OpcUaBasePubSub() = default;
  OpcUaBasePubSub(const OpcUaBasePubSub&) = delete;
  OpcUaBasePubSub& operator=(const OpcUaBasePubSub&) = delete;

  // Returns in state INITIALIZED; otherwise logs and throws IllegalStateException.
  void checkState() const {
    const int s = state.load();
    if (s == INITIALIZED) return;
    const char* what = s == CLOSED ? "Entity closed." : s == NOT_INITIALIZED ? "Entity is not INITIALIZED." : nullptr;
    if (!what) return;
    const std::string message = std::string(what) + " Uri:" + uri.string();
    LOG4CPLUS_ERROR(logger, message);
    throw_exception(IllegalStateException(message));
  }

  // "opc.tcp://" + authority + path: scheme, query and fragment are not part of the endpoint.
  static std::string endpointOf(const Uri& uri) {
    return "opc.tcp://" + std::string(uri.authority()) + std::string(uri.path());
  }

 protected:
  log4cplus::Logger logger;
  // Written by the owning entity (factory, close, destructor) and read by every operation on any thread.
  std::atomic<int> state{NOT_INITIALIZED};
  Uri uri;
  qos::QosList qos;
  Qor::Properties properties;
  std::shared_ptr<OpcUaQor> qor;
  std::vector<util::UaCpp<UA_NodeId>> nodeIds;  // node i carries value i of ST
  std::shared_ptr<util::OpcUaClient> client;
};

}  // namespace zan::qor::ps::internal
