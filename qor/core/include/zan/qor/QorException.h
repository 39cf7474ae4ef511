#pragma once

#include <boost/exception/exception.hpp>

#include <source_location>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace zan::qor {

// Base of every error the middleware raises. what() is the message alone; the place it was thrown from,
// when known, is kept apart so that message texts stay exactly what the thrower wrote.
class QorException : public std::runtime_error {
 public:
  explicit QorException(const std::string& message) : std::runtime_error(message) {}

  const char* file() const noexcept { return file_; }
  unsigned line() const noexcept { return line_; }
  const char* function() const noexcept { return function_; }
  void setLocation(const std::source_location& where) noexcept {
    file_ = where.file_name();
    line_ = where.line();
    function_ = where.function_name();
  }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
  const char* function_ = "";
};

#define ZAN_QOR_EXCEPTION(Name)                                                   \
  class Name : public QorException {                                              \
   public:                                                                        \
    explicit Name(const std::string& message) : QorException(message) {}          \
  };

ZAN_QOR_EXCEPTION(TimeoutException)
ZAN_QOR_EXCEPTION(IllegalStateException)
ZAN_QOR_EXCEPTION(UnhandledRemoteException)
ZAN_QOR_EXCEPTION(DataEntityNullException)
ZAN_QOR_EXCEPTION(HashMismatchException)

#undef ZAN_QOR_EXCEPTION

// Throws a copy of e; middleware exceptions also carry the caller's source location. The copy is thrown
// cloneable, so that a future that captures it (a continuation that throws) copies it exactly: with Boost
// 1.83 and g++ 14, capturing a plain exception goes through a wrapper that reads a destroyed temporary.
template <class E>
[[noreturn]] void throw_exception(const E& e, const std::source_location& where = std::source_location::current()) {
  if constexpr (std::is_base_of_v<QorException, E>) {
    E copy(e);
    copy.setLocation(where);
    throw boost::enable_current_exception(copy);
  } else {
    throw boost::enable_current_exception(e);
  }
}

}  // namespace zan::qor
