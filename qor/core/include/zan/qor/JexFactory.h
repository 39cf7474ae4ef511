#pragma once

#include <zan/qor/Qor.h>

#include <memory>
#include <string>

namespace zan::qor {

// Entry to the middleware: the flavour object of a URI's scheme, and clients through it. All members are
// static; the value loadQorForUri returns is only a convenient handle to them.
class JexFactory {
 public:
  // The flavour object for the URI's scheme, loading the flavour when needed. Throws QorException for a
  // scheme that names no shipped flavour.
  static std::shared_ptr<Qor> getQor(const network::uri& uri);
  static std::shared_ptr<Qor> getQor(const std::string& uri);

  // A client of T for the URI, not yet connected; properties are laid over the flavour's defaults.
  template <class T>
  static std::unique_ptr<T> getClient(const network::uri& uri, const rr::qos::QosList& qos,
                                      const Qor::Properties& properties) {
    return getQor(uri)->template createClient<T>(uri, qos, properties);
  }
  template <class T>
  static std::unique_ptr<T> getClient(const std::string& uri, const rr::qos::QosList& qos,
                                      const Qor::Properties& properties) {
    return getClient<T>(network::uri(uri), qos, properties);
  }

  // The same as creating through getQor(uri).
  static std::unique_ptr<rr::Server> createServer(const network::uri& uri, const rr::qos::QosList& qos,
                                                  const Qor::Properties& properties) {
    return getQor(uri)->createServer(uri, qos, properties);
  }
  template <class T>
  static std::unique_ptr<ps::Publisher<T>> createPublisher(const network::uri& uri, const ps::qos::QosList& qos,
                                                           const Qor::Properties& properties) {
    return getQor(uri)->template createPublisher<T>(uri, qos, properties);
  }
  template <class T>
  static std::unique_ptr<ps::Subscriber<T>> createSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                             const Qor::Properties& properties) {
    return getQor(uri)->template createSubscriber<T>(uri, qos, properties);
  }

  // Publishers, subscribers and most-recent-value subscribers of a topic type T through the flavour of the
  // URI, with the caller's properties laid over the flavour's defaults.
  template <class T>
  static std::unique_ptr<ps::Publisher<T>> getPublisher(const network::uri& uri, const ps::qos::QosList& qos,
                                                        const Qor::Properties& properties) {
    return createPublisher<T>(uri, qos, properties);
  }
  template <class T>
  static std::unique_ptr<ps::Subscriber<T>> getSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                          const Qor::Properties& properties) {
    return createSubscriber<T>(uri, qos, properties);
  }
  template <class T>
  static std::unique_ptr<ps::MrvSubscriber<T>> getMrvSubscriber(const network::uri& uri,
                                                                const ps::qos::QosList& qos,
                                                                const Qor::Properties& properties) {
    return getQor(uri)->template createMrvSubscriber<T>(uri, qos, properties);
  }
};

// Makes sure the flavour of the URI's scheme is loaded; `properties` are laid over that flavour's defaults
// when its object is first made. Throws QorException for a scheme that names no shipped flavour (nothing is
// loaded then) and network::uri_syntax_error for a text that is no URI.
JexFactory loadQorForUri(const network::uri& uri, const Qor::Properties& properties);
JexFactory loadQorForUri(const std::string& uri, const Qor::Properties& properties);

// The flavour that serves a URI scheme ("wsn.rr", "wsn.ps" and "wsn": "wsn"; "opcua", "opcua.rr",
// "opcua.ps" and "opc.tcp": "opcua"); empty for any other scheme.
std::string flavourForScheme(std::string_view scheme);

}  // namespace zan::qor
