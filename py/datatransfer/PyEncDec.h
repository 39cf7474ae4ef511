/*
 * The Python-facing form of VyxEncDec: each overridden operation uses PYBIND11_OVERRIDE, which
 * looks for a Python method of that name on the object, calls it and casts its result to the C++
 * return type, and otherwise calls the VyxEncDec implementation. The class adds no state, so both
 * paths read the same base object. get_description has no override here, so native callers always
 * get the VyxEncDec result, even when a Python subclass defines it.
 */
#pragma once

#include "vyx/VyxEncDec.h"

#include <pybind11/pybind11.h>

#include <string>

namespace vyx::python {

/// VyxEncDec as created for Python: every virtual operation except get_description first looks for a
/// Python method of the same name, so that native callers see Python overrides.
class PyEncDec : public VyxEncDec {
public:
  // Python subclasses are constructed through this; nothing beyond VyxEncDec is set up.
  PyEncDec() = default;

  // The only setter: a Python override gets the length as its single argument, and any value it
  // returns is dropped.
  void set_meta_data_length(int length) override {
    PYBIND11_OVERRIDE(void, VyxEncDec, set_meta_data_length, length);
  }
  // The empty last macro argument means the Python method is called with no arguments; a result
  // that cannot be cast to int raises on the native side instead of falling back to the base.
  int get_meta_data_length() override { PYBIND11_OVERRIDE(int, VyxEncDec, get_meta_data_length, ); }
  // The override lookup takes the interpreter lock itself, so native threads can make this call as
  // long as no other thread holds the lock indefinitely.
  int get_topic_id() override { PYBIND11_OVERRIDE(int, VyxEncDec, get_topic_id, ); }
  uint32_t get_bytes_per_pixel() const override { PYBIND11_OVERRIDE(uint32_t, VyxEncDec, get_bytes_per_pixel, ); }
  uint32_t get_number_dimensions() const override {
    PYBIND11_OVERRIDE(uint32_t, VyxEncDec, get_number_dimensions, );
  }
  // The Python str returned by an override is converted into a new std::string.
  std::string get_utc_timestamp() const override { PYBIND11_OVERRIDE(std::string, VyxEncDec, get_utc_timestamp, ); }
  bool get_complete_flag() const override { PYBIND11_OVERRIDE(bool, VyxEncDec, get_complete_flag, ); }
  bool get_last_segment() const override { PYBIND11_OVERRIDE(bool, VyxEncDec, get_last_segment, ); }
  bool get_byte_order_little_endian() const override {
    PYBIND11_OVERRIDE(bool, VyxEncDec, get_byte_order_little_endian, );
  }
  uint32_t get_data_type() const override { PYBIND11_OVERRIDE(uint32_t, VyxEncDec, get_data_type, ); }
  std::string get_data_type_str() const override { PYBIND11_OVERRIDE(std::string, VyxEncDec, get_data_type_str, ); }
  // get_description is deliberately not looked up in Python.
  float get_reference_point_x() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_reference_point_x, ); }
  float get_reference_point_y() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_reference_point_y, ); }
  float get_ra_reference_point() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_ra_reference_point, ); }
  float get_dec_reference_point() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_dec_reference_point, ); }
  float get_arcsec_pixel_x() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_arcsec_pixel_x, ); }
  float get_arcsec_pixel_y() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_arcsec_pixel_y, ); }
  float get_rotation_x() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_rotation_x, ); }
  float get_cd1_1() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_cd1_1, ); }
  float get_cd1_2() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_cd1_2, ); }
  float get_cd2_1() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_cd2_1, ); }
  float get_cd2_2() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_cd2_2, ); }
  float get_epoch_equinox() const override { PYBIND11_OVERRIDE(float, VyxEncDec, get_epoch_equinox, ); }
  std::string get_type_1() const override { PYBIND11_OVERRIDE(std::string, VyxEncDec, get_type_1, ); }
  std::string get_type_2() const override { PYBIND11_OVERRIDE(std::string, VyxEncDec, get_type_2, ); }
};

}  // namespace vyx::python
