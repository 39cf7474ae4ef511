/*
 * Base of the metadata coders. It stores the topic id and metadata length, gives zero, false or
 * empty answers for the metadata getters that VyxEncDecMessage overrides with reads of its
 * protobuf message, and makes the local-time stamp that EncodeBase writes when a record's time
 * stamp is empty. FormatLocalTime turns whole seconds plus microseconds into "YYYY-MM-DD
 * hh:mm:ss.mmm".
 */
#include "vyx/VyxEncDec.h"

#include "LocalTime.h"

#include <chrono>
#include <cstdio>

namespace vyx::detail {

// Microseconds are truncated to milliseconds, never rounded: 42567 gives ".042" and 999999 gives
// ".999", so a stamp never moves into the next second.
std::string FormatLocalTime(std::time_t seconds, long microseconds) {
  // localtime_r: encoders on several threads must not share the C library's static result.
  std::tm local{};
  localtime_r(&seconds, &local);
  // The date and time take 19 characters plus the terminator, so 30 bytes leave room; the 40-byte
  // text adds the dot and three digits.
  char date_time[30];
  std::strftime(date_time, sizeof date_time, "%Y-%m-%d %H:%M:%S", &local);
  char text[40];
  std::snprintf(text, sizeof text, "%s.%03ld", date_time, microseconds / 1000);
  return text;
}

}  // namespace vyx::detail

VyxEncDec::~VyxEncDec() = default;

// Virtual: Decode and FinishEncode of the message template set the length through this call, so an
// override sees every encoded and decoded length.
void VyxEncDec::set_meta_data_length(int length) { meta_data_length = length; }
int VyxEncDec::get_meta_data_length() { return meta_data_length; }
int VyxEncDec::get_topic_id() { return topic_id; }
void VyxEncDec::set_topic_id(int id) { topic_id = id; }

// Defaults for a coder without a message. The world-coordinate getters of VyxEncDecMessage fall
// back to these for a message kind without wcs_info, which is why a BinaryxD coder reads zero and
// empty there.
uint32_t VyxEncDec::get_bytes_per_pixel() const { return 0; }
uint32_t VyxEncDec::get_number_dimensions() const { return 0; }
std::string VyxEncDec::get_utc_timestamp() const { return {}; }
bool VyxEncDec::get_complete_flag() const { return false; }
bool VyxEncDec::get_last_segment() const { return false; }
bool VyxEncDec::get_byte_order_little_endian() const { return false; }
uint32_t VyxEncDec::get_data_type() const { return 0; }
std::string VyxEncDec::get_data_type_str() const { return {}; }
std::string VyxEncDec::get_description() const { return {}; }
float VyxEncDec::get_reference_point_x() const { return 0.0F; }
float VyxEncDec::get_reference_point_y() const { return 0.0F; }
float VyxEncDec::get_ra_reference_point() const { return 0.0F; }
float VyxEncDec::get_dec_reference_point() const { return 0.0F; }
float VyxEncDec::get_arcsec_pixel_x() const { return 0.0F; }
float VyxEncDec::get_arcsec_pixel_y() const { return 0.0F; }
float VyxEncDec::get_rotation_x() const { return 0.0F; }
float VyxEncDec::get_cd1_1() const { return 0.0F; }
float VyxEncDec::get_cd1_2() const { return 0.0F; }
float VyxEncDec::get_cd2_1() const { return 0.0F; }
float VyxEncDec::get_cd2_2() const { return 0.0F; }
float VyxEncDec::get_epoch_equinox() const { return 0.0F; }
std::string VyxEncDec::get_type_1() const { return {}; }
std::string VyxEncDec::get_type_2() const { return {}; }

// Splits microseconds since the epoch into whole seconds and the remainder: 1709629687042567 gives
// 1709629687 and 42567, formatted as ".042" in the local zone.
std::string VyxEncDec::get_current_time() const {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
  return vyx::detail::FormatLocalTime(static_cast<std::time_t>(micros / 1000000),
                                      static_cast<long>(micros % 1000000));
}
