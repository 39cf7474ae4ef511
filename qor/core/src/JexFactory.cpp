/*
 * Maps URI schemes to the flavours that may be loaded, resolves each flavour's creator in its
 * plug-in library once, and keeps one shared middleware instance per flavour for as long as a
 * caller holds it. loadQorForUri merges properties into a flavour's record; getQor builds the
 * instance from the properties gathered so far, or returns the live one. One mutex guards every
 * flavour record. Qor's base publisher and subscriber makers refuse with a QorException that names
 * the flavour and the URI.
 */
#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>
#include <zan/qor/plugin/Plugins.h>

#include <vyx/MiddlewareLogging.h>

#include <map>
#include <mutex>

namespace zan::qor {

namespace {

// Per-flavour record: the creator found in the plug-in, the properties merged so far, and a weak
// handle, so the instance dies with its last user and a later getQor makes a fresh one.
struct Flavour {
  plugin::FlavourFactory create = nullptr;
  Qor::Properties properties;
  std::weak_ptr<Qor> instance;
};

std::mutex flavoursMutex;
std::map<std::string, Flavour> flavours;

// Only these flavours can ever be loaded, whatever scheme a URI names.
const std::map<std::string_view, std::string_view> schemes = {
    {"wsn", "wsn"},     {"wsn.rr", "wsn"},     {"wsn.ps", "wsn"},
    {"opcua", "opcua"}, {"opcua.rr", "opcua"}, {"opcua.ps", "opcua"}, {"opc.tcp", "opcua"},
};

// Any scheme missing from the table is refused here, before any library is looked up.
std::string requireFlavour(const network::uri& uri) {
  std::string flavour = flavourForScheme(uri.scheme());
  if (flavour.empty())
    throw QorException("no middleware flavour serves the URI scheme \"" + std::string(uri.scheme()) +
                       "\". Uri:" + uri.string());
  return flavour;
}

// Called with flavoursMutex held.
Flavour& loadFlavour(const std::string& name) {
  // operator[] inserts an empty record on first use; the creator is looked up only while it is
  // still null, so a failed lookup is retried on the next call.
  Flavour& flavour = flavours[name];
  if (!flavour.create)
    flavour.create = reinterpret_cast<plugin::FlavourFactory>(
        plugin::findSymbol("libqor-" + name, "zan_qor_create_flavour_" + name));
  return flavour;
}

}  // namespace

std::string flavourForScheme(std::string_view scheme) {
  auto it = schemes.find(scheme);
  return it == schemes.end() ? std::string() : std::string(it->second);
}

JexFactory loadQorForUri(const network::uri& uri, const Qor::Properties& properties) {
  std::string name = requireFlavour(uri);
  std::lock_guard lock(flavoursMutex);
  Flavour& flavour = loadFlavour(name);
  // A later value replaces an earlier one for the same key; properties merged while an instance is
  // alive are stored but do not reach that instance.
  for (const auto& [key, value] : properties) flavour.properties[key] = value;
  return JexFactory{};
}

JexFactory loadQorForUri(const std::string& uri, const Qor::Properties& properties) {
  return loadQorForUri(network::uri(uri), properties);
}

std::shared_ptr<Qor> JexFactory::getQor(const network::uri& uri) {
  std::string name = requireFlavour(uri);
  std::lock_guard lock(flavoursMutex);
  Flavour& flavour = loadFlavour(name);
  if (auto existing = flavour.instance.lock()) return existing;
  // The flavours log through log4cplus from their first object on: a program that has not configured it
  // (its client objects got no logger) gets their lines on standard error, not log4cplus's complaint there,
  // and keeps its standard output for itself.
  vyx::LogMiddlewareToStandardErrorUntilConfigured();
  std::shared_ptr<Qor> made(flavour.create(flavour.properties));
  flavour.instance = made;
  return made;
}

std::shared_ptr<Qor> JexFactory::getQor(const std::string& uri) { return getQor(network::uri(uri)); }

Qor::~Qor() = default;

Qor::Properties Qor::withDefaults(const Properties& own) const {
  Properties merged = getDefaultProperties();
  for (const auto& [key, value] : own) merged[key] = value;
  return merged;
}

namespace {
[[noreturn]] void unsupported(const Qor& qor, const char* what, const network::uri& uri) {
  throw QorException("the " + qor.flavour() + " middleware flavour makes no " + what + ". Uri:" + uri.string());
}
}  // namespace

void* Qor::newPublisher(const network::uri& uri, const ps::qos::QosList&, const Properties&, const char*,
                        const char*) {
  unsupported(*this, "publishers", uri);
}
void* Qor::newSubscriber(const network::uri& uri, const ps::qos::QosList&, const Properties&, const char*,
                         const char*) {
  unsupported(*this, "subscribers", uri);
}
void* Qor::newMrvSubscriber(const network::uri& uri, const ps::qos::QosList&, const Properties&, const char*,
                            const char*) {
  unsupported(*this, "most-recent-value subscribers", uri);
}

}  // namespace zan::qor
