/*
 * Implements the information maps the same way as the configuration maps, with JSON property trees
 * in place of images. The facade forwards to one owned store, which lists a folder's "json" files
 * and reads each into a ptree filed under its resource name. Unlike the configuration loader, a
 * file that fails to parse is not skipped. The reader's exception leaves LoadInformationMaps at
 * once, the files before it stay stored, and the closing warning is not logged.
 */
#include "vyx/InformationMaps.h"

#include "vyx/ResourceFolder.h"

#include <boost/property_tree/json_parser.hpp>

#include <locale>
#include <memory>

namespace vyx {

namespace {

constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

}  // namespace

using boost::property_tree::ptree;

InformationMapsAccess::InformationMapsAccess() { Initialize(); }

InformationMapsAccess::~InformationMapsAccess() = default;

void InformationMapsAccess::Initialize() { logger = nullptr; }

void InformationMapsAccess::set_logger(VyxLogger* in_logger) { logger = in_logger; }

std::list<std::string> InformationMapsAccess::get_InformationMaps() { return detail::NamesOf(map); }

ptree* InformationMapsAccess::get_InformationMap(std::string name) { return detail::Find(map, name); }

InformationMapsAccessFiles::InformationMapsAccessFiles() { Initialize(); }

InformationMapsAccessFiles::~InformationMapsAccessFiles() {
  // Trees are deleted with plain delete because LoadInformationMap creates them with make_unique
  // and releases them into the map.
  detail::ReleaseAll(map, replaced, [](ptree* tree) { delete tree; });
}

void InformationMapsAccessFiles::Initialize() {}

// Logs a missing or unopenable folder but still returns, so the caller sees an empty list and adds
// its own warning; a missing folder therefore logs three lines.
std::vector<std::string> InformationMapsAccessFiles::GetFileList(std::string folder) {
  detail::FolderScan scan = detail::ScanFolder(folder, "json");
  switch (scan.result) {
    case detail::FolderScan::Result::Missing:
      VyxLogger::WriteToLogger(logger, WARN, "Could not find information map data folder!");
      VyxLogger::WriteToLogger(logger, WARN, "Please place information map data in: " + folder);
      break;
    case detail::FolderScan::Result::NotOpened:
      VyxLogger::WriteToLogger(logger, ERROR, "Could not open information map data folder");
      break;
    case detail::FolderScan::Result::Found:
      break;
  }
  return std::move(scan.paths);
}

void InformationMapsAccessFiles::LoadInformationMaps(std::string folder) {
  VyxLogger::WriteToLogger(logger, INFO, "Loading information maps from file folder: " + folder);
  const std::vector<std::string> paths = GetFileList(folder);
  for (const std::string& path : paths) {
    LoadInformationMap(path);
  }
  // Either no file was listed or the store is still empty; the second check looks at the whole
  // store, so an earlier load silences the warning.
  if (paths.empty() || map.empty()) {
    VyxLogger::WriteToLogger(logger, WARN, "Could not find (valid) information map data files in " + folder);
  }
}

void InformationMapsAccessFiles::LoadInformationMap(std::string path) {
  auto tree = std::make_unique<ptree>();
  // Throws json_parser_error on a file that cannot be read; the new tree goes with it.
  boost::property_tree::read_json(path, *tree, std::locale());
  const std::string name = detail::ResourceName(path);
  // release hands ownership to the map only after parsing succeeded; a tree this replaces moves to
  // replaced and stays valid.
  detail::Store(map, replaced, name, tree.release());
  VyxLogger::WriteToLogger(logger, INFO, "Added information map: " + name);
}

InformationMaps::InformationMaps() { Initialize(); }

InformationMaps::~InformationMaps() { delete access; }

void InformationMaps::Initialize() {
  logger = nullptr;
  access = nullptr;
  access = new InformationMapsAccessFiles();
}

void InformationMaps::set_logger(VyxLogger* in_logger) {
  logger = in_logger;
  if (access != nullptr) {
    access->set_logger(in_logger);
  }
}

void InformationMaps::LoadInformationMaps(std::string folder) {
  if (access != nullptr) {
    access->LoadInformationMaps(folder);
  }
}

std::list<std::string> InformationMaps::get_InformationMaps() {
  return access != nullptr ? access->get_InformationMaps() : std::list<std::string>{};
}

ptree* InformationMaps::get_InformationMap(std::string name) {
  return access != nullptr ? access->get_InformationMap(name) : nullptr;
}

}  // namespace vyx
