#pragma once

#include <zan/qor/QorTypeTraits.h>
#include <zan/qor/Uri.h>
#include <zan/qor/ps/Publisher.h>
#include <zan/qor/ps/Subscriber.h>
#include <zan/qor/ps/qos/QoS.h>
#include <zan/qor/rr/Server.h>
#include <zan/qor/rr/qos/QoS.h>

#include <map>
#include <memory>
#include <string>

namespace zan::qor {

// One flavour of the middleware (wsn, opcua): creates servers, clients, publishers and subscribers for
// URIs of its schemes. One object per flavour and process, shared by everything made through it.
class Qor : public std::enable_shared_from_this<Qor> {
 public:
  using Properties = std::map<std::string, std::string>;

  virtual ~Qor();

  // "wsn" or "opcua".
  virtual std::string flavour() const = 0;
  virtual Properties getDefaultProperties() const = 0;

  virtual std::unique_ptr<rr::Server> createServer(const network::uri& uri, const rr::qos::QosList& qos,
                                                   const Properties& properties) = 0;

  // The objects the mapping plug-in's factory makes, as the factory returned them (a pointer to the
  // requested type); the caller owns them. The typed templates below are the usual way in.
  virtual void* newClient(const network::uri& uri, const rr::qos::QosList& qos, const Properties& properties,
                          const char* libraryName, const char* typeName) = 0;
  virtual void* newPublisher(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                             const char* libraryName, const char* typeName);
  virtual void* newSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                              const char* libraryName, const char* typeName);
  virtual void* newMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos, const Properties& properties,
                                 const char* libraryName, const char* typeName);

  // T is the client type (for example an interface's Sync or Async form).
  template <class T>
  std::unique_ptr<T> createClient(const network::uri& uri, const rr::qos::QosList& qos, const Properties& properties,
                                  const char* libraryName, const char* typeName) {
    return std::unique_ptr<T>(static_cast<T*>(newClient(uri, qos, withDefaults(properties), libraryName, typeName)));
  }
  template <class T>
  std::unique_ptr<T> createClient(const network::uri& uri, const rr::qos::QosList& qos, const Properties& properties) {
    return createClient<T>(uri, qos, properties, qorLibraryName<T>(), qorTypeName<T>());
  }

  // T is the topic type.
  template <class T>
  std::unique_ptr<ps::Publisher<T>> createPublisher(const network::uri& uri, const ps::qos::QosList& qos,
                                                    const Properties& properties, const char* libraryName,
                                                    const char* typeName) {
    return std::unique_ptr<ps::Publisher<T>>(
        static_cast<ps::Publisher<T>*>(newPublisher(uri, qos, withDefaults(properties), libraryName, typeName)));
  }
  template <class T>
  std::unique_ptr<ps::Publisher<T>> createPublisher(const network::uri& uri, const ps::qos::QosList& qos,
                                                    const Properties& properties) {
    return createPublisher<T>(uri, qos, properties, qorLibraryName<T>(), qorTypeName<T>());
  }

  template <class T>
  std::unique_ptr<ps::Subscriber<T>> createSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                      const Properties& properties, const char* libraryName,
                                                      const char* typeName) {
    return std::unique_ptr<ps::Subscriber<T>>(
        static_cast<ps::Subscriber<T>*>(newSubscriber(uri, qos, withDefaults(properties), libraryName, typeName)));
  }
  template <class T>
  std::unique_ptr<ps::Subscriber<T>> createSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                      const Properties& properties) {
    return createSubscriber<T>(uri, qos, properties, qorLibraryName<T>(), qorTypeName<T>());
  }

  template <class T>
  std::unique_ptr<ps::MrvSubscriber<T>> createMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                            const Properties& properties, const char* libraryName,
                                                            const char* typeName) {
    return std::unique_ptr<ps::MrvSubscriber<T>>(static_cast<ps::MrvSubscriber<T>*>(
        newMrvSubscriber(uri, qos, withDefaults(properties), libraryName, typeName)));
  }
  template <class T>
  std::unique_ptr<ps::MrvSubscriber<T>> createMrvSubscriber(const network::uri& uri, const ps::qos::QosList& qos,
                                                            const Properties& properties) {
    return createMrvSubscriber<T>(uri, qos, properties, qorLibraryName<T>(), qorTypeName<T>());
  }

  // The default properties with `own` laid over them (own values win).
  Properties withDefaults(const Properties& own) const;
};

}  // namespace zan::qor
