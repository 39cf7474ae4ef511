/*
 * Metadata coder for n-dimensional binary data: Encode writes the base fields through EncodeBase,
 * then the three string fields, and FinishEncode stores the serialized size as the metadata
 * length.
 */
#include "vyx/VyxEncDecBinaryxD.h"

VyxEncDecBinaryxD::VyxEncDecBinaryxD() : VyxEncDecMessage(vyx::BINARY_xD) {}

// No EncodeWcs call: this kind carries no world coordinates.
void VyxEncDecBinaryxD::Encode(const MetaDataElementsBinaryxD& elements) {
  EncodeBase(elements.meta_data_base);
  message.set_array_dimensions(elements.array_dimensions);
  message.set_configuration_map_name(elements.configuration_map_name);
  message.set_labels(elements.labels);
  FinishEncode();
}

std::string VyxEncDecBinaryxD::get_array_dimensions() const { return message.array_dimensions(); }
std::string VyxEncDecBinaryxD::get_configuration_map_name() const { return message.configuration_map_name(); }
std::string VyxEncDecBinaryxD::get_labels() const { return message.labels(); }
