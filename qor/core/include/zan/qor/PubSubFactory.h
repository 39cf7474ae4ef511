#pragma once
// Publish/subscribe objects and data entities of a topic type T through the flavour of a URI, with the
// caller's properties laid over the flavour's defaults (the same three steps as JexFactory::getClient):
// the JexFactory forms of publishers, subscribers and most-recent-value subscribers, and the creation of
// a data entity by the type's library and type name.

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>

#include <memory>

namespace zan::qor {

template <class T>
std::unique_ptr<ps::Publisher<T>> getPublisher(const network::uri& uri, const ps::qos::QosList& qos,
                                               const Qor::Properties& properties) {
  return JexFactory::getQor(uri)->template createPublisher<T>(uri, qos, properties);
}

template <class T>
std::unique_ptr<ps::Subscriber<T>> getSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                 const Qor::Properties& properties) {
  return JexFactory::getQor(uri)->template createSubscriber<T>(uri, qos, properties);
}

template <class T>
std::unique_ptr<ps::MrvSubscriber<T>> getMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                       const Qor::Properties& properties) {
  return JexFactory::getQor(uri)->template createMrvSubscriber<T>(uri, qos, properties);
}

/// A new data entity of a topic type, made by the mapping plug-in's DataEntity factory of the flavour of
/// `qor`; the caller owns it.
void* newDataEntity(const Qor& qor, const char* libraryName, const char* typeName);

template <class T>
std::shared_ptr<T> createDataEntity(const Qor& qor) {
  return std::shared_ptr<T>(static_cast<T*>(newDataEntity(qor, qorLibraryName<T>(), qorTypeName<T>())));
}

}  // namespace zan::qor
