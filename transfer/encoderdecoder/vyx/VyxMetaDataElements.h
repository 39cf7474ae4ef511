#pragma once

#include <cstdint>
#include <string>

/// Plain metadata records that producers fill and the encoders turn into a sample's metadata block. Every
/// member starts as zero, false or the empty string.

struct MetaDataBase {
  uint32_t bytes_per_pixel{};
  uint32_t number_dimensions{};
  /// Empty means: the local time of encoding.
  std::string utc_timestamp{};
  bool complete_flag{};
  bool last_segment{};
  bool byte_order_little_endian{};
  /// A vyx::DataType value.
  uint32_t data_type{};
  std::string description{};
};

/// World-coordinate values of an image.
struct WcsInformation {
  float reference_point_x{};
  float reference_point_y{};
  float ra_reference_point{};
  float dec_reference_point{};
  float arcsec_pixel_x{};
  float arcsec_pixel_y{};
  float rotation_x_axis{};
  float cd1_1{};
  float cd1_2{};
  float cd2_1{};
  float cd2_2{};
  float epoch_equinox{};
  std::string type_1{};
  std::string type_2{};
};

struct MetaDataElementsImage2D {
  MetaDataBase meta_data_base{};
  uint32_t number_pixels_x{};
  uint32_t number_pixels_y{};
  int32_t binning_factor_x{};
  int32_t binning_factor_y{};
  uint32_t first_pixel_x{};
  uint32_t first_pixel_y{};
  uint32_t number_chunks_x{};
  uint32_t number_chunks_y{};
  uint32_t image_id{};
  WcsInformation wcs_info{};
};

struct MetaDataElementsImage3D {
  MetaDataBase meta_data_base{};
  uint32_t number_pixels_x{};
  uint32_t number_pixels_y{};
  int32_t binning_factor_x{};
  int32_t binning_factor_y{};
  uint32_t number_layers{};
  uint32_t item_size{};
  WcsInformation wcs_info{};
};

struct MetaDataElementsBinaryxD {
  MetaDataBase meta_data_base{};
  std::string array_dimensions{};
  std::string configuration_map_name{};
  std::string labels{};
};
