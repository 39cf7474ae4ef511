#pragma once

#include "vyx/VyxEncDecMessage.h"

/// Encoder/decoder of binary-array metadata (topic identifier vyx::BINARY_xD). It carries no
/// world-coordinate values: those getters answer 0.0 and the empty string.
class VyxEncDecBinaryxD : public VyxEncDecMessage<vyx::MetaDataBinaryxD> {
public:
  VyxEncDecBinaryxD();
  ~VyxEncDecBinaryxD() override = default;
  VyxEncDecBinaryxD(const VyxEncDecBinaryxD&) = default;
  VyxEncDecBinaryxD& operator=(const VyxEncDecBinaryxD&) = default;

  void Encode(const MetaDataElementsBinaryxD& elements);

  std::string get_array_dimensions() const;
  std::string get_configuration_map_name() const;
  std::string get_labels() const;
};
