/*
 * Finds plug-in libraries and their symbols for the middleware. Names are built only from checked
 * identifiers. The library is searched for first in the folder holding this code, then in the
 * folders of QOR_PLUGIN_PATH; it is opened once, kept open, and the symbol is returned as a raw
 * address. Every failure along the way raises QorException.
 */
#include <zan/qor/QorException.h>
#include <zan/qor/plugin/Plugins.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>

namespace zan::qor::plugin {

namespace {

bool isIdentifier(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void checkIdentifier(const std::string& what, const std::string& text) {
  if (!isIdentifier(text)) throw QorException("invalid middleware " + what + " name: \"" + text + "\"");
}

// File stems are "libqor-" followed by identifiers joined by '-'.
bool isFileStem(const std::string& stem) {
  // Unlike identifiers, this admits '-', which joins the parts of a stem; '/' and '.' stay
  // excluded, so the path folder/stem.so cannot point outside the folder.
  return !stem.empty() && std::all_of(stem.begin(), stem.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::mutex loadedMutex;
std::map<std::string, void*> loaded;  // file stem -> dlopen handle; never closed

}  // namespace

std::string pluginFileName(const std::string& flavour, const std::string& libraryName) {
  checkIdentifier("flavour", flavour);
  checkIdentifier("library", libraryName);
  return "libqor-" + flavour + "-" + libraryName;
}

std::string factoryName(const std::string& flavour, const std::string& kind, const std::string& typeName) {
  checkIdentifier("flavour", flavour);
  checkIdentifier("factory kind", kind);
  checkIdentifier("type", typeName);
  return "generated_" + flavour + "_" + kind + "_" + typeName;
}

std::vector<std::string> searchFolders() {
  std::vector<std::string> folders;
  Dl_info info{};
  // The folder of the shared object that contains this function comes first; a file name without a
  // slash stands for the current folder.
  if (dladdr(reinterpret_cast<void*>(&searchFolders), &info) && info.dli_fname) {
    std::string self = info.dli_fname;
    auto slash = self.rfind('/');
    folders.push_back(slash == std::string::npos ? "." : self.substr(0, slash));
  }
  if (const char* extra = std::getenv("QOR_PLUGIN_PATH")) {
    std::string list = extra;
    std::size_t start = 0;
    // Walks the colon-separated entries and skips empty ones, as in "a::b" or after a trailing
    // colon; "/nonexistent:dir" adds two folders after the own one.
    while (start <= list.size()) {
      auto end = list.find(':', start);
      if (end == std::string::npos) end = list.size();
      if (end > start) folders.push_back(list.substr(start, end - start));
      start = end + 1;
    }
  }
  return folders;
}

void* findSymbol(const std::string& fileStem, const std::string& symbol) {
  if (!isFileStem(fileStem)) throw QorException("invalid middleware library name: \"" + fileStem + "\"");
  void* handle = nullptr;
  {
    std::lock_guard lock(loadedMutex);
    auto it = loaded.find(fileStem);
    if (it != loaded.end()) {
      handle = it->second;
    } else {
      std::string searched;
      for (const auto& folder : searchFolders()) {
        std::string path = folder + "/" + fileStem + ".so";
        searched += " " + folder;
        // A candidate that is absent or unreadable is passed over; one that exists but fails to
        // load ends the search with an error, and later folders are not tried.
        if (::access(path.c_str(), R_OK) != 0) continue;
        handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
          const char* error = ::dlerror();
          throw QorException("cannot load " + path + ": " + (error ? error : "unknown error"));
        }
        break;
      }
      if (!handle) throw QorException("cannot find " + fileStem + ".so in:" + searched);
      // Only successful loads are recorded, so a library that was not found is searched for again
      // on the next call.
      loaded.emplace(fileStem, handle);
    }
  }
  ::dlerror();
  void* address = ::dlsym(handle, symbol.c_str());
  if (!address) throw QorException(fileStem + ".so has no symbol " + symbol);
  return address;
}

void* findFactory(const std::string& flavour, const std::string& libraryName, const std::string& kind,
                  const std::string& typeName) {
  return findSymbol(pluginFileName(flavour, libraryName), factoryName(flavour, kind, typeName));
}

}  // namespace zan::qor::plugin
