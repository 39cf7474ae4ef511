/*
 * Encoder/decoder of two-dimensional image metadata: VyxEncDecMessage over vyx::MetaDataImage2D
 * supplies decoding, serializing and the common and world-coordinate getters, and this class adds
 * Encode from a MetaDataElementsImage2D record and the image getters.
 */
#pragma once

#include "vyx/VyxEncDecMessage.h"

/// Encoder/decoder of two-dimensional image metadata (topic identifier vyx::IMAGE_2D).
class VyxEncDecImage2D : public VyxEncDecMessage<vyx::MetaDataImage2D> {
public:
  VyxEncDecImage2D();
  ~VyxEncDecImage2D() override = default;
  VyxEncDecImage2D(const VyxEncDecImage2D&) = default;
  VyxEncDecImage2D& operator=(const VyxEncDecImage2D&) = default;

  void Encode(const MetaDataElementsImage2D& elements);

  uint32_t get_number_pixels_x() const;
  uint32_t get_number_pixels_y() const;
  // Signed, like the matching fields of MetaDataElementsImage2D.
  int32_t get_binning_factor_x() const;
  int32_t get_binning_factor_y() const;
  uint32_t get_first_pixel_x() const;
  uint32_t get_first_pixel_y() const;
  uint32_t get_number_chunks_x() const;
  uint32_t get_number_chunks_y() const;
  uint32_t get_image_id() const;
};
