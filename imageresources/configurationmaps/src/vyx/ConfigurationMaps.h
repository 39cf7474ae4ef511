#pragma once

// Configuration maps: FITS images of a folder, one per file with the extension "fits", looked up by the
// file name without its extension. Not thread-safe: a facade and its store are used by one thread at a time.

#include "gvt/gvt.h"
#include "vyx/VyxLogger.h"

#include <list>
#include <string>
#include <unordered_map>
#include <vector>

namespace vyx {

/// Store of named configuration maps. Look-ups return images the store keeps; the caller does not own
/// them. They stay valid until the store is destroyed, also when the name is loaded again.
class ConfigurationMapsAccess {
public:
  ConfigurationMapsAccess();
  virtual ~ConfigurationMapsAccess();
  ConfigurationMapsAccess(const ConfigurationMapsAccess&) = delete;
  ConfigurationMapsAccess& operator=(const ConfigurationMapsAccess&) = delete;

  /// Logger for messages; not owned; null writes nothing.
  virtual void set_logger(VyxLogger* logger);
  /// Every name held, in the map's order (which carries no meaning).
  virtual std::list<std::string> get_ConfigurationMaps();
  /// The image of exactly that name, or null.
  virtual gvt_image* get_ConfigurationMap(std::string name);
  virtual void LoadConfigurationMaps(std::string folder) = 0;

  void Initialize();

protected:
  VyxLogger* logger;
  std::unordered_map<std::string, gvt_image*> map;
};

/// Store that reads the "fits" files of folders; it owns the images it loads.
class ConfigurationMapsAccessFiles : public ConfigurationMapsAccess {
public:
  ConfigurationMapsAccessFiles();
  ~ConfigurationMapsAccessFiles() override;

  /// Loads every "fits" file of the folder, adding names and replacing the images of names already
  /// held; logs what it does and every failure.
  void LoadConfigurationMaps(std::string folder) override;
  /// Loads the primary image of one file in its stored pixel type; a file that cannot be loaded is
  /// logged and leaves the store unchanged.
  void LoadConfigurationMap(std::string path);

  void Initialize();

private:
  // Images replaced by a later load of their name: callers may still hold them, so they are released
  // only with the store.
  std::vector<gvt_image*> replaced;
};

/// Facade owning one folder-reading store.
class ConfigurationMaps {
public:
  ConfigurationMaps();
  virtual ~ConfigurationMaps();
  ConfigurationMaps(const ConfigurationMaps&) = delete;
  ConfigurationMaps& operator=(const ConfigurationMaps&) = delete;

  void set_logger(VyxLogger* logger);
  void LoadConfigurationMaps(std::string folder);
  std::list<std::string> get_ConfigurationMaps();
  gvt_image* get_ConfigurationMap(std::string name);

  void Initialize();

private:
  VyxLogger* logger;
  ConfigurationMapsAccess* access;
};

}  // namespace vyx
