#pragma once

#include "vyx/VyxMetaDataElements.h"

#include <cstdint>
#include <string>

/// Abstract base of the sample-metadata encoders/decoders: one derived class per kind of metadata (named
/// by the sample's topic identifier, vyx::TopicId), each holding one message of the metadata library.
/// The getters here answer for a kind that lacks the value: 0, false, 0.0 or the empty string.
///
/// The order of the virtual operations is part of the interface (language bindings override them).
/// Not thread safe: an object must not be used by two threads at once.
class VyxEncDec {
public:
  virtual ~VyxEncDec() = 0;

  /// Encode and Decode report every length they set through this operation.
  virtual void set_meta_data_length(int length);
  virtual int get_meta_data_length();
  virtual int get_topic_id();
  virtual uint32_t get_bytes_per_pixel() const;
  virtual uint32_t get_number_dimensions() const;
  virtual std::string get_utc_timestamp() const;
  virtual bool get_complete_flag() const;
  virtual bool get_last_segment() const;
  virtual bool get_byte_order_little_endian() const;
  virtual uint32_t get_data_type() const;
  /// Name of the data type ("UINT8" .. "UINT32"); empty for a value without a name.
  virtual std::string get_data_type_str() const;
  virtual std::string get_description() const;
  virtual float get_reference_point_x() const;
  virtual float get_reference_point_y() const;
  virtual float get_ra_reference_point() const;
  virtual float get_dec_reference_point() const;
  virtual float get_arcsec_pixel_x() const;
  virtual float get_arcsec_pixel_y() const;
  virtual float get_rotation_x() const;
  virtual float get_cd1_1() const;
  virtual float get_cd1_2() const;
  virtual float get_cd2_1() const;
  virtual float get_cd2_2() const;
  virtual float get_epoch_equinox() const;
  virtual std::string get_type_1() const;
  virtual std::string get_type_2() const;

  void set_topic_id(int topic_id);
  /// The local time now as "YYYY-MM-DD hh:mm:ss.mmm" (milliseconds truncated).
  std::string get_current_time() const;

protected:
  VyxEncDec() = default;
  VyxEncDec(const VyxEncDec&) = default;
  VyxEncDec& operator=(const VyxEncDec&) = default;

  int32_t topic_id = 0;
  int32_t meta_data_length = 0;
};
