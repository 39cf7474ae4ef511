#pragma once

// How the middleware finds its flavours and the mapping plug-ins, and what a plug-in exports.
//
// Files, searched in the folder of libqor.so itself and then in each folder of the environment variable
// QOR_PLUGIN_PATH (colon-separated):
//   flavour library  "libqor-" + flavour + ".so"                      (libqor-wsn.so)
//   mapping plug-in  "libqor-" + flavour + "-" + libraryName + ".so"  (libqor-wsn-vyxremotecontrolicd.so)
//
// Symbols (C linkage, C++ argument types; every object returned as a raw pointer is owned by the caller,
// which deletes it through its virtual destructor):
//
//   Flavour library:
//     zan::qor::Qor* zan_qor_create_flavour_<flavour>(const zan::qor::Qor::Properties& properties);
//
//   Mapping plug-in, name "generated_" + flavour + "_" + kind + "_" + QorTypeTraits<T,B>::name, with FQor the
//   flavour's Qor class (WsnQor, OpcUaQor):
//     kind Client:       T* (const network::uri&, const zan::qor::rr::qos::QosList&,
//                            const zan::qor::Qor::Properties&, const std::shared_ptr<FQor>&)
//                        T is the requested client type; return exactly a T* (no other base).
//     kind Server_registerService:
//                        void (FServer&, std::shared_ptr<zan::qor::rr::RrEntity> service, const std::string& name,
//                              const zan::qor::Qor::Properties& serverProperties, std::shared_ptr<FQor>& qor)
//                        FServer is the flavour's server class (rr::WsnServer); `qor` outlives the registration.
//     kind Publisher:    zan::qor::ps::Publisher<T>* (const network::uri&, const zan::qor::ps::qos::QosList&,
//                            const zan::qor::Qor::Properties&, const std::shared_ptr<FQor>&)
//     kind Subscriber:   zan::qor::ps::Subscriber<T>* (same arguments)
//     kind MrvSubscriber: zan::qor::ps::MrvSubscriber<T>* (same arguments)
//     kind DataEntity:   T* ()

#include <zan/qor/Qor.h>
#include <zan/qor/Uri.h>
#include <zan/qor/ps/qos/QoS.h>
#include <zan/qor/rr/qos/QoS.h>

#include <memory>
#include <string>
#include <vector>

namespace zan::qor::plugin {

template <class T, class FQor>
using ClientFactory = T* (*)(const network::uri&, const rr::qos::QosList&, const Qor::Properties&,
                             const std::shared_ptr<FQor>&);
template <class FServer, class FQor>
using RegisterServiceFunction = void (*)(FServer&, std::shared_ptr<rr::RrEntity>, const std::string&,
                                         const Qor::Properties&, std::shared_ptr<FQor>&);
template <class T, class FQor>
using PublisherFactory = ps::Publisher<T>* (*)(const network::uri&, const ps::qos::QosList&, const Qor::Properties&,
                                               const std::shared_ptr<FQor>&);
template <class T, class FQor>
using SubscriberFactory = ps::Subscriber<T>* (*)(const network::uri&, const ps::qos::QosList&,
                                                 const Qor::Properties&, const std::shared_ptr<FQor>&);
template <class T, class FQor>
using MrvSubscriberFactory = ps::MrvSubscriber<T>* (*)(const network::uri&, const ps::qos::QosList&,
                                                       const Qor::Properties&, const std::shared_ptr<FQor>&);
template <class T>
using DataEntityFactoryFunction = T* (*)();
using FlavourFactory = Qor* (*)(const Qor::Properties&);

// "libqor-" + flavour + "-" + libraryName (without ".so"); throws QorException for names that are not
// plain identifiers ([A-Za-z0-9_], not empty).
std::string pluginFileName(const std::string& flavour, const std::string& libraryName);
// "generated_" + flavour + "_" + kind + "_" + typeName; same check.
std::string factoryName(const std::string& flavour, const std::string& kind, const std::string& typeName);

// Folders searched, in order: that of libqor.so, then those of QOR_PLUGIN_PATH.
std::vector<std::string> searchFolders();

// Loads (once) the library `fileStem` + ".so" from the search folders and returns the address of
// `symbol`. Throws QorException naming what was missing.
void* findSymbol(const std::string& fileStem, const std::string& symbol);

// The factory "generated_<flavour>_<kind>_<typeName>" of plug-in "libqor-<flavour>-<libraryName>".
void* findFactory(const std::string& flavour, const std::string& libraryName, const std::string& kind,
                  const std::string& typeName);

}  // namespace zan::qor::plugin
