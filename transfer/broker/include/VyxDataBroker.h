#pragma once

#include <zan/qor/rr/Server.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vyx {
class VyxLogger;
class VyxConnectionManager;
class VyxMemoryManager;
}  // namespace vyx

/// The broker application: parses the broker's command line, then serves the data-transfer interface as
/// the service "Broker1" under "<uri>/broker" until SIGINT or SIGTERM (server mode), or lists the streams
/// registered at another broker (list mode).
///
/// Not thread safe; one object per process, driven by main.
class VyxDataBroker {
public:
  VyxDataBroker();
  virtual ~VyxDataBroker();

  VyxDataBroker(const VyxDataBroker&) = delete;
  VyxDataBroker& operator=(const VyxDataBroker&) = delete;

  /// 0 run, 1 help was shown, 2 bad command line. Makes SIGINT and SIGTERM end the process through the
  /// clean-up (see signal_handler).
  int Init(int argc, char** argv);
  int ParseCommandLine(int argc, char** argv);
  /// The port digits behind the URI's last ':'; pos becomes the index just behind them.
  std::string ExtractPort(std::string uri, int& pos) const;
  /// True when nothing or exactly "/broker" follows pos; appends "/broker" when nothing follows.
  bool CheckPath(std::string& uri, int pos);
  /// True for a normal end of server mode or a successful listing.
  bool Run();

  vyx::VyxLogger* get_logger() const { return logger; }

private:
  /// Whether the settings the broker will read are usable (vyx::CheckBrokerSettings); logs every fault.
  bool SettingsUsable();
  bool Serve(const std::string& port);
  bool ListStreams();

  vyx::VyxLogger* logger;
  std::string uri;
  std::string config_file;
  bool datastreams;
  bool debug;
  std::string broker_path;
};

// The process-wide objects of server mode. The connection manager and the memory manager are deleted by
// CleanUp when a signal ends the broker.
extern std::unique_ptr<zan::qor::rr::Server> server;
extern vyx::VyxConnectionManager* connection_manager;
extern vyx::VyxMemoryManager* memory_manager;
extern std::mutex interrupt_mutex;
extern std::condition_variable interrupt_condition;
extern int32_t interrupt;
extern bool done;

/// Runs on the broker's signal thread (never as an asynchronous handler): prints the interrupt line, has
/// the clean-up done, prints "Exit now" and ends the process with status 0.
void signal_handler(int signum);
/// Body of the clean-up thread: waits for the interrupt, then unregisters the service, every subscriber and
/// publisher, and deletes the connection manager and the memory manager.
void CleanUp();
