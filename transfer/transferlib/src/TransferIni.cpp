/*
 * Reads the ini file at path into the caller's property tree, logging a warning and returning
 * false whenever the caller should keep its defaults.
 */
#include "TransferIni.h"

#include <boost/property_tree/ini_parser.hpp>

#include <filesystem>
#include <system_error>

namespace vyx::detail {

bool ParseTransferIni(VyxLogger* logger, const std::string& path, const std::string& owner,
                      boost::property_tree::ptree& tree) {
  constexpr int WARN = 3;
  std::error_code unknown;
  // The error_code overload keeps exists() from throwing: a path that cannot be examined counts as
  // no file.
  if (path.empty() || !std::filesystem::exists(path, unknown)) {
    // Nothing to parse: said as such, so that a missing file is not mistaken for a broken one.
    VyxLogger::WriteToLogger(logger, WARN, "No ini file found" + (path.empty() ? "" : " at " + path) +
                                               ". Using default values!");
    return false;
  }
  try {
    boost::property_tree::ini_parser::read_ini(path, tree);
    return true;
  } catch (const boost::property_tree::ini_parser_error&) {
    VyxLogger::WriteToLogger(logger, WARN, "Error parsing ini file. Using default values!");
  } catch (const std::exception& e) {
    VyxLogger::WriteToLogger(logger, WARN, std::string("EXCEPTION: ") + e.what());
    VyxLogger::WriteToLogger(logger, WARN, "thrown in " + owner + ": ReadIni()");
    VyxLogger::WriteToLogger(logger, WARN, "Using default values!");
  }
  // Reached only after one of the handlers above has logged.
  return false;
}

}  // namespace vyx::detail
