#pragma once
// Python errors raised by Python code the middleware calls (services, futures it waits on) become native
// exceptions here, made while the lock is held so that nothing handed to a middleware thread refers to a
// Python object. Remote callers see the exception's type name and message; the traceback is logged
// locally (logger "pyqorcpp"), never sent.
//
// A Python exception class may name the native exception it stands for through a `_cpp_exception_factory`
// callable: called with `list(exc.args)`, it returns a QorPythonExceptionObjectPtr whose raise() throws
// that native exception.

#include <zan/qor/bindings/PyHeld.h>

#include <boost/exception/exception.hpp>
#include <boost/exception_ptr.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace zan::qor::bindings {

/// A native exception kept for Python; raise() throws it (thrown so that a future can capture it exactly).
class QorPythonExceptionObject {
public:
  virtual ~QorPythonExceptionObject() = default;
  [[noreturn]] virtual void raise() const = 0;
};

template <class E>
class NativeExceptionObject : public QorPythonExceptionObject {
public:
  explicit NativeExceptionObject(std::string message) : message(std::move(message)) {}
  [[noreturn]] void raise() const override { throw boost::enable_current_exception(E(message)); }

private:
  std::string message;
};

/// What `_cpp_exception_factory` returns to native code. Holds no Python object.
class QorPythonExceptionObjectPtr {
public:
  QorPythonExceptionObjectPtr() = default;
  explicit QorPythonExceptionObjectPtr(std::shared_ptr<const QorPythonExceptionObject> object)
      : object(std::move(object)) {}
  explicit operator bool() const { return static_cast<bool>(object); }
  /// Throws the held exception; returns only when nothing is held.
  void raise() const {
    if (object) {
      object->raise();
    }
  }

private:
  std::shared_ptr<const QorPythonExceptionObject> object;
};

inline constexpr const char* kUnknownHandlerError = "Python implementation exception handler - unknown error";

namespace detail {

/// "TypeName: message" of a Python exception object (lock held).
inline std::string describe(const py::handle& value) {
  std::string text = py::str(py::type::handle_of(value).attr("__name__"));
  std::string message;
  try {
    message = py::str(value);
  } catch (py::error_already_set&) {
    message = "<message not printable>";
  }
  return message.empty() ? text : text + ": " + message;
}

/// Logs the failure with its traceback on this side only.
inline void logLocally(const py::handle& value, const char* where) {
  try {
    py::module_::import("logging")
        .attr("getLogger")("pyqorcpp")
        .attr("error")("%s failed", where, py::arg("exc_info") = value);
  } catch (py::error_already_set& logFailure) {
    logFailure.restore();
    PyErr_Clear();
  }
}

}  // namespace detail

/// The native exception a caught Python error stands for (lock held; the error is consumed). Either the
/// one its `_cpp_exception_factory` raises, or std::runtime_error("TypeName: message").
inline boost::exception_ptr nativeFromPython(py::error_already_set& error, const char* where) {
  py::object value = error.value();
  detail::logLocally(value, where);
  std::string plain = detail::describe(value);
  if (!py::hasattr(value, "_cpp_exception_factory")) {
    return boost::copy_exception(std::runtime_error(plain));
  }
  QorPythonExceptionObjectPtr object;
  try {
    py::list arguments = py::hasattr(value, "args") ? py::list(value.attr("args")) : py::list();
    object = value.attr("_cpp_exception_factory")(arguments).cast<QorPythonExceptionObjectPtr>();
  } catch (py::error_already_set& factoryError) {
    detail::logLocally(factoryError.value(), "_cpp_exception_factory");
    return boost::copy_exception(std::runtime_error(plain));
  } catch (const py::cast_error&) {
    return boost::copy_exception(std::runtime_error(plain));
  }
  try {
    object.raise();
  } catch (...) {
    return boost::current_exception();
  }
  return boost::copy_exception(std::runtime_error(kUnknownHandlerError));
}

/// Throws the native form of a caught Python error (lock held).
[[noreturn]] inline void rethrowAsNative(py::error_already_set& error, const char* where) {
  boost::rethrow_exception(nativeFromPython(error, where));
}

}  // namespace zan::qor::bindings
