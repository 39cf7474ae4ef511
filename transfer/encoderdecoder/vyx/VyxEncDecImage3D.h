/*
 * Encoder/decoder of layered image metadata: VyxEncDecMessage over vyx::MetaDataImage3D supplies
 * decoding, serializing and the common and world-coordinate getters, and this class adds Encode
 * from a MetaDataElementsImage3D record and its own getters.
 */
#pragma once

#include "vyx/VyxEncDecMessage.h"

/// Encoder/decoder of three-dimensional (multi-layer) image metadata (topic identifier vyx::IMAGE_3D).
class VyxEncDecImage3D : public VyxEncDecMessage<vyx::MetaDataImage3D> {
public:
  VyxEncDecImage3D();
  ~VyxEncDecImage3D() override = default;
  VyxEncDecImage3D(const VyxEncDecImage3D&) = default;
  VyxEncDecImage3D& operator=(const VyxEncDecImage3D&) = default;

  void Encode(const MetaDataElementsImage3D& elements);

  uint32_t get_number_pixels_x() const;
  uint32_t get_number_pixels_y() const;
  int32_t get_binning_factor_x() const;
  int32_t get_binning_factor_y() const;
  uint32_t get_number_layers() const;
  uint32_t get_item_size() const;
};
