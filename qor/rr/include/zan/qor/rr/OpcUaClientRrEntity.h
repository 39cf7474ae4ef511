#pragma once
// Generic OPC UA request/reply client: every operation of interface I is one OPC UA Call of an (object,
// method) node pair listed in the client URI's fragment, in operation order.

#include <zan/qor/OpcUaQor.h>
#include <zan/qor/OpcUaUriHelper.h>
#include <zan/qor/QorException.h>
#include <zan/qor/icd/opcua/Convert.h>
#include <zan/qor/icd/opcua/TypeCheck.h>
#include <zan/qor/rr/ClientRrEntity.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/qor/util/OpcUaClient.h>
#include <zan/qor/util/OpcUaUtil.h>

#include <open62541/types.h>

#include <boost/thread/future.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace generated::zan::opcua {
// Generated per interface: the number of its operations. Each mapping plug-in defines and exports it.
template <class I>
struct RrInterfaceTraits {
  static int methodCount();
};
}  // namespace generated::zan::opcua

namespace zan::qor::rr {

template <class I>
class OpcUaClientRrEntity : public virtual ClientRrEntity {
 public:
  struct Method {
    UA_NodeId objectId;
    UA_NodeId methodId;
  };

  OpcUaClientRrEntity(const network::uri& uri, const qos::QosList& qos, const Qor::Properties& properties,
                      const std::shared_ptr<OpcUaQor>& qor)
      : qor_(qor) {
    if (!OpcUaUriHelper::isReqResUri(uri))
      throw std::invalid_argument("URI is not request/response URI. Uri:" + uri.string());
    util::checkUri(uri, false, true);
    nodeIds_ = util::getNodeIds(uri);
    if (nodeIds_.size() % 2 != 0)
      throw std::invalid_argument("even number of node IDs expected in URI fragment, n pairs of (objectId, methodId)");
    const std::size_t count = static_cast<std::size_t>(generated::zan::opcua::RrInterfaceTraits<I>::methodCount());
    if (nodeIds_.size() / 2 != count)
      throw std::invalid_argument("interface has " + std::to_string(count) + " methods, but " +
                                  std::to_string(nodeIds_.size() / 2) + " methods specified in URI");
    for (std::size_t i = 0; i < count; ++i) methods_.push_back({*nodeIds_[2 * i], *nodeIds_[2 * i + 1]});
    client_ = qor_->getClient(endpointOf(uri), properties);
    submitTimeoutMs_ = util::getQorProperty<int>(properties, "opc.asyncCallSubmitTimeoutMs", 1000);
    std::int64_t replyTime = util::getReplyTimeQoS(qos);
    replyTimeMs_ = replyTime == util::NO_REPLY_TIME ? 0 : replyTime;
  }

  ~OpcUaClientRrEntity() override { client_.reset(); }

  // "opc.tcp://" + authority + path.
  static std::string endpointOf(const network::uri& uri) {
    return "opc.tcp://" + std::string(uri.authority()) + std::string(uri.path());
  }

  std::shared_ptr<Qor> getQor() const override { return qor_; }

  void close() override { client_.reset(); }

  boost::future<void> asyncConnect() override { return client().asyncConnect(); }

  ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
    auto handle = std::make_shared<util::OpcUaClient::ConnectionHandle>(client().addConnectionCallback(std::move(listener)));
    return ListenerRegistration([handle] { handle->release(); });
  }

  // Submit time-out and reply time as the entity uses them (milliseconds; reply time 0 = none).
  std::int64_t submitTimeoutMs() const { return submitTimeoutMs_; }
  std::int64_t replyTimeMs() const { return replyTimeMs_; }

 protected:
  // One Call of method `index` with the caller's N borrowed arguments; the future holds the converted
  // output or the call's failure.
  template <class R, std::size_t N>
  boost::future<R> callMethodAsync(std::size_t index, UA_Variant (&arguments)[N],
                                   std::function<R(const UA_Variant&)> converter) {
    return callMethodAsyncRaw<R>(index, arguments, N, std::move(converter));
  }
  template <class R>
  boost::future<R> callMethodAsync(std::size_t index, std::function<R(const UA_Variant&)> converter) {
    UA_Variant* none = nullptr;
    return callMethodAsyncRaw<R>(index, none, 0, std::move(converter));
  }

  // callMethodAsync with each argument copied into a local Argument (a String, Int32, Boolean, UInt64 or
  // String array variant borrowing the copy) for the time of the submission.
  template <class R, class... A>
  boost::future<R> callWith(std::size_t index, std::function<R(const UA_Variant&)> converter, const A&... arguments) {
    if constexpr (sizeof...(A) == 0) {
      return callMethodAsync<R>(index, std::move(converter));
    } else {
      const icd::opcua::Argument stored[] = {icd::opcua::Argument(arguments)...};
      return callWithStored<R>(index, stored, std::make_index_sequence<sizeof...(A)>{}, std::move(converter));
    }
  }

  // The checks of one Call response: one result, Good, then the converter on its first output; a Good
  // result without outputs is converted from an empty variant, so that the converter's type check fails
  // rather than reading what is not there.
  template <class R>
  static R unpackCallResult(boost::future<util::UaCpp<UA_CallResponse>> future,
                            const std::function<R(const UA_Variant&)>& converter) {
    util::UaCpp<UA_CallResponse> response = future.get();
    if (response->resultsSize != 1)
      throw_exception(std::runtime_error("unexpected resultsSize in RPC call: " + std::to_string(response->resultsSize)));
    const UA_CallMethodResult& result = response->results[0];
    if (result.statusCode != UA_STATUSCODE_GOOD)
      throw_exception(std::runtime_error(std::string("RPC call failed: ") + UA_StatusCode_name(result.statusCode)));
    if (result.outputArgumentsSize == 0 || !result.outputArguments) {
      UA_Variant empty;
      UA_Variant_init(&empty);
      return converter(empty);
    }
    return converter(result.outputArguments[0]);
  }

 private:
  template <class R, std::size_t... K>
  boost::future<R> callWithStored(std::size_t index, const icd::opcua::Argument (&stored)[sizeof...(K)],
                                  std::index_sequence<K...>, std::function<R(const UA_Variant&)> converter) {
    UA_Variant variants[] = {stored[K].variant()...};
    return callMethodAsync<R>(index, variants, std::move(converter));
  }

  template <class R>
  boost::future<R> callMethodAsyncRaw(std::size_t index, UA_Variant* arguments, std::size_t count,
                                      std::function<R(const UA_Variant&)> converter) {
    util::OpcUaClient& target = client();
    const Method& method = methods_[index];
    UA_CallMethodRequest request;
    UA_CallMethodRequest_init(&request);
    request.objectId = method.objectId;
    request.methodId = method.methodId;
    request.inputArgumentsSize = count;
    request.inputArguments = arguments;
    auto now = std::chrono::steady_clock::now();
    auto call = target.callMethodsAsync(&request, 1, now + std::chrono::milliseconds(submitTimeoutMs_), replyTimeMs_);
    return call.then(boost::launch::sync,
                     [converter = std::move(converter)](boost::future<util::UaCpp<UA_CallResponse>> f) {
                       return unpackCallResult<R>(std::move(f), converter);
                     });
  }

  util::OpcUaClient& client() const {
    if (!client_) throw_exception(IllegalStateException("OPC UA client entity is closed."));
    return *client_;
  }

  std::shared_ptr<OpcUaQor> qor_;
  std::vector<util::UaCpp<UA_NodeId>> nodeIds_;
  std::vector<Method> methods_;
  std::shared_ptr<util::OpcUaClient> client_;
  std::int64_t submitTimeoutMs_ = 1000;
  std::int64_t replyTimeMs_ = 0;
};

}  // namespace zan::qor::rr
