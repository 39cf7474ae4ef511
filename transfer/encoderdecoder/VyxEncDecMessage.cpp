#include "vyx/VyxEncDecMessage.h"

#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <stdexcept>

namespace {

template <typename Message>
constexpr bool kHasWcs = requires(const Message& m) { m.wcs_info(); };

// The pixel types' descriptor, built while this library is loaded. Built on the first call of
// get_data_type_str instead, it read protobuf's database of generated files on whatever thread called first
// (a subscriber's reader thread), while another thread could be loading a library with generated protobuf
// code (a middleware plugin: the remote-control server loads its interface's on its own thread), whose
// static initialisers add to that database without a lock: the lookup then crashed
// (tests/DescriptorRaceTest.cpp). Static initialisers of libraries run one library at a time, under the
// dynamic loader's lock, so building it here meets no such addition; after it, the name is a plain read.
const google::protobuf::EnumDescriptor* const kDataTypes = vyx::DataType_descriptor();

}  // namespace

template <typename Message>
VyxEncDecMessage<Message>::VyxEncDecMessage(vyx::TopicId topic) {
  topic_id = topic;
}

template <typename Message>
void VyxEncDecMessage<Message>::Decode(int length, std::vector<unsigned char> metadata) {
  set_meta_data_length(length);
  if (length < 0) {
    throw std::length_error("VyxEncDec: negative meta data length " + std::to_string(length));
  }
  // The length comes with the sample, possibly from another process: never read past the bytes given.
  const auto size = std::min(static_cast<std::size_t>(length), metadata.size());
  if (size == 0) {
    message.Clear();
    return;
  }
  (void)message.ParseFromArray(metadata.data(), static_cast<int>(size));
}

template <typename Message>
std::vector<unsigned char> VyxEncDecMessage<Message>::get_meta_data() const {
  std::vector<unsigned char> bytes(message.ByteSizeLong());
  if (!bytes.empty()) {
    message.SerializeToArray(bytes.data(), static_cast<int>(bytes.size()));
  }
  return bytes;
}

template <typename Message>
void VyxEncDecMessage<Message>::EncodeBase(const MetaDataBase& base) {
  const std::string timestamp = base.utc_timestamp.empty() ? get_current_time() : base.utc_timestamp;
  // Nothing of an earlier Encode or Decode may survive, unknown fields included.
  message.Clear();
  auto& out = *message.mutable_meta_data_base();
  out.set_utc_timestamp(timestamp);
  out.set_bytes_per_pixel(base.bytes_per_pixel);
  out.set_number_dimensions(base.number_dimensions);
  out.set_complete_flag(base.complete_flag);
  out.set_last_segment(base.last_segment);
  out.set_byte_order_little_endian(base.byte_order_little_endian);
  out.set_data_type(static_cast<vyx::DataType>(base.data_type));
  out.set_description(base.description);
}

template <typename Message>
void VyxEncDecMessage<Message>::EncodeWcs(const WcsInformation& wcs) {
  if constexpr (kHasWcs<Message>) {
    auto& out = *message.mutable_wcs_info();
    out.set_reference_point_x(wcs.reference_point_x);
    out.set_reference_point_y(wcs.reference_point_y);
    out.set_ra_reference_point(wcs.ra_reference_point);
    out.set_dec_reference_point(wcs.dec_reference_point);
    out.set_arcsec_pixel_x(wcs.arcsec_pixel_x);
    out.set_arcsec_pixel_y(wcs.arcsec_pixel_y);
    out.set_rotation_x(wcs.rotation_x_axis);
    out.set_cd1_1(wcs.cd1_1);
    out.set_cd1_2(wcs.cd1_2);
    out.set_cd2_1(wcs.cd2_1);
    out.set_cd2_2(wcs.cd2_2);
    out.set_epoch_equinox(wcs.epoch_equinox);
    out.set_type_1(wcs.type_1);
    out.set_type_2(wcs.type_2);
  }
}

template <typename Message>
void VyxEncDecMessage<Message>::FinishEncode() {
  set_meta_data_length(static_cast<int>(message.ByteSizeLong()));
}

template <typename Message>
uint32_t VyxEncDecMessage<Message>::get_bytes_per_pixel() const {
  return message.meta_data_base().bytes_per_pixel();
}
template <typename Message>
uint32_t VyxEncDecMessage<Message>::get_number_dimensions() const {
  return message.meta_data_base().number_dimensions();
}
template <typename Message>
std::string VyxEncDecMessage<Message>::get_utc_timestamp() const {
  return message.meta_data_base().utc_timestamp();
}
template <typename Message>
bool VyxEncDecMessage<Message>::get_complete_flag() const {
  return message.meta_data_base().complete_flag();
}
template <typename Message>
bool VyxEncDecMessage<Message>::get_last_segment() const {
  return message.meta_data_base().last_segment();
}
template <typename Message>
bool VyxEncDecMessage<Message>::get_byte_order_little_endian() const {
  return message.meta_data_base().byte_order_little_endian();
}
template <typename Message>
uint32_t VyxEncDecMessage<Message>::get_data_type() const {
  return static_cast<uint32_t>(message.meta_data_base().data_type());
}
template <typename Message>
std::string VyxEncDecMessage<Message>::get_data_type_str() const {
  const auto* value = kDataTypes->FindValueByNumber(message.meta_data_base().data_type());
  return value != nullptr ? value->name() : std::string{};
}
template <typename Message>
std::string VyxEncDecMessage<Message>::get_description() const {
  return message.meta_data_base().description();
}

// The world-coordinate getters read the message's wcs_info; a kind without one answers as the base does.
#define VYX_WCS_GETTER(Type, name)                      \
  template <typename Message>                           \
  Type VyxEncDecMessage<Message>::get_##name() const {  \
    if constexpr (kHasWcs<Message>) {                   \
      return message.wcs_info().name();                 \
    } else {                                            \
      return VyxEncDec::get_##name();                   \
    }                                                   \
  }
VYX_WCS_GETTER(float, reference_point_x)
VYX_WCS_GETTER(float, reference_point_y)
VYX_WCS_GETTER(float, ra_reference_point)
VYX_WCS_GETTER(float, dec_reference_point)
VYX_WCS_GETTER(float, arcsec_pixel_x)
VYX_WCS_GETTER(float, arcsec_pixel_y)
VYX_WCS_GETTER(float, rotation_x)
VYX_WCS_GETTER(float, cd1_1)
VYX_WCS_GETTER(float, cd1_2)
VYX_WCS_GETTER(float, cd2_1)
VYX_WCS_GETTER(float, cd2_2)
VYX_WCS_GETTER(float, epoch_equinox)
VYX_WCS_GETTER(std::string, type_1)
VYX_WCS_GETTER(std::string, type_2)
#undef VYX_WCS_GETTER

template class VyxEncDecMessage<vyx::MetaDataImage2D>;
template class VyxEncDecMessage<vyx::MetaDataImage3D>;
template class VyxEncDecMessage<vyx::MetaDataBinaryxD>;
