/*
 * Implements the configuration maps. A facade owns one folder-reading store and forwards every
 * call to it. The store scans a folder for "fits" files, loads each one as an image and files it
 * under its resource name. Loading logs its progress and each failure through the optional logger,
 * and a file that fails to load is skipped. The store owns the images, and images replaced by a
 * later load are kept until the store's destructor releases them along with the held ones.
 */
#include "vyx/ConfigurationMaps.h"

#include "vyx/ResourceFolder.h"

#include <cstring>

namespace vyx {

namespace {

// Level codes handed to VyxLogger::WriteToLogger; the tests see them as info, warning and error
// lines.
constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

}  // namespace

ConfigurationMapsAccess::ConfigurationMapsAccess() { Initialize(); }

ConfigurationMapsAccess::~ConfigurationMapsAccess() = default;

void ConfigurationMapsAccess::Initialize() { logger = nullptr; }

void ConfigurationMapsAccess::set_logger(VyxLogger* in_logger) { logger = in_logger; }

std::list<std::string> ConfigurationMapsAccess::get_ConfigurationMaps() { return detail::NamesOf(map); }

gvt_image* ConfigurationMapsAccess::get_ConfigurationMap(std::string name) { return detail::Find(map, name); }

ConfigurationMapsAccessFiles::ConfigurationMapsAccessFiles() { Initialize(); }

// Releases both the held images and those replaced by reloads, so pointers handed out earlier stay
// valid until this point.
ConfigurationMapsAccessFiles::~ConfigurationMapsAccessFiles() {
  detail::ReleaseAll(map, replaced, gvt_image_delete);
}

void ConfigurationMapsAccessFiles::Initialize() {}

void ConfigurationMapsAccessFiles::LoadConfigurationMaps(std::string folder) {
  VyxLogger::WriteToLogger(logger, INFO, "Loading configuration maps from file folder: " + folder);
  const detail::FolderScan scan = detail::ScanFolder(folder, "fits");
  switch (scan.result) {
    case detail::FolderScan::Result::Missing:
      VyxLogger::WriteToLogger(logger, WARN, "Could not find configuration map data folder!");
      VyxLogger::WriteToLogger(logger, WARN, "Please place configuration map data in: " + folder);
      return;
    // Reached when the path exists but opendir fails, for example on a plain file, which gives
    // ENOTDIR; the errno text is logged.
    case detail::FolderScan::Result::NotOpened:
      VyxLogger::WriteToLogger(logger, ERROR,
                               std::string("Could not open configuration map data folder: ") + std::strerror(scan.error));
      return;
    case detail::FolderScan::Result::Found:
      break;
  }
  // An existing folder with no matching regular file ends here, before any load is tried.
  if (scan.paths.empty()) {
    VyxLogger::WriteToLogger(logger, WARN, "Could not find configuration map data files in " + folder);
    return;
  }
  for (const std::string& path : scan.paths) {
    LoadConfigurationMap(path);
  }
  // This checks the whole store, not only this folder: if an earlier load left maps in it, a
  // folder whose files all fail logs no warning.
  if (map.empty()) {
    VyxLogger::WriteToLogger(logger, WARN, "Could not find valid configuration map data files in " + folder);
  }
}

void ConfigurationMapsAccessFiles::LoadConfigurationMap(std::string path) {
  gvt_image* image = gvt_image_load(path.c_str(), GVT_TYPE_UNSPECIFIED, 0, 0);
  if (image == nullptr) {
    VyxLogger::WriteToLogger(logger, WARN, "Configuration map " + path + " cannot be loaded");
    return;
  }
  const std::string name = detail::ResourceName(path);
  // A name already held is overwritten and its old image moves to replaced, so a pointer from an
  // earlier get_ConfigurationMap stays readable.
  detail::Store(map, replaced, name, image);
  VyxLogger::WriteToLogger(logger, INFO, "Added configuration map: " + name);
}

ConfigurationMaps::ConfigurationMaps() { Initialize(); }

ConfigurationMaps::~ConfigurationMaps() { delete access; }

void ConfigurationMaps::Initialize() {
  logger = nullptr;
  access = nullptr;
  access = new ConfigurationMapsAccessFiles();
}

void ConfigurationMaps::set_logger(VyxLogger* in_logger) {
  logger = in_logger;
  if (access != nullptr) {
    access->set_logger(in_logger);
  }
}

void ConfigurationMaps::LoadConfigurationMaps(std::string folder) {
  if (access != nullptr) {
    access->LoadConfigurationMaps(folder);
  }
}

std::list<std::string> ConfigurationMaps::get_ConfigurationMaps() {
  // With no store, the result is an empty list rather than a failure; otherwise it is the store's
  // copy of the names.
  return access != nullptr ? access->get_ConfigurationMaps() : std::list<std::string>{};
}

gvt_image* ConfigurationMaps::get_ConfigurationMap(std::string name) {
  return access != nullptr ? access->get_ConfigurationMap(name) : nullptr;
}

}  // namespace vyx
