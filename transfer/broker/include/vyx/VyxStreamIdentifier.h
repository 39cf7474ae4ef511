#pragma once

#include <cstddef>
#include <string>

// Header only: the client library checks names by the broker's rule before it asks the broker.
namespace vyx {

/// Longest stream identifier a broker accepts: it becomes part of a POSIX shared-memory name
/// ("vyx-" + port + "_" + identifier, at most 255 bytes) and the path of topic URIs.
constexpr std::size_t MAX_STREAM_IDENTIFIER_LENGTH = 200;

/// Whether a stream identifier from outside may be used: 1 to MAX_STREAM_IDENTIFIER_LENGTH characters, each
/// a letter, a digit, '_', '-' or '.', and not "." or "..". Such an identifier makes a valid segment name
/// and topic path and cannot reach another file or topic.
inline bool IsValidStreamIdentifier(const std::string& id) {
  if (id.empty() || id.size() > MAX_STREAM_IDENTIFIER_LENGTH || id == "." || id == "..") {
    return false;
  }
  for (const char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

/// What whoever gave an identifier that IsValidStreamIdentifier refuses is told: the identifier, as `shown`,
/// and the rule.
inline std::string InvalidStreamIdentifierText(const std::string& shown) {
  return "Invalid data stream identifier \"" + shown + "\": a data stream identifier has 1 to " +
         std::to_string(MAX_STREAM_IDENTIFIER_LENGTH) +
         " characters, each a letter (A-Z, a-z), a digit, '_', '-' or '.', and is not \".\" or \"..\"";
}

}  // namespace vyx
