#pragma once

#include <cstddef>
#include <string>

namespace vyx {

/// Longest stream identifier a broker accepts: it becomes part of a POSIX shared-memory name
/// ("vyx-" + port + "_" + identifier, at most 255 bytes) and the path of topic URIs.
constexpr std::size_t MAX_STREAM_IDENTIFIER_LENGTH = 200;

/// Whether a stream identifier from outside may be used: 1 to MAX_STREAM_IDENTIFIER_LENGTH characters, each
/// a letter, a digit, '_', '-' or '.', and not "." or "..". Such an identifier makes a valid segment name
/// and topic path and cannot reach another file or topic.
bool IsValidStreamIdentifier(const std::string& data_stream_identifier);

}  // namespace vyx
