/*
 * Tests the three metadata coders. Fresh objects read as defaults. Each kind survives an
 * encode-decode round trip with every field on the wire, and data type numbers map to enum names.
 * An empty time stamp becomes the local time of encoding. Decode clamps a length to the bytes
 * given, refuses negative lengths and never reads outside the block. The Expect helpers compare
 * every getter with a record, and RoundTrip reuses its coders so that state left by one case would
 * show in the next.
 */
#include "vyx/VyxEncDecBinaryxD.h"
#include "vyx/VyxEncDecImage2D.h"
#include "vyx/VyxEncDecImage3D.h"

#include "LocalTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Shape of FormatLocalTime's output: date, time and exactly three millisecond digits.
const std::regex kTimestamp(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3})");

// Every base field set away from its default, with non-ASCII text and a line break in the
// description, so that a field lost or mixed up in either direction shows as a mismatch.
MetaDataBase FullBase() {
  return {8, 3, "2024-03-05 09:08:07.042", true, true, true, 4, "Ünïcode description\n with a line break"};
}

// A base record left at its defaults except for the time stamp (an empty one would be replaced).
MetaDataBase DefaultBase() {
  MetaDataBase base;
  // An empty stamp would be replaced by the current time in EncodeBase, and the round trip could
  // then not compare it.
  base.utc_timestamp = "t";
  return base;
}

WcsInformation FullWcs() {
  // Mixed signs, tiny values and the largest float, so that a dropped or misassigned float field
  // shows.
  return {1.5F, -2.25F, 180.125F, -89.5F, 0.05F, -0.05F, 33.3F, 1e-5F, -2e-5F, 3e-5F,
          std::numeric_limits<float>::max(), 2000.0F, "RA---TAN", "DEC--TAN"};
}

// Takes VyxEncDec& so that the getters are checked through the base's virtual interface, as users
// of a coder of unknown kind call them.
void ExpectBase(VyxEncDec& coder, const MetaDataBase& expected) {
  EXPECT_EQ(coder.get_bytes_per_pixel(), expected.bytes_per_pixel);
  EXPECT_EQ(coder.get_number_dimensions(), expected.number_dimensions);
  EXPECT_EQ(coder.get_utc_timestamp(), expected.utc_timestamp);
  EXPECT_EQ(coder.get_complete_flag(), expected.complete_flag);
  EXPECT_EQ(coder.get_last_segment(), expected.last_segment);
  EXPECT_EQ(coder.get_byte_order_little_endian(), expected.byte_order_little_endian);
  EXPECT_EQ(coder.get_data_type(), expected.data_type);
  EXPECT_EQ(coder.get_description(), expected.description);
}

void ExpectWcs(VyxEncDec& coder, const WcsInformation& expected) {
  EXPECT_EQ(coder.get_reference_point_x(), expected.reference_point_x);
  EXPECT_EQ(coder.get_reference_point_y(), expected.reference_point_y);
  EXPECT_EQ(coder.get_ra_reference_point(), expected.ra_reference_point);
  EXPECT_EQ(coder.get_dec_reference_point(), expected.dec_reference_point);
  EXPECT_EQ(coder.get_arcsec_pixel_x(), expected.arcsec_pixel_x);
  EXPECT_EQ(coder.get_arcsec_pixel_y(), expected.arcsec_pixel_y);
  EXPECT_EQ(coder.get_rotation_x(), expected.rotation_x_axis);
  EXPECT_EQ(coder.get_cd1_1(), expected.cd1_1);
  EXPECT_EQ(coder.get_cd1_2(), expected.cd1_2);
  EXPECT_EQ(coder.get_cd2_1(), expected.cd2_1);
  EXPECT_EQ(coder.get_cd2_2(), expected.cd2_2);
  EXPECT_EQ(coder.get_epoch_equinox(), expected.epoch_equinox);
  EXPECT_EQ(coder.get_type_1(), expected.type_1);
  EXPECT_EQ(coder.get_type_2(), expected.type_2);
}

void ExpectImage2D(VyxEncDecImage2D& coder, const MetaDataElementsImage2D& expected) {
  ExpectBase(coder, expected.meta_data_base);
  ExpectWcs(coder, expected.wcs_info);
  EXPECT_EQ(coder.get_number_pixels_x(), expected.number_pixels_x);
  EXPECT_EQ(coder.get_number_pixels_y(), expected.number_pixels_y);
  EXPECT_EQ(coder.get_binning_factor_x(), expected.binning_factor_x);
  EXPECT_EQ(coder.get_binning_factor_y(), expected.binning_factor_y);
  EXPECT_EQ(coder.get_first_pixel_x(), expected.first_pixel_x);
  EXPECT_EQ(coder.get_first_pixel_y(), expected.first_pixel_y);
  EXPECT_EQ(coder.get_number_chunks_x(), expected.number_chunks_x);
  EXPECT_EQ(coder.get_number_chunks_y(), expected.number_chunks_y);
  EXPECT_EQ(coder.get_image_id(), expected.image_id);
}

void ExpectImage3D(VyxEncDecImage3D& coder, const MetaDataElementsImage3D& expected) {
  ExpectBase(coder, expected.meta_data_base);
  ExpectWcs(coder, expected.wcs_info);
  EXPECT_EQ(coder.get_number_pixels_x(), expected.number_pixels_x);
  EXPECT_EQ(coder.get_number_pixels_y(), expected.number_pixels_y);
  EXPECT_EQ(coder.get_binning_factor_x(), expected.binning_factor_x);
  EXPECT_EQ(coder.get_binning_factor_y(), expected.binning_factor_y);
  EXPECT_EQ(coder.get_number_layers(), expected.number_layers);
  EXPECT_EQ(coder.get_item_size(), expected.item_size);
}

void ExpectBinaryxD(VyxEncDecBinaryxD& coder, const MetaDataElementsBinaryxD& expected) {
  ExpectBase(coder, expected.meta_data_base);
  // BinaryxD has no world coordinates: its getters must read as the defaults whatever was encoded.
  ExpectWcs(coder, WcsInformation{});
  EXPECT_EQ(coder.get_array_dimensions(), expected.array_dimensions);
  EXPECT_EQ(coder.get_configuration_map_name(), expected.configuration_map_name);
  EXPECT_EQ(coder.get_labels(), expected.labels);
}

// Every field of a parsed block, nested ones included, was on the wire (a set field is serialized even
// when it holds its default).
void ExpectEveryFieldPresent(const google::protobuf::Message& message) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const auto* field = descriptor->field(i);
    // An ASSERT in a helper ends only this call. The recursion checks nested blocks such as
    // meta_data_base too.
    ASSERT_TRUE(reflection->HasField(message, field)) << descriptor->name() << "." << field->name();
    if (field->type() == google::protobuf::FieldDescriptor::TYPE_MESSAGE) {
      ExpectEveryFieldPresent(reflection->GetMessage(message, field));
    }
  }
}

// Encodes each record with one object and decodes it with another, both reused from case to case so that
// nothing of an earlier case may survive into a later one.
template <typename Coder, typename Wire, typename Record, typename Expect>
void RoundTrip(const std::vector<Record>& records, Expect expect) {
  Coder encoder;
  Coder decoder;
  for (const auto& record : records) {
    SCOPED_TRACE(record.meta_data_base.description);
    encoder.Encode(record);
    expect(encoder, record);
    const Bytes block = encoder.get_meta_data();
    // FinishEncode's stored length must equal the size of the serialized block.
    ASSERT_EQ(static_cast<int>(block.size()), encoder.get_meta_data_length());

    decoder.Decode(static_cast<int>(block.size()), block);
    expect(decoder, record);
    EXPECT_EQ(decoder.get_meta_data_length(), encoder.get_meta_data_length());
    // Re-serializing the decoded message must reproduce the block byte for byte.
    EXPECT_EQ(decoder.get_meta_data(), block);

    Wire wire;
    // Parsing as the generated protobuf type lets reflection check field presence, which the
    // coder's getters cannot show.
    ASSERT_TRUE(wire.ParseFromArray(block.data(), static_cast<int>(block.size())));
    ExpectEveryFieldPresent(wire);
  }
}

}  // namespace

TEST(VyxEncDec, NewObjectsReadAsDefaults) {
  struct Case {
    std::function<std::unique_ptr<VyxEncDec>()> make;
    int topic_id;
  };
  // The topic ids 0, 1 and 2 are the vyx::IMAGE_2D, IMAGE_3D and BINARY_xD values that each
  // constructor passes on.
  const std::vector<Case> cases = {
      {[] { return std::make_unique<VyxEncDecImage2D>(); }, 0},
      {[] { return std::make_unique<VyxEncDecImage3D>(); }, 1},
      {[] { return std::make_unique<VyxEncDecBinaryxD>(); }, 2},
  };
  for (const auto& c : cases) {
    auto coder = c.make();
    EXPECT_EQ(coder->get_topic_id(), c.topic_id);
    EXPECT_EQ(coder->get_meta_data_length(), 0);
    ExpectBase(*coder, MetaDataBase{});
    ExpectWcs(*coder, WcsInformation{});
    // A default message has data type 0, whose enum name is UINT8.
    EXPECT_EQ(coder->get_data_type_str(), "UINT8");
  }
  VyxEncDecImage3D fresh;
  // A default message serializes to no bytes: get_meta_data then skips SerializeToArray and
  // returns an empty vector.
  EXPECT_TRUE(fresh.get_meta_data().empty());
  EXPECT_EQ(fresh.get_number_layers(), 0U);
}

TEST(VyxEncDec, Image2DRoundTrip) {
  // The largest uint32 and a negative binning factor check that unsigned and signed fields keep
  // their full range.
  MetaDataElementsImage2D full{FullBase(), 4096, 2048, -2, 3, 17, 4294967295U, 4, 8, 123456, FullWcs()};
  MetaDataElementsImage2D unset;
  unset.meta_data_base = DefaultBase();
  // In the order full, unset, full, the middle case proves that EncodeBase's Clear wipes every
  // field of the first, and the last that nothing of the defaults lingers.
  RoundTrip<VyxEncDecImage2D, vyx::MetaDataImage2D>(std::vector{full, unset, full}, ExpectImage2D);
}

TEST(VyxEncDec, Image3DRoundTrip) {
  // The most negative int32 as a binning factor must survive encoding and decoding unchanged.
  MetaDataElementsImage3D full{FullBase(), 640, 480, std::numeric_limits<int32_t>::min(), 1, 12, 4, FullWcs()};
  MetaDataElementsImage3D unset;
  unset.meta_data_base = DefaultBase();
  RoundTrip<VyxEncDecImage3D, vyx::MetaDataImage3D>(std::vector{full, unset, full}, ExpectImage3D);
}

TEST(VyxEncDec, BinaryxDRoundTrip) {
  MetaDataElementsBinaryxD full{FullBase(), "[3, 4, 5]", "colour_map", "x,y,z"};
  MetaDataElementsBinaryxD unset;
  unset.meta_data_base = DefaultBase();
  RoundTrip<VyxEncDecBinaryxD, vyx::MetaDataBinaryxD>(std::vector{full, unset, full}, ExpectBinaryxD);
}

// An Image2D block decoded by a BinaryxD coder: the shared base fields such as the description
// still read, but its coordinate getters keep the base defaults.
TEST(VyxEncDec, BinaryxDHasNoWorldCoordinatesWhateverItDecodes) {
  VyxEncDecImage2D image;
  image.Encode({FullBase(), 1, 2, 3, 4, 5, 6, 7, 8, 9, FullWcs()});
  const Bytes block = image.get_meta_data();

  VyxEncDecBinaryxD binary;
  binary.Decode(static_cast<int>(block.size()), block);
  ExpectWcs(binary, WcsInformation{});
  EXPECT_EQ(binary.get_description(), FullBase().description);
}

TEST(VyxEncDec, DataTypeNames) {
  // 9 and 0xFFFFFFFF name no enum value, so FindValueByNumber returns null and the name is empty,
  // while get_data_type still returns the number given.
  const std::vector<std::pair<uint32_t, std::string>> cases = {
      {0, "UINT8"}, {1, "SINT16"}, {2, "SINT32"}, {3, "FLOAT32"}, {4, "FLOAT64"},
      {5, "UINT16"}, {6, "UINT32"}, {9, ""}, {0xFFFFFFFFU, ""},
  };
  for (const auto& [type, name] : cases) {
    MetaDataElementsBinaryxD record;
    record.meta_data_base.data_type = type;
    VyxEncDecBinaryxD encoder;
    encoder.Encode(record);
    VyxEncDecBinaryxD decoder;
    decoder.Decode(encoder.get_meta_data_length(), encoder.get_meta_data());
    EXPECT_EQ(decoder.get_data_type(), type);
    EXPECT_EQ(decoder.get_data_type_str(), name) << type;
  }
}

TEST(VyxEncDec, EmptyTimestampBecomesLocalTimeOfEncoding) {
  MetaDataElementsImage2D record;
  VyxEncDecImage2D coder;
  coder.Encode(record);
  // Encode fills only the message's stamp from get_current_time; the caller's record keeps its
  // empty stamp.
  EXPECT_TRUE(record.meta_data_base.utc_timestamp.empty());
  EXPECT_TRUE(std::regex_match(coder.get_utc_timestamp(), kTimestamp)) << coder.get_utc_timestamp();
  EXPECT_TRUE(std::regex_match(coder.get_current_time(), kTimestamp)) << coder.get_current_time();
}

TEST(VyxEncDec, TimeIsFormattedInLocalTimeWithTruncatedMilliseconds) {
  // 2024-03-05 09:08:07 UTC
  const std::time_t seconds = 1709629687;
  // TZ is set and tzset called so that localtime_r uses a known zone; 999999 µs shows as .999, not
  // as the next second.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(vyx::detail::FormatLocalTime(seconds, 42567), "2024-03-05 09:08:07.042");
  EXPECT_EQ(vyx::detail::FormatLocalTime(seconds, 0), "2024-03-05 09:08:07.000");
  EXPECT_EQ(vyx::detail::FormatLocalTime(seconds, 999999), "2024-03-05 09:08:07.999");
  // A POSIX zone string with a negative offset, so that 09:08:07 UTC shows as 11:08:07.
  setenv("TZ", "XYZ-2", 1);  // two hours east of UTC
  tzset();
  EXPECT_EQ(vyx::detail::FormatLocalTime(seconds, 42567), "2024-03-05 11:08:07.042");
}

// Each thread encodes 500 records with empty stamps, so each call formats the current time at once
// on both threads; any malformed stamp fails the test.
TEST(VyxEncDec, EncodersOnTwoThreadsStampTheirOwnTimes) {
  auto work = [] {
    VyxEncDecImage3D coder;
    MetaDataElementsImage3D record;
    for (int i = 0; i < 500; ++i) {
      coder.Encode(record);
      if (!std::regex_match(coder.get_utc_timestamp(), kTimestamp)) {
        ADD_FAILURE() << coder.get_utc_timestamp();
        return;
      }
    }
  };
  std::thread first(work);
  std::thread second(work);
  first.join();
  second.join();
}

TEST(VyxEncDec, DecodeLengthAgainstTheBytesGiven) {
  const MetaDataElementsImage2D full{FullBase(), 4096, 2048, -2, 3, 17, 18, 4, 8, 123456, FullWcs()};
  VyxEncDecImage2D encoder;
  encoder.Encode(full);
  const Bytes block = encoder.get_meta_data();
  const int size = static_cast<int>(block.size());
  Bytes slot = block;  // a ring slot's metadata area: the block, then whatever the slot held before
  slot.resize(1024, 0xAB);

  struct Case {
    const char* name;
    int length;
    Bytes metadata;
    bool gives_full;
  };
  // gives_full is true where the clamped length still covers the whole block. A length past the
  // bytes given is cut to the vector's size; a zero length, or no bytes at all, clears the
  // message, so the decoder reads defaults.
  const std::vector<Case> cases = {
      {"exact", size, block, true},
      {"slot area with the block's length", size, slot, true},
      {"length beyond the bytes given", size + 1000, block, true},
      {"length far beyond the bytes given", std::numeric_limits<int>::max(), block, true},
      {"zero length over a full block", 0, block, false},
      {"zero length, no bytes", 0, {}, false},
      {"length with no bytes", 100, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VyxEncDecImage2D decoder;
    decoder.Decode(c.length, c.metadata);
    // The stored length is the one given, not the clamped one: 100 with no bytes still reads 100.
    EXPECT_EQ(decoder.get_meta_data_length(), c.length);
    if (c.gives_full) {
      ExpectImage2D(decoder, full);
    } else {
      ExpectImage2D(decoder, MetaDataElementsImage2D{});
    }
  }
}

TEST(VyxEncDec, NegativeLengthIsRefusedAndKeepsTheMessage) {
  VyxEncDecBinaryxD encoder;
  const MetaDataElementsBinaryxD full{FullBase(), "[2]", "map", "a,b"};
  encoder.Encode(full);
  const Bytes block = encoder.get_meta_data();

  // Decode stores the length before checking its sign, so the refused length is recorded while the
  // message of the earlier good Decode stays.
  for (const int length : {-1, std::numeric_limits<int>::min()}) {
    VyxEncDecBinaryxD decoder;
    decoder.Decode(static_cast<int>(block.size()), block);
    EXPECT_THROW(decoder.Decode(length, block), std::length_error);
    EXPECT_EQ(decoder.get_meta_data_length(), length);
    ExpectBinaryxD(decoder, full);
  }
}

// What a decoder makes of a block depends only on the bytes within the given length: neither the rest of
// the vector nor anything past its end is read (the address-sanitizer build also sees any read beyond).
TEST(VyxEncDec, TruncatedOrCorruptedBlocksNeverReadOutside) {
  VyxEncDecImage3D encoder;
  encoder.Encode({FullBase(), 640, 480, -1, 1, 12, 4, FullWcs()});
  const Bytes block = encoder.get_meta_data();

  // Truncated: the bytes past the length are a valid rest of the block and must not count.
  for (std::size_t n = 0; n < block.size(); ++n) {
    // Each prefix length n, decoded with and without the rest of the block present, must give the
    // same message: Decode reads no byte past n.
    VyxEncDecImage3D withRest, alone;
    withRest.Decode(static_cast<int>(n), block);
    alone.Decode(static_cast<int>(n), Bytes(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n)));
    EXPECT_EQ(withRest.get_meta_data(), alone.get_meta_data()) << "length " << n;
  }

  std::vector<Bytes> inputs;
  for (std::size_t i = 0; i < block.size(); ++i) {
    // Three masks per byte: the lowest bit, the high bit that continues a varint, and all bits.
    for (const unsigned char mask : {0x01, 0x80, 0xFF}) {
      Bytes corrupted = block;
      corrupted[i] ^= mask;
      inputs.push_back(std::move(corrupted));
    }
  }
  // All 0xFF: every varint continues, so the parser meets the end of the input mid-number.
  inputs.emplace_back(1024, 0xFF);
  inputs.emplace_back(Bytes{0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F});  // sub-message claiming 4 GiB
  for (const auto& input : inputs) {
    // A length longer than the bytes given: only the bytes given count.
    VyxEncDecImage3D exact, longer;
    exact.Decode(static_cast<int>(input.size()), input);
    // A length 64 bytes past the input is clamped to its size, so every getter must match an exact
    // decode.
    longer.Decode(static_cast<int>(input.size()) + 64, input);
    EXPECT_EQ(longer.get_meta_data(), exact.get_meta_data());
    EXPECT_EQ(longer.get_utc_timestamp(), exact.get_utc_timestamp());
    EXPECT_EQ(longer.get_type_2(), exact.get_type_2());
    EXPECT_EQ(longer.get_data_type_str(), exact.get_data_type_str());
  }
  VyxEncDecImage3D claim;
  // Length 6 covers the whole claim: the parser must stop at the end of the input instead of
  // following the 4 GiB length, keeping at most what the 6 bytes hold.
  claim.Decode(6, inputs.back());
  EXPECT_LE(claim.get_meta_data().size(), 6u);
}

TEST(VyxEncDec, OverriddenLengthSetterSeesEveryLength) {
  struct Recording : VyxEncDecImage3D {
    std::vector<int> lengths;
    // set_meta_data_length is virtual: FinishEncode and both Decode calls go through this
    // override, the negative one too, before it throws.
    void set_meta_data_length(int length) override {
      lengths.push_back(length);
      VyxEncDecImage3D::set_meta_data_length(length);
    }
  };
  Recording coder;
  coder.Encode(MetaDataElementsImage3D{});
  const Bytes block = coder.get_meta_data();
  coder.Decode(5000, block);
  EXPECT_THROW(coder.Decode(-7, block), std::length_error);
  // Encode reports the block's size, then Decode reports 5000 as given (not clamped), then -7.
  EXPECT_EQ(coder.lengths, (std::vector<int>{static_cast<int>(block.size()), 5000, -7}));
}
