/*
 * Accepts an identifier only if it is non-empty, no longer than MAX_STREAM_IDENTIFIER_LENGTH, not
 * "." or "..", and made only of ASCII letters, digits, '_', '-' or '.'.
 */
#include "vyx/VyxStreamIdentifier.h"

namespace vyx {

bool IsValidStreamIdentifier(const std::string& id) {
  if (id.empty() || id.size() > MAX_STREAM_IDENTIFIER_LENGTH || id == "." || id == "..") {
    return false;
  }
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
              c == '-' || c == '.';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace vyx
