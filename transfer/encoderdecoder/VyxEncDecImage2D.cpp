/*
 * Metadata coder for two-dimensional images. Encode writes the base fields, the world-coordinate
 * block and the image geometry (size, binning, first pixel, chunk counts, image id) into the
 * protobuf message, then FinishEncode stores its serialized size as the metadata length. The
 * getters read that same message, whether Encode or Decode last filled it.
 */
#include "vyx/VyxEncDecImage2D.h"

VyxEncDecImage2D::VyxEncDecImage2D() : VyxEncDecMessage(vyx::IMAGE_2D) {}

// EncodeBase clears the message first, so it must run before EncodeWcs and the setters; run later,
// it would wipe them.
void VyxEncDecImage2D::Encode(const MetaDataElementsImage2D& elements) {
  EncodeBase(elements.meta_data_base);
  EncodeWcs(elements.wcs_info);
  message.set_number_pixels_x(elements.number_pixels_x);
  message.set_number_pixels_y(elements.number_pixels_y);
  message.set_binning_factor_x(elements.binning_factor_x);
  message.set_binning_factor_y(elements.binning_factor_y);
  message.set_first_pixel_x(elements.first_pixel_x);
  message.set_first_pixel_y(elements.first_pixel_y);
  message.set_number_chunks_x(elements.number_chunks_x);
  message.set_number_chunks_y(elements.number_chunks_y);
  message.set_image_id(elements.image_id);
  // Last, so that the stored length measures the message with every field set.
  FinishEncode();
}

uint32_t VyxEncDecImage2D::get_number_pixels_x() const { return message.number_pixels_x(); }
uint32_t VyxEncDecImage2D::get_number_pixels_y() const { return message.number_pixels_y(); }
int32_t VyxEncDecImage2D::get_binning_factor_x() const { return message.binning_factor_x(); }
int32_t VyxEncDecImage2D::get_binning_factor_y() const { return message.binning_factor_y(); }
uint32_t VyxEncDecImage2D::get_first_pixel_x() const { return message.first_pixel_x(); }
uint32_t VyxEncDecImage2D::get_first_pixel_y() const { return message.first_pixel_y(); }
uint32_t VyxEncDecImage2D::get_number_chunks_x() const { return message.number_chunks_x(); }
uint32_t VyxEncDecImage2D::get_number_chunks_y() const { return message.number_chunks_y(); }
uint32_t VyxEncDecImage2D::get_image_id() const { return message.image_id(); }
