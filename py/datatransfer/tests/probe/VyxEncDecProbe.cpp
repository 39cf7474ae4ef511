// Test-only module: native callers of the virtual operations of VyxEncDec, and the native encoders and
// decoders with a fixed table of field values, so that the tests see what library code sees of Python
// objects and of metadata blocks made in Python.
#include "vyx/VyxEncDecBinaryxD.h"
#include "vyx/VyxEncDecImage2D.h"
#include "vyx/VyxEncDecImage3D.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace py = pybind11;

namespace {

using Bytes = std::vector<unsigned char>;

// The same values as NATIVE_VALUES in the tests.
MetaDataBase NativeBase() {
  // The description set here is read back through get_description, which Python cannot override,
  // so it also shows which implementation a decoder used.
  MetaDataBase base;
  base.bytes_per_pixel = 2;
  base.number_dimensions = 3;
  base.utc_timestamp = "2024-05-01 12:00:00.123";
  base.complete_flag = true;
  base.last_segment = false;
  base.byte_order_little_endian = true;
  base.data_type = 5;
  base.description = "native frame";
  return base;
}

WcsInformation NativeWcs() {
  WcsInformation wcs;
  // The pointers are in field order, so the loop gives distinct values: reference_point_x is 1.5,
  // reference_point_y 2.5, and so on up to epoch_equinox at 12.5 (1.5 plus 11 steps of 1.0), which
  // lets a test spot two fields that were swapped.
  float* values[] = {&wcs.reference_point_x, &wcs.reference_point_y, &wcs.ra_reference_point,
                     &wcs.dec_reference_point, &wcs.arcsec_pixel_x, &wcs.arcsec_pixel_y,
                     &wcs.rotation_x_axis, &wcs.cd1_1, &wcs.cd1_2, &wcs.cd2_1, &wcs.cd2_2, &wcs.epoch_equinox};
  float value = 1.5f;
  for (float* field : values) {
    *field = value;
    value += 1.0f;
  }
  wcs.type_1 = "RA---TAN";
  wcs.type_2 = "DEC--TAN";
  return wcs;
}

// Works for any codec with the base getters, so the binary and both image decoders share these
// dictionary keys.
template <typename Codec>
void PutBase(py::dict& out, const Codec& codec) {
  out["bytes_per_pixel"] = codec.get_bytes_per_pixel();
  out["number_dimensions"] = codec.get_number_dimensions();
  out["utc_timestamp"] = codec.get_utc_timestamp();
  out["complete_flag"] = codec.get_complete_flag();
  out["last_segment"] = codec.get_last_segment();
  out["byte_order_little_endian"] = codec.get_byte_order_little_endian();
  out["data_type"] = codec.get_data_type();
  out["description"] = codec.get_description();
}

template <typename Codec>
void PutWcs(py::dict& out, const Codec& codec) {
  out["reference_point_x"] = codec.get_reference_point_x();
  out["reference_point_y"] = codec.get_reference_point_y();
  out["ra_reference_point"] = codec.get_ra_reference_point();
  out["dec_reference_point"] = codec.get_dec_reference_point();
  out["arcsec_pixel_x"] = codec.get_arcsec_pixel_x();
  out["arcsec_pixel_y"] = codec.get_arcsec_pixel_y();
  // The key follows the record field name rotation_x_axis, not the getter name.
  out["rotation_x_axis"] = codec.get_rotation_x();
  out["cd1_1"] = codec.get_cd1_1();
  out["cd1_2"] = codec.get_cd1_2();
  out["cd2_1"] = codec.get_cd2_1();
  out["cd2_2"] = codec.get_cd2_2();
  out["epoch_equinox"] = codec.get_epoch_equinox();
  out["type_1"] = codec.get_type_1();
  out["type_2"] = codec.get_type_2();
}

/// The fields both image records have: base, size, binning, world coordinates.
template <typename Record>
Record NativeImage(std::uint32_t x, std::uint32_t y, std::int32_t bin_x, std::int32_t bin_y) {
  // The image-specific fields are left as the record's defaults for the caller to set.
  Record record;
  record.meta_data_base = NativeBase();
  record.number_pixels_x = x;
  record.number_pixels_y = y;
  record.binning_factor_x = bin_x;
  record.binning_factor_y = bin_y;
  record.wcs_info = NativeWcs();
  return record;
}

template <typename Codec, typename Record>
Bytes Encoded(const Record& record) {
  // A fresh codec for each call, so no earlier state can leak into the block that is returned.
  Codec codec;
  codec.Encode(record);
  return codec.get_meta_data();
}

/// What PutBase and PutWcs give, and the size and binning of both image kinds.
template <typename Codec>
void PutImage(py::dict& out, const Codec& codec) {
  PutBase(out, codec);
  PutWcs(out, codec);
  out["number_pixels_x"] = codec.get_number_pixels_x();
  out["number_pixels_y"] = codec.get_number_pixels_y();
  out["binning_factor_x"] = codec.get_binning_factor_x();
  out["binning_factor_y"] = codec.get_binning_factor_y();
}

// Any kind other than "image2d" or "image3d", including an unknown string, produces a binary
// block.
Bytes EncodeNative(const std::string& kind) {
  if (kind == "image2d") {
    // A negative binning factor (-3) checks that the signed field keeps its sign through encoding.
    auto record = NativeImage<MetaDataElementsImage2D>(640, 480, 2, -3);
    record.first_pixel_x = 10;
    record.first_pixel_y = 20;
    record.number_chunks_x = 4;
    record.number_chunks_y = 5;
    record.image_id = 77;
    return Encoded<VyxEncDecImage2D>(record);
  }
  if (kind == "image3d") {
    auto record = NativeImage<MetaDataElementsImage3D>(64, 32, 1, 2);
    record.number_layers = 9;
    record.item_size = 4;
    return Encoded<VyxEncDecImage3D>(record);
  }
  MetaDataElementsBinaryxD record;
  record.meta_data_base = NativeBase();
  record.array_dimensions = "3x4";
  record.configuration_map_name = "native map";
  record.labels = "a,b";
  return Encoded<VyxEncDecBinaryxD>(record);
}

// Uses the same fallback as EncodeNative, so a kind that is not an image decodes as binary.
py::dict DecodeNative(const std::string& kind, const Bytes& block) {
  py::dict out;
  // The whole block is passed as the metadata length, so the decoder sees exactly the bytes Python
  // supplied.
  const int length = static_cast<int>(block.size());
  if (kind == "image2d") {
    VyxEncDecImage2D codec;
    codec.Decode(length, block);
    PutImage(out, codec);
    out["first_pixel_x"] = codec.get_first_pixel_x();
    out["first_pixel_y"] = codec.get_first_pixel_y();
    out["number_chunks_x"] = codec.get_number_chunks_x();
    out["number_chunks_y"] = codec.get_number_chunks_y();
    out["image_id"] = codec.get_image_id();
  } else if (kind == "image3d") {
    VyxEncDecImage3D codec;
    codec.Decode(length, block);
    PutImage(out, codec);
    out["number_layers"] = codec.get_number_layers();
    out["item_size"] = codec.get_item_size();
  } else {
    VyxEncDecBinaryxD codec;
    codec.Decode(length, block);
    PutBase(out, codec);
    out["array_dimensions"] = codec.get_array_dimensions();
    out["configuration_map_name"] = codec.get_configuration_map_name();
    out["labels"] = codec.get_labels();
  }
  return out;
}

}  // namespace

PYBIND11_MODULE(VyxEncDecProbe, m) {
  // Each function takes a VyxEncDec reference and calls through it virtually, so a Python subclass
  // is reached through PyEncDec's overrides, just as library code would reach it.
  m.def("topic_id", [](VyxEncDec& codec) { return codec.get_topic_id(); });
  m.def("meta_data_length", [](VyxEncDec& codec) { return codec.get_meta_data_length(); });
  m.def("set_meta_data_length", [](VyxEncDec& codec, int length) { codec.set_meta_data_length(length); });
  m.def("bytes_per_pixel", [](VyxEncDec& codec) { return codec.get_bytes_per_pixel(); });
  // This shows the base result even for a Python object that defines description, because that
  // operation is never looked up in Python.
  m.def("description", [](VyxEncDec& codec) { return codec.get_description(); });
  m.def("type_1", [](VyxEncDec& codec) { return codec.get_type_1(); });
  m.def("cd1_1", [](VyxEncDec& codec) { return codec.get_cd1_1(); });
  // The virtual call from a thread that has never run Python code.
  m.def("topic_id_on_native_thread", [](VyxEncDec& codec) {
    int result = 0;
    // Releasing the lock is required: the worker's override lookup must acquire it, and holding it
    // here while join waits would deadlock.
    py::gil_scoped_release unlocked;
    // join finishes before result is read, so the reference the lambda captures is still valid.
    std::thread([&] { result = codec.get_topic_id(); }).join();
    return result;
  });
  m.def("encode_native", &EncodeNative);
  m.def("decode_native", &DecodeNative);
}
