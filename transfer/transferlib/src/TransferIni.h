#pragma once

#include "vyx/VyxLogger.h"

#include <boost/property_tree/ptree.hpp>

#include <string>

namespace vyx::detail {

/// Parses "datatransferlib.ini" at path (empty: no folder was named). When there is no file, on a parse
/// failure or on another standard exception it logs the warnings of `owner` ("VyxDataPublisher",
/// "VyxDataSubscriber") and returns false: the caller keeps its defaults.
bool ParseTransferIni(VyxLogger* logger, const std::string& path, const std::string& owner,
                      boost::property_tree::ptree& tree);

}  // namespace vyx::detail
