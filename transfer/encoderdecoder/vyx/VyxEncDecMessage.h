#pragma once

#include "vyx/VyxEncDec.h"
#include "vyx/VyxMetaData.pb.h"

#include <string>
#include <vector>

/// What the three encoders/decoders share: the message they own (the metadata last encoded or decoded),
/// decoding, serializing, and the getters of the common and world-coordinate values. Adds no virtual
/// operation, so the virtual table stays that of VyxEncDec.
template <typename Message>
class VyxEncDecMessage : public VyxEncDec {
public:
  ~VyxEncDecMessage() override = default;

  /// Replaces the message with the first `length` bytes of `metadata` (all of it when shorter); a parse
  /// failure is not reported. `length` is passed to set_meta_data_length first; a negative one then
  /// raises std::length_error and leaves the message as it was.
  void Decode(int length, std::vector<unsigned char> metadata);
  /// The message serialized anew.
  std::vector<unsigned char> get_meta_data() const;

  uint32_t get_bytes_per_pixel() const override;
  uint32_t get_number_dimensions() const override;
  std::string get_utc_timestamp() const override;
  bool get_complete_flag() const override;
  bool get_last_segment() const override;
  bool get_byte_order_little_endian() const override;
  uint32_t get_data_type() const override;
  std::string get_data_type_str() const override;
  std::string get_description() const override;
  float get_reference_point_x() const override;
  float get_reference_point_y() const override;
  float get_ra_reference_point() const override;
  float get_dec_reference_point() const override;
  float get_arcsec_pixel_x() const override;
  float get_arcsec_pixel_y() const override;
  float get_rotation_x() const override;
  float get_cd1_1() const override;
  float get_cd1_2() const override;
  float get_cd2_1() const override;
  float get_cd2_2() const override;
  float get_epoch_equinox() const override;
  std::string get_type_1() const override;
  std::string get_type_2() const override;

protected:
  explicit VyxEncDecMessage(vyx::TopicId topic);
  VyxEncDecMessage(const VyxEncDecMessage&) = default;
  VyxEncDecMessage& operator=(const VyxEncDecMessage&) = default;

  /// Empties the message and fills the common values (an empty time stamp becomes the time now).
  void EncodeBase(const MetaDataBase& base);
  void EncodeWcs(const WcsInformation& wcs);
  /// Reports the serialized size of the filled message.
  void FinishEncode();

  Message message;
};

extern template class VyxEncDecMessage<vyx::MetaDataImage2D>;
extern template class VyxEncDecMessage<vyx::MetaDataImage3D>;
extern template class VyxEncDecMessage<vyx::MetaDataBinaryxD>;
