#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

// The middleware's URI type: a thin adapter over Boost.URL with the accessors the system uses.
namespace network {

class uri_syntax_error : public std::invalid_argument {
 public:
  explicit uri_syntax_error(const std::string& what) : std::invalid_argument(what) {}
};

class uri {
 public:
  uri() = default;
  // Parses an absolute or relative URI reference; throws uri_syntax_error when the text is no URI.
  explicit uri(std::string_view text);
  explicit uri(const std::string& text) : uri(std::string_view(text)) {}
  explicit uri(const char* text) : uri(std::string_view(text)) {}

  bool empty() const noexcept { return url_.buffer().empty(); }
  bool has_scheme() const noexcept { return url_.has_scheme(); }
  bool has_host() const noexcept { return url_.has_authority(); }
  bool has_port() const noexcept { return url_.has_port(); }
  bool has_path() const noexcept { return !url_.encoded_path().empty(); }
  bool has_query() const noexcept { return url_.has_query(); }
  bool has_fragment() const noexcept { return url_.has_fragment(); }

  std::string_view scheme() const noexcept { return url_.scheme(); }
  std::string_view host() const noexcept { return url_.encoded_host(); }
  std::string_view port() const noexcept { return url_.port(); }
  // The port as a number; 0 when absent.
  std::uint16_t port_number() const noexcept { return url_.port_number(); }
  std::string_view authority() const noexcept { return url_.encoded_authority(); }
  std::string_view path() const noexcept { return url_.encoded_path(); }
  std::string_view query() const noexcept { return url_.encoded_query(); }
  std::string_view fragment() const noexcept { return url_.encoded_fragment(); }

  std::string string() const { return std::string(url_.buffer()); }
  std::string to_string() const { return string(); }

  friend bool operator==(const uri& a, const uri& b) noexcept { return a.url_.buffer() == b.url_.buffer(); }

 private:
  boost::urls::url url_;
};

}  // namespace network

namespace zan::qor {
using Uri = network::uri;
}
