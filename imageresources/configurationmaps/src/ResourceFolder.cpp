/*
 * Scans a folder for regular files with a given extension and derives each resource's name from
 * its path; the map loaders use the scan's result to choose their log messages.
 */
#include "vyx/ResourceFolder.h"

#include <sys/stat.h>

#include <cerrno>

namespace vyx::detail {

bool IsRegularFile(const std::string& folder, const struct dirent& entry) {
  // Only DT_UNKNOWN costs an lstat, which also makes a symlink count as not regular.
  if (entry.d_type == DT_REG) {
    return true;
  }
  if (entry.d_type != DT_UNKNOWN) {
    return false;
  }
  struct stat info {};
  return ::lstat((folder + "/" + entry.d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::string ExtensionOf(const std::string& entry_name) {
  const size_t dot = entry_name.rfind('.');
  // With no dot the whole name counts as the extension, so a file named "fits" matches;
  // "c.fits.bak" gives "bak".
  return dot == std::string::npos ? entry_name : entry_name.substr(dot + 1);
}

std::string ResourceName(const std::string& path) {
  const size_t slash = path.find_last_of("/\\");
  std::string component = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = component.rfind('.');
  return dot == std::string::npos ? component : component.substr(0, dot);
}

FolderScan ScanFolder(const std::string& folder, const std::string& extension) {
  FolderScan scan;
  struct stat info {};
  // stat first separates a path that does not exist (Missing) from one that exists but cannot be
  // opened as a directory (NotOpened).
  if (::stat(folder.c_str(), &info) != 0) {
    scan.result = FolderScan::Result::Missing;
    return scan;
  }
  DIR* directory = ::opendir(folder.c_str());
  if (directory == nullptr) {
    scan.result = FolderScan::Result::NotOpened;
    scan.error = errno;
    return scan;
  }
  while (const struct dirent* entry = ::readdir(directory)) {
    if (IsRegularFile(folder, *entry) && ExtensionOf(entry->d_name) == extension) {
      scan.paths.push_back(folder + "/" + entry->d_name);
    }
  }
  ::closedir(directory);
  return scan;
}

}  // namespace vyx::detail
