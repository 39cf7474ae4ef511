#pragma once

// Information maps: JSON documents of a folder, one per file with the extension "json", looked up by the
// file name without its extension. Not thread-safe: a facade and its store are used by one thread at a time.
//
// A file that cannot be opened or is not valid JSON ends a folder load with the reader's exception
// (boost::property_tree::json_parser::json_parser_error, naming the file): LoadInformationMaps and
// LoadInformationMap let it through to the caller. Files loaded before it stay in the store; later ones
// are not loaded.

#include "vyx/VyxLogger.h"

#include <boost/property_tree/ptree.hpp>

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace vyx {

/// Store of named information maps. Look-ups return trees the store keeps; the caller does not own them.
/// They stay valid until the store is destroyed, also when the name is loaded again.
class InformationMapsAccess {
public:
  InformationMapsAccess();
  virtual ~InformationMapsAccess();
  InformationMapsAccess(const InformationMapsAccess&) = delete;
  InformationMapsAccess& operator=(const InformationMapsAccess&) = delete;

  /// Logger for messages; not owned; null writes nothing.
  virtual void set_logger(VyxLogger* logger);
  /// Every name held, in the map's order (which carries no meaning).
  virtual std::list<std::string> get_InformationMaps();
  /// The tree of exactly that name, or null.
  virtual boost::property_tree::ptree* get_InformationMap(std::string name);
  /// Throws the JSON reader's error for a file that cannot be read (see above).
  virtual void LoadInformationMaps(std::string folder) = 0;

  void Initialize();

protected:
  VyxLogger* logger;
  std::unordered_map<std::string, boost::property_tree::ptree*> map;
};

/// Store that reads the "json" files of folders; it owns the trees it loads.
class InformationMapsAccessFiles : public InformationMapsAccess {
public:
  InformationMapsAccessFiles();
  ~InformationMapsAccessFiles() override;

  /// Loads every "json" file of the folder, adding names and replacing the trees of names already held.
  /// Throws json_parser_error for a file that cannot be read.
  void LoadInformationMaps(std::string folder) override;
  /// The paths of the folder's "json" files, in directory order; empty (and logged) when the folder is
  /// missing or cannot be opened.
  std::vector<std::string> GetFileList(std::string folder);
  /// Reads one file; throws json_parser_error when it cannot be read, leaving the store unchanged.
  void LoadInformationMap(std::string path);

  void Initialize();

private:
  // Trees replaced by a later load of their name: callers may still hold them, so they are released
  // only with the store.
  std::vector<boost::property_tree::ptree*> replaced;
};

/// Facade owning one folder-reading store. LoadInformationMaps throws as the store does.
class InformationMaps {
public:
  InformationMaps();
  virtual ~InformationMaps();
  InformationMaps(const InformationMaps&) = delete;
  InformationMaps& operator=(const InformationMaps&) = delete;

  void set_logger(VyxLogger* logger);
  void LoadInformationMaps(std::string folder);
  std::list<std::string> get_InformationMaps();
  boost::property_tree::ptree* get_InformationMap(std::string name);

  void Initialize();

private:
  VyxLogger* logger;
  InformationMapsAccess* access;
};

}  // namespace vyx
