/*
 * Metadata coder for three-dimensional images: Encode writes the base fields, the world
 * coordinates, the pixel size, binning, layer count and item size, and FinishEncode records the
 * serialized size. The getters read the message that Encode or Decode last filled.
 */
#include "vyx/VyxEncDecImage3D.h"

VyxEncDecImage3D::VyxEncDecImage3D() : VyxEncDecMessage(vyx::IMAGE_3D) {}

// Order matters: EncodeBase clears the message, and FinishEncode must come after every setter so
// the stored length matches get_meta_data.
void VyxEncDecImage3D::Encode(const MetaDataElementsImage3D& elements) {
  EncodeBase(elements.meta_data_base);
  EncodeWcs(elements.wcs_info);
  message.set_number_pixels_x(elements.number_pixels_x);
  message.set_number_pixels_y(elements.number_pixels_y);
  message.set_binning_factor_x(elements.binning_factor_x);
  message.set_binning_factor_y(elements.binning_factor_y);
  message.set_number_layers(elements.number_layers);
  message.set_item_size(elements.item_size);
  FinishEncode();
}

uint32_t VyxEncDecImage3D::get_number_pixels_x() const { return message.number_pixels_x(); }
uint32_t VyxEncDecImage3D::get_number_pixels_y() const { return message.number_pixels_y(); }
int32_t VyxEncDecImage3D::get_binning_factor_x() const { return message.binning_factor_x(); }
int32_t VyxEncDecImage3D::get_binning_factor_y() const { return message.binning_factor_y(); }
uint32_t VyxEncDecImage3D::get_number_layers() const { return message.number_layers(); }
uint32_t VyxEncDecImage3D::get_item_size() const { return message.item_size(); }
