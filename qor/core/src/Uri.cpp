/*
 * Accepts any URI reference, relative ones included; text that fails to parse raises
 * uri_syntax_error.
 */
#include <zan/qor/Uri.h>

#include <boost/url/parse.hpp>

namespace network {

uri::uri(std::string_view text) {
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) throw uri_syntax_error("invalid URI: \"" + std::string(text) + "\"");
  url_ = *parsed;
}

}  // namespace network
