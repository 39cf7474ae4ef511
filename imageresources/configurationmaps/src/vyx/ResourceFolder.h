#pragma once

// Folder reading shared by the configuration and information maps.

#include <dirent.h>

#include <string>
#include <vector>

namespace vyx::detail {

struct FolderScan {
  enum class Result { Found, Missing, NotOpened };
  Result result = Result::Found;
  int error = 0;  // errno of the failed opendir
  std::vector<std::string> paths;
};

/// The paths (folder + "/" + name) of the folder's regular files whose extension is exactly `extension`,
/// in the order the directory yields them.
FolderScan ScanFolder(const std::string& folder, const std::string& extension);

/// Whether a directory entry is a regular file. Entries whose type the file system does not report are
/// looked up with lstat, so that such file systems load too; links are never followed.
bool IsRegularFile(const std::string& folder, const struct dirent& entry);

/// The text after the last '.', or the whole name when it has none.
std::string ExtensionOf(const std::string& entry_name);

/// The last path component (after the last '/' or '\') without its last extension.
std::string ResourceName(const std::string& path);

}  // namespace vyx::detail

#include <list>
#include <unordered_map>

namespace vyx::detail {

template <typename Resource>
std::list<std::string> NamesOf(const std::unordered_map<std::string, Resource*>& map) {
  std::list<std::string> names;
  for (const auto& entry : map) {
    names.push_back(entry.first);
  }
  return names;
}

template <typename Resource>
Resource* Find(const std::unordered_map<std::string, Resource*>& map, const std::string& name) {
  const auto found = map.find(name);
  return found != map.end() ? found->second : nullptr;
}

/// Stores the resource under the name; a resource it replaces moves to `replaced`, since callers may still
/// hold it.
template <typename Resource>
void Store(std::unordered_map<std::string, Resource*>& map, std::vector<Resource*>& replaced,
           const std::string& name, Resource* resource) {
  Resource*& slot = map[name];
  if (slot != nullptr && slot != resource) {
    replaced.push_back(slot);
  }
  slot = resource;
}

/// Releases every resource held or replaced, with `release`, and empties the map.
template <typename Resource, typename Release>
void ReleaseAll(std::unordered_map<std::string, Resource*>& map, std::vector<Resource*>& replaced, Release release) {
  for (auto& entry : map) {
    if (entry.second != nullptr) {
      release(entry.second);
    }
  }
  for (Resource* resource : replaced) {
    release(resource);
  }
  map.clear();
  replaced.clear();
}

}  // namespace vyx::detail
