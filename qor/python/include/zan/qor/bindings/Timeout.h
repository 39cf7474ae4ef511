#pragma once
// A time-out argument from Python: a datetime.timedelta, or a float of seconds, as pybind11's conversion of
// std::chrono durations takes them, without its overflow: that one sums days, seconds and microseconds in
// 64-bit microseconds, which timedelta.max (almost 2.7 million years) exceeds, so the longest time-outs came
// out negative. Whole milliseconds, truncated towards zero as a duration cast truncates.

#include <zan/qor/bindings/QosLists.h>

#include <datetime.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

namespace zan::qor::bindings {

struct Timeout {
  std::chrono::milliseconds value;
};

}  // namespace zan::qor::bindings

namespace pybind11::detail {

template <>
class type_caster<zan::qor::bindings::Timeout> {
 public:
  PYBIND11_TYPE_CASTER(zan::qor::bindings::Timeout, const_name("datetime.timedelta"));

  bool load(handle source, bool) {
    if (!PyDateTimeAPI) {
      PyDateTime_IMPORT;
    }
    if (!source) return false;
    PyObject* object = source.ptr();
    if (PyDelta_Check(object)) {
      // At most 86400 * 10^9 seconds: 8.64e16 ms, which 64 bits hold.
      const __int128 micros = static_cast<__int128>(PyDateTime_DELTA_GET_DAYS(object)) * 86400000000 +
                              static_cast<__int128>(PyDateTime_DELTA_GET_SECONDS(object)) * 1000000 +
                              PyDateTime_DELTA_GET_MICROSECONDS(object);
      value.value = std::chrono::milliseconds(static_cast<std::int64_t>(micros / 1000));
      return true;
    }
    if (PyFloat_Check(object)) {
      const double millis = PyFloat_AsDouble(object) * 1000.0;
      if (std::isnan(millis)) return false;
      constexpr double most = 9.2e18;  // below 2^63
      value.value = std::chrono::milliseconds(millis >= most    ? std::numeric_limits<std::int64_t>::max()
                                              : millis <= -most ? std::numeric_limits<std::int64_t>::min()
                                                                : static_cast<std::int64_t>(millis));
      return true;
    }
    return false;
  }

  static handle cast(const zan::qor::bindings::Timeout& source, return_value_policy, handle) {
    return pybind11::cast(source.value).release();
  }
};

}  // namespace pybind11::detail
