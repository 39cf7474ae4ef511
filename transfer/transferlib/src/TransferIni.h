#pragma once

#include "vyx/VyxLogger.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace vyx::detail {

/// Parses "datatransferlib.ini" at path. On a parse failure (a missing file included) or another standard
/// exception it logs the warnings of `owner` ("VyxDataPublisher", "VyxDataSubscriber") and returns false:
/// the caller keeps its defaults.
bool ParseTransferIni(VyxLogger* logger, const std::string& path, const std::string& owner,
                      boost::property_tree::ptree& tree);

}  // namespace vyx::detail
