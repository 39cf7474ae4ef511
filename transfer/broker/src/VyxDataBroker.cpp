#include "VyxDataBroker.h"

#include "vyx/CommandLineParser.h"
#include "vyx/VyxBrokerService.h"
#include "vyx/VyxBrokerSettings.h"
#include "vyx/VyxConnectionManager.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxMemoryManager.h"
#include "vyx/VyxPortLock.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/Qor.h>
#include <zan/qor/rr/qos/QoS.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <cctype>
#include <chrono>
#include <csignal>
#include <exception>
#include <iostream>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

std::unique_ptr<zan::qor::rr::Server> server;
vyx::VyxConnectionManager* connection_manager = nullptr;
vyx::VyxMemoryManager* memory_manager = nullptr;
std::mutex interrupt_mutex;
std::condition_variable interrupt_condition;
int32_t interrupt = 0;
bool done = false;

namespace {

constexpr int INFO_LEVEL = 2;
constexpr int ERROR_LEVEL = 4;
const char* const SERVICE_NAME = "Broker1";
constexpr std::chrono::milliseconds LIST_REPLY_TIME{3000};
constexpr std::chrono::seconds LIST_CONNECTION_WAIT{3};
constexpr std::chrono::seconds CLEANUP_PAUSE{1};
constexpr std::chrono::seconds REWAKE_PERIOD{1};

// True while server mode will reach (or has reached) the clean-up; guarded by interrupt_mutex. Without it a
// signal ends the process at once.
bool cleanup_pending = false;

// The service the server calls; CleanUp waits through it for calls still working on the connection manager.
std::shared_ptr<vyx::VyxBrokerService> broker_service;

// One broker per port number per host: held from before the memory manager is made (which looks for
// segments left behind) until the clean-up deleted it, so that no other broker of the port number touches
// this one's segments meanwhile. Taken on the main thread, let go by the clean-up thread; port_mutex.
std::mutex port_mutex;
std::unique_ptr<vyx::VyxPortLock> port_lock;

// Whether this broker now holds its port number on this host; logs why not.
bool HoldPort(vyx::VyxLogger* logger, const std::string& port, const std::string& uri) {
  auto lock = std::make_unique<vyx::VyxPortLock>("/dev/shm", port);
  const vyx::VyxPortLock::Outcome outcome = lock->Take(uri);
  if (outcome == vyx::VyxPortLock::Outcome::held) {
    vyx::VyxLogger::WriteToLogger(logger, ERROR_LEVEL,
                                  "VyxBroker: port " + port + " is served on this host by " + lock->Detail() +
                                      "; one broker per port number per host");
    return false;
  }
  if (outcome == vyx::VyxPortLock::Outcome::failed) {
    vyx::VyxLogger::WriteToLogger(logger, ERROR_LEVEL,
                                  "VyxBroker: cannot hold port " + port + " on this host: " + lock->Detail());
    return false;
  }
  std::lock_guard<std::mutex> guard(port_mutex);
  port_lock = std::move(lock);
  return true;
}

void ReleasePort() {
  std::lock_guard<std::mutex> guard(port_mutex);
  port_lock.reset();
}

// The connection manager has two possible owners (CleanUp, and the service handle when the request loop
// returns without a signal); whichever takes it first under this mutex deletes it.
std::mutex ownership_mutex;

vyx::VyxConnectionManager* TakeConnectionManager(vyx::VyxConnectionManager* expected) {
  std::lock_guard<std::mutex> lock(ownership_mutex);
  vyx::VyxConnectionManager* taken = connection_manager;
  if (taken == nullptr || (expected != nullptr && taken != expected)) {
    return nullptr;
  }
  connection_manager = nullptr;
  return taken;
}

void SetConnectionManager(vyx::VyxConnectionManager* manager) {
  std::lock_guard<std::mutex> lock(ownership_mutex);
  connection_manager = manager;
}

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// SIGINT and SIGTERM are taken by one thread with sigwait, so that the shutdown may lock, wait and print.
// They are blocked before any other thread exists; every thread started later inherits the mask.
void BlockStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartSignalThread() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      sigset_t set = StopSignals();
      int signum = 0;
      while (sigwait(&set, &signum) != 0) {
      }
      signal_handler(signum);
    }).detach();
  });
}

void Print(const std::string& line) { std::cout << line << std::endl; }

// Runs one step of the clean-up; a failing step must not keep the process from ending.
template <class Step>
void CleanUpStep(const char* what, Step step) {
  try {
    step();
  } catch (const std::exception& e) {
    std::cerr << "CleanUp: " << what << ": EXCEPTION: " << e.what() << std::endl;
  }
}

}  // namespace

void signal_handler(int signum) {
  std::cout << "\nInterrupt signal: " << signum << std::endl;
  interrupt_condition.notify_all();
  std::unique_lock<std::mutex> lock(interrupt_mutex);
  interrupt = 1;
  while (!done && cleanup_pending) {
    lock.unlock();
    interrupt_condition.notify_all();
    std::this_thread::sleep_for(REWAKE_PERIOD);
    lock.lock();
  }
  std::cout << "Exit now" << std::endl;
  _exit(0);
}

void CleanUp() {
  std::unique_lock<std::mutex> lock(interrupt_mutex);
  interrupt_condition.wait(lock, [] { return interrupt == 1; });
  if (server) {
    Print("Unregister service");
    CleanUpStep("unregister service", [] { server->unregisterService(SERVICE_NAME); });
    // The request loop still runs on the main thread: the server object is left alive.
    (void)server.release();
  }
  if (broker_service) {
    CleanUpStep("close service", [] { broker_service->Close(); });
  }
  std::this_thread::sleep_for(CLEANUP_PAUSE);
  if (vyx::VyxConnectionManager* manager = TakeConnectionManager(nullptr)) {
    Print("UnregisterSubscribers");
    CleanUpStep("UnregisterSubscribers", [manager] { manager->UnregisterSubscribers(); });
    Print("UnregisterPublishers");
    CleanUpStep("UnregisterPublishers", [manager] { manager->UnregisterPublishers(); });
    Print("Delete connection_manager");
    CleanUpStep("delete connection_manager", [manager] { delete manager; });
  }
  if (memory_manager != nullptr) {
    Print("Delete memory_manager");
    CleanUpStep("delete memory_manager", [] { delete memory_manager; });
    memory_manager = nullptr;
  }
  ReleasePort();
  done = true;
}

VyxDataBroker::VyxDataBroker() : logger(nullptr), datastreams(false), debug(false), broker_path("/broker") {}

VyxDataBroker::~VyxDataBroker() { delete logger; }

int VyxDataBroker::Init(int argc, char** argv) {
  BlockStopSignals();
  delete logger;
  logger = new vyx::VyxLogger("VyxBroker", argc > 0 && argv[0] != nullptr ? argv[0] : "vyxBroker");
  logger->Configure("VyxBroker");
  int parsed = ParseCommandLine(argc, argv);
  debug = parsed == vyx::CommandLineParser::RUN_DEBUG;
  if (parsed == vyx::CommandLineParser::HELP_SHOWN) {
    return 1;
  }
  if (parsed == vyx::CommandLineParser::BAD_COMMAND_LINE) {
    return 2;
  }
  if (debug) {
    logger->SetLogLevel(1);
  }
  StartSignalThread();
  return 0;
}

int VyxDataBroker::ParseCommandLine(int argc, char** argv) {
  vyx::CommandLineParser parser;
  parser.SetBrokerOptions(uri, config_file, datastreams);
  return parser.Parse(argc, argv);
}

std::string VyxDataBroker::ExtractPort(std::string uri, int& pos) const {
  if (uri.empty()) {
    pos = 0;
    return "";
  }
  std::size_t colon = uri.rfind(':');
  std::size_t start = colon == std::string::npos ? 0 : colon + 1;
  std::size_t end = start;
  while (end < uri.size() && std::isdigit(static_cast<unsigned char>(uri[end])) != 0) {
    ++end;
  }
  pos = static_cast<int>(end);
  return uri.substr(start, end - start);
}

bool VyxDataBroker::CheckPath(std::string& uri, int pos) {
  if (pos < 0 || static_cast<std::size_t>(pos) >= uri.size()) {
    uri += broker_path;
    return true;
  }
  if (uri.compare(static_cast<std::size_t>(pos), std::string::npos, broker_path) == 0) {
    return true;
  }
  vyx::VyxLogger::WriteToLogger(logger, ERROR_LEVEL,
                                "Invalid URI! " + uri + " is no broker URI; taken are SCHEME://HOST:PORT and " +
                                    "SCHEME://HOST:PORT" + broker_path + ", for example wsn.rr://*:5001");
  return false;
}

bool VyxDataBroker::Run() {
  vyx::VyxLogger::WriteToLogger(logger, INFO_LEVEL, "Starting VyxBroker...");
  bool result = false;
  try {
    int pos = 0;
    std::string port = ExtractPort(uri, pos);
    bool valid = CheckPath(uri, pos);
    zan::qor::loadQorForUri(uri, {});
    if (valid) {
      result = datastreams ? ListStreams() : SettingsUsable() && Serve(port);
    }
  } catch (const std::exception& e) {
    vyx::VyxLogger::WriteToLogger(logger, ERROR_LEVEL, std::string("VyxBroker: EXCEPTION: ") + e.what());
    result = false;
  }
  vyx::VyxLogger::WriteToLogger(logger, INFO_LEVEL, "VyxBroker stopped");
  return result;
}

bool VyxDataBroker::SettingsUsable() {
  // Checked before anything serves: a setting the broker cannot use would otherwise fail its clients' calls.
  const std::vector<std::string> faults = vyx::CheckBrokerSettings(config_file);
  for (const std::string& fault : faults) {
    vyx::VyxLogger::WriteToLogger(logger, ERROR_LEVEL, "VyxBroker: bad setting: " + fault);
  }
  return faults.empty();
}

bool VyxDataBroker::Serve(const std::string& port) {
  if (!HoldPort(logger, port, uri)) {
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(interrupt_mutex);
    cleanup_pending = true;
  }
  std::shared_ptr<zan::vyx::datatransfer::DataBrokerRegistration> service;
  zan::qor::rr::Server* serving = nullptr;
  try {
    memory_manager = new vyx::VyxMemoryManager(logger, port);
    vyx::VyxLogger::WriteToLogger(logger, INFO_LEVEL, "Server URI: " + uri);
    std::shared_ptr<zan::qor::Qor> qor = zan::qor::JexFactory::getQor(uri);
    server = qor->createServer(network::uri(uri), zan::qor::rr::qos::QoS::DEFAULT, qor->getDefaultProperties());
    SetConnectionManager(new vyx::VyxConnectionManager(memory_manager, logger, uri, config_file));
    service.reset(connection_manager, [](vyx::VyxConnectionManager* manager) {
      delete TakeConnectionManager(manager);
    });
    // Served through the service front, so that calls waiting on remote brokers leave the server's workers.
    broker_service = std::make_shared<vyx::VyxBrokerService>(std::move(service));
    server->registerService<zan::vyx::datatransfer::AsyncDataBrokerRegistration>(SERVICE_NAME, broker_service);
    // CleanUp lets go of `server` while the loop below still runs on it.
    serving = server.get();
    std::thread(CleanUp).detach();
  } catch (...) {
    std::shared_ptr<vyx::VyxBrokerService> unserved;
    {
      std::lock_guard<std::mutex> lock(interrupt_mutex);
      cleanup_pending = false;
      unserved = std::move(broker_service);
    }
    // The service owns the connection manager, whose threads write to this broker's logger: it goes now,
    // not among the program's globals after the logger is gone.
    unserved.reset();
    // Nothing was served: the segments this broker may have found stay for the next one of the port number.
    ReleasePort();
    throw;
  }
  vyx::VyxLogger::WriteToLogger(logger, INFO_LEVEL, "Server ready");
  serving->run();
  vyx::VyxLogger::WriteToLogger(logger, INFO_LEVEL, "Server finished");
  return true;
}

bool VyxDataBroker::ListStreams() {
  std::string client_uri = uri + "/" + SERVICE_NAME;
  vyx::VyxLogger::WriteToLogger(logger, INFO_LEVEL, "Client URI: " + client_uri);
  zan::qor::rr::qos::QosList qos{std::make_shared<zan::qor::rr::qos::ReplyTime>(LIST_REPLY_TIME)};
  auto client = zan::qor::JexFactory::getClient<zan::vyx::datatransfer::DataBrokerRegistrationSync>(client_uri, qos,
                                                                                                     {});
  boost::future<void> ready = client->asyncConnect();
  if (ready.wait_for(boost::chrono::seconds(LIST_CONNECTION_WAIT.count())) != boost::future_status::ready) {
    vyx::VyxLogger::WriteToLogger(logger, ERROR_LEVEL, "VyxBroker: Remote Broker connection failed.");
    return false;
  }
  std::vector<std::string> streams = client->GetRegisteredStreams();
  std::cout << "\nList of datastreams registered:\n";
  for (const std::string& stream : streams) {
    std::cout << '\t' << stream << '\n';
  }
  std::cout << std::endl;
  return true;
}
