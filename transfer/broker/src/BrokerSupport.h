#pragma once

#include "vyx/VyxLogger.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace vyx::brokersupport {

// The system's log levels (VyxLogger::WriteToLogger).
constexpr int TRACE = 0;
constexpr int DEBUG = 1;
constexpr int INFO = 2;
constexpr int WARN = 3;
constexpr int ERROR = 4;

inline void Log(VyxLogger* logger, int level, const std::string& text) {
  VyxLogger::WriteToLogger(logger, level, text);
}

// Longest text from a peer (identifier, URI, error text) that goes into a log line whole.
constexpr std::size_t MAX_PEER_TEXT = 256;

// A text a client or another broker sent, fit for one log line: control characters (a newline would start
// a forged line) and backslashes escaped, cut at MAX_PEER_TEXT characters with the full length noted.
inline std::string PeerText(const std::string& text) {
  static const char* const hex = "0123456789abcdef";
  std::string out;
  const std::size_t shown = text.size() < MAX_PEER_TEXT ? text.size() : MAX_PEER_TEXT;
  out.reserve(shown + 32);
  for (std::size_t i = 0; i < shown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xf];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (shown < text.size()) {
    out += "...(" + std::to_string(text.size()) + " bytes)";
  }
  return out;
}

// Whether there is a file at `path` for the INI reader; when there is none, says so with the path, and that
// the defaults hold (a file that is there but does not parse is the reader's to report).
inline bool IniFileFound(VyxLogger* logger, const std::string& path) {
  std::error_code unknown;
  if (std::filesystem::exists(path, unknown)) {
    return true;
  }
  Log(logger, WARN, "No ini file found at " + path + ". Using default values!");
  return false;
}

// Now as the middleware's time stamps count: seconds since the Unix epoch, with fractions.
inline double NowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vyx::brokersupport
