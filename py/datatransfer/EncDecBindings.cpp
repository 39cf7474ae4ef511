/*
 * Registers the metadata records, the VyxEncDec base and three codec classes in the Python module.
 * The records are plain structs whose fields Python reads and writes directly; the codecs are
 * built by BindCodec (constructor, Decode, Encode, get_meta_data), and their getters are then
 * layered on as each class needs them. Every codec names VyxEncDec as its pybind11 base, so
 * BindBase must run before any codec is registered. Decode's metadata block is a byte vector, so
 * the caster from ByteListCaster.h, included first, converts it: any sequence of ints from 0 to
 * 255, or a bytearray copied at once.
 */
#include "ByteListCaster.h"
#include "ClientBindings.h"
#include "PyEncDec.h"

#include "vyx/VyxEncDecBinaryxD.h"
#include "vyx/VyxEncDecImage2D.h"
#include "vyx/VyxEncDecImage3D.h"

#include <pybind11/stl.h>

#include <vector>

namespace py = pybind11;

namespace vyx::python {

namespace {

using Bytes = std::vector<unsigned char>;

// One docstring shared by the Encode method of all three codecs.
constexpr const char* kEncodeDoc = "Encode the provided meta data information into a meta data block.";

// def_readwrite returns a record-typed field by reference tied to its owner, so
// `image.wcs_info.cd1_1 = 2.0` changes the WcsInformation stored inside that image record, not a
// copy of it.
void BindRecords(py::module_& m) {
  py::class_<::WcsInformation>(m, "WcsInformation")
      .def(py::init<>())
      .def_readwrite("reference_point_x", &::WcsInformation::reference_point_x)
      .def_readwrite("reference_point_y", &::WcsInformation::reference_point_y)
      .def_readwrite("ra_reference_point", &::WcsInformation::ra_reference_point)
      .def_readwrite("dec_reference_point", &::WcsInformation::dec_reference_point)
      .def_readwrite("arcsec_pixel_x", &::WcsInformation::arcsec_pixel_x)
      .def_readwrite("arcsec_pixel_y", &::WcsInformation::arcsec_pixel_y)
      .def_readwrite("rotation_x_axis", &::WcsInformation::rotation_x_axis)
      .def_readwrite("cd1_1", &::WcsInformation::cd1_1)
      .def_readwrite("cd1_2", &::WcsInformation::cd1_2)
      .def_readwrite("cd2_1", &::WcsInformation::cd2_1)
      .def_readwrite("cd2_2", &::WcsInformation::cd2_2)
      .def_readwrite("epoch_equinox", &::WcsInformation::epoch_equinox)
      .def_readwrite("type_1", &::WcsInformation::type_1)
      .def_readwrite("type_2", &::WcsInformation::type_2);

  // The common part of each codec's record. The three record types embed it as meta_data_base and
  // edit it in place, the same way as wcs_info.
  py::class_<::MetaDataBase>(m, "MetaDataBase")
      .def(py::init<>())
      .def_readwrite("bytes_per_pixel", &::MetaDataBase::bytes_per_pixel)
      .def_readwrite("number_dimensions", &::MetaDataBase::number_dimensions)
      .def_readwrite("utc_timestamp", &::MetaDataBase::utc_timestamp)
      .def_readwrite("complete_flag", &::MetaDataBase::complete_flag)
      .def_readwrite("last_segment", &::MetaDataBase::last_segment)
      .def_readwrite("byte_order_little_endian", &::MetaDataBase::byte_order_little_endian)
      .def_readwrite("data_type", &::MetaDataBase::data_type)
      .def_readwrite("description", &::MetaDataBase::description);
}

/// The methods every VyxEncDec has, each called through the virtual table.
void BindBase(py::module_& m) {
  // Naming PyEncDec as the second class_ argument makes pybind11 use it as this class's alias
  // type; it is the type created for VyxEncDec from Python.
  py::class_<VyxEncDec, PyEncDec>(m, "VyxEncDec")
      .def(py::init<>())
      .def("set_meta_data_length", &VyxEncDec::set_meta_data_length)
      .def("set_topic_id", &VyxEncDec::set_topic_id)
      .def("get_meta_data_length", &VyxEncDec::get_meta_data_length)
      .def("get_topic_id", &VyxEncDec::get_topic_id)
      .def("get_bytes_per_pixel", &VyxEncDec::get_bytes_per_pixel)
      .def("get_number_dimensions", &VyxEncDec::get_number_dimensions)
      .def("get_utc_timestamp", &VyxEncDec::get_utc_timestamp)
      .def("get_complete_flag", &VyxEncDec::get_complete_flag)
      .def("get_last_segment", &VyxEncDec::get_last_segment)
      .def("get_byte_order_little_endian", &VyxEncDec::get_byte_order_little_endian)
      .def("get_data_type", &VyxEncDec::get_data_type)
      .def("get_data_type_str", &VyxEncDec::get_data_type_str)
      .def("get_description", &VyxEncDec::get_description)
      .def("get_reference_point_x", &VyxEncDec::get_reference_point_x)
      .def("get_reference_point_y", &VyxEncDec::get_reference_point_y)
      .def("get_ra_reference_point", &VyxEncDec::get_ra_reference_point)
      .def("get_dec_reference_point", &VyxEncDec::get_dec_reference_point)
      .def("get_arcsec_pixel_x", &VyxEncDec::get_arcsec_pixel_x)
      .def("get_arcsec_pixel_y", &VyxEncDec::get_arcsec_pixel_y)
      .def("get_rotation_x", &VyxEncDec::get_rotation_x)
      .def("get_cd1_1", &VyxEncDec::get_cd1_1)
      .def("get_cd1_2", &VyxEncDec::get_cd1_2)
      .def("get_cd2_1", &VyxEncDec::get_cd2_1)
      .def("get_cd2_2", &VyxEncDec::get_cd2_2)
      .def("get_epoch_equinox", &VyxEncDec::get_epoch_equinox)
      .def("get_type_1", &VyxEncDec::get_type_1)
      .def("get_type_2", &VyxEncDec::get_type_2);
}

// Binds member pointers of the derived class itself, so Python resolves these names on the codec
// class before the base's bindings. With with_dimensions false, get_number_dimensions is left to
// the base binding; both callers here pass true.
template <typename Class>
void BindCommonGetters(py::class_<Class, VyxEncDec>& c, bool with_dimensions) {
  c.def("get_bytes_per_pixel", &Class::get_bytes_per_pixel);
  if (with_dimensions) {
    c.def("get_number_dimensions", &Class::get_number_dimensions);
  }
  // The rest of the common getters, defined for every class passed in whatever with_dimensions is.
  c.def("get_utc_timestamp", &Class::get_utc_timestamp)
      .def("get_complete_flag", &Class::get_complete_flag)
      .def("get_last_segment", &Class::get_last_segment)
      .def("get_byte_order_little_endian", &Class::get_byte_order_little_endian)
      .def("get_data_type", &Class::get_data_type)
      .def("get_data_type_str", &Class::get_data_type_str)
      .def("get_description", &Class::get_description);
}

// The world-coordinate getters, added to the two image codecs only. A VyxEncDecBinaryxD object
// still reaches these names through the VyxEncDec base bindings.
template <typename Class>
void BindWcsGetters(py::class_<Class, VyxEncDec>& c) {
  c.def("get_reference_point_x", &Class::get_reference_point_x)
      .def("get_reference_point_y", &Class::get_reference_point_y)
      .def("get_ra_reference_point", &Class::get_ra_reference_point)
      .def("get_dec_reference_point", &Class::get_dec_reference_point)
      .def("get_arcsec_pixel_x", &Class::get_arcsec_pixel_x)
      .def("get_arcsec_pixel_y", &Class::get_arcsec_pixel_y)
      .def("get_rotation_x", &Class::get_rotation_x)
      .def("get_cd1_1", &Class::get_cd1_1)
      .def("get_cd1_2", &Class::get_cd1_2)
      .def("get_cd2_1", &Class::get_cd2_1)
      .def("get_cd2_2", &Class::get_cd2_2)
      .def("get_epoch_equinox", &Class::get_epoch_equinox)
      .def("get_type_1", &Class::get_type_1)
      .def("get_type_2", &Class::get_type_2);
}

/// Constructor, Decode (with the class's keyword for the block), Encode and get_meta_data.
template <typename Class, typename Record>
py::class_<Class, VyxEncDec> BindCodec(py::module_& m, const char* name, const char* block_keyword,
                                       const char* decode_doc) {
  // Declaring VyxEncDec as the base means isinstance(codec, VyxEncDec) holds and every base method
  // is available. pybind11 fails at import if that base is not registered yet.
  py::class_<Class, VyxEncDec> c(m, name);
  // Decode takes the bytes by value, so the converted vector can be moved into the codec. The
  // keyword comes from block_keyword: "metadata" for Image2D and BinaryxD, "metaData" for Image3D,
  // e.g. Decode(length=n, metaData=block). Encode accepts only an instance of the matching record
  // type.
  c.def(py::init<>())
      .def(
          "Decode", [](Class& codec, int length, Bytes metadata) { codec.Decode(length, std::move(metadata)); },
          py::arg("length"), py::arg(block_keyword), decode_doc)
      .def(
          "Encode", [](Class& codec, const Record& meta_data) { codec.Encode(meta_data); }, py::arg("meta_data"),
          kEncodeDoc)
      .def("get_meta_data", &Class::get_meta_data);
  // The copy refers to the same registered type object, so the .def calls callers make on it
  // extend that class.
  return c;
}

}  // namespace

// Registers the records first, then the base, then each record type followed by its codec.
void BindEncDec(py::module_& m) {
  BindRecords(m);
  // Must run before any BindCodec call, since each codec class names VyxEncDec as its base.
  BindBase(m);

  // Encode of the Image2D codec takes this type; wcs_info and meta_data_base return the records
  // registered by BindRecords.
  py::class_<::MetaDataElementsImage2D>(m, "MetaDataElementsImage2D")
      .def(py::init<>())
      .def_readwrite("meta_data_base", &::MetaDataElementsImage2D::meta_data_base)
      .def_readwrite("number_pixels_x", &::MetaDataElementsImage2D::number_pixels_x)
      .def_readwrite("number_pixels_y", &::MetaDataElementsImage2D::number_pixels_y)
      .def_readwrite("binning_factor_x", &::MetaDataElementsImage2D::binning_factor_x)
      .def_readwrite("binning_factor_y", &::MetaDataElementsImage2D::binning_factor_y)
      .def_readwrite("first_pixel_x", &::MetaDataElementsImage2D::first_pixel_x)
      .def_readwrite("first_pixel_y", &::MetaDataElementsImage2D::first_pixel_y)
      .def_readwrite("number_chunks_x", &::MetaDataElementsImage2D::number_chunks_x)
      .def_readwrite("number_chunks_y", &::MetaDataElementsImage2D::number_chunks_y)
      .def_readwrite("image_id", &::MetaDataElementsImage2D::image_id)
      .def_readwrite("wcs_info", &::MetaDataElementsImage2D::wcs_info);

  // Decode's keyword is "metadata".
  auto image2d = BindCodec<VyxEncDecImage2D, ::MetaDataElementsImage2D>(
      m, "VyxEncDecImage2D", "metadata", "Decode a meta data block into the 2-dimensional image meta data");
  // Image2D gets the full common set, get_number_dimensions included.
  BindCommonGetters(image2d, true);
  BindWcsGetters(image2d);
  // Accessors for the 2D image fields, beyond the common and world-coordinate ones.
  image2d.def("get_number_pixels_x", &VyxEncDecImage2D::get_number_pixels_x)
      .def("get_number_pixels_y", &VyxEncDecImage2D::get_number_pixels_y)
      .def("get_binning_factor_x", &VyxEncDecImage2D::get_binning_factor_x)
      .def("get_binning_factor_y", &VyxEncDecImage2D::get_binning_factor_y)
      .def("get_first_pixel_x", &VyxEncDecImage2D::get_first_pixel_x)
      .def("get_first_pixel_y", &VyxEncDecImage2D::get_first_pixel_y)
      .def("get_number_chunks_x", &VyxEncDecImage2D::get_number_chunks_x)
      .def("get_number_chunks_y", &VyxEncDecImage2D::get_number_chunks_y)
      .def("get_image_id", &VyxEncDecImage2D::get_image_id);

  // The record that VyxEncDecBinaryxD encodes.
  py::class_<::MetaDataElementsBinaryxD>(m, "MetaDataElementsBinaryxD")
      .def(py::init<>())
      .def_readwrite("meta_data_base", &::MetaDataElementsBinaryxD::meta_data_base)
      .def_readwrite("array_dimensions", &::MetaDataElementsBinaryxD::array_dimensions)
      .def_readwrite("configuration_map_name", &::MetaDataElementsBinaryxD::configuration_map_name)
      .def_readwrite("labels", &::MetaDataElementsBinaryxD::labels);

  // Decode's keyword is "metadata", as for Image2D.
  auto binary = BindCodec<VyxEncDecBinaryxD, ::MetaDataElementsBinaryxD>(
      m, "VyxEncDecBinaryxD", "metadata", "Decode a meta data block into the multi-dimensional array meta data.");
  // Gets the common getters but no BindWcsGetters call, so its world-coordinate names come from
  // the base bindings only.
  BindCommonGetters(binary, true);
  binary.def("get_array_dimensions", &VyxEncDecBinaryxD::get_array_dimensions)
      .def("get_configuration_map_name", &VyxEncDecBinaryxD::get_configuration_map_name)
      .def("get_labels", &VyxEncDecBinaryxD::get_labels);

  // Holds number_layers and item_size in place of Image2D's first-pixel, chunk and image_id
  // fields.
  py::class_<::MetaDataElementsImage3D>(m, "MetaDataElementsImage3D")
      .def(py::init<>())
      .def_readwrite("meta_data_base", &::MetaDataElementsImage3D::meta_data_base)
      .def_readwrite("number_pixels_x", &::MetaDataElementsImage3D::number_pixels_x)
      .def_readwrite("number_pixels_y", &::MetaDataElementsImage3D::number_pixels_y)
      .def_readwrite("binning_factor_x", &::MetaDataElementsImage3D::binning_factor_x)
      .def_readwrite("binning_factor_y", &::MetaDataElementsImage3D::binning_factor_y)
      .def_readwrite("number_layers", &::MetaDataElementsImage3D::number_layers)
      .def_readwrite("item_size", &::MetaDataElementsImage3D::item_size)
      .def_readwrite("wcs_info", &::MetaDataElementsImage3D::wcs_info);

  // Decode here takes its block as the keyword "metaData", unlike the other two codecs.
  auto image3d = BindCodec<VyxEncDecImage3D, ::MetaDataElementsImage3D>(
      m, "VyxEncDecImage3D", "metaData", "Decode a meta data block into the multi-layer meta data.");
  // Lists its getters itself instead of calling BindCommonGetters. Every common getter except
  // get_number_dimensions is bound here, so that name resolves to the VyxEncDec binding.
  image3d.def("get_utc_timestamp", &VyxEncDecImage3D::get_utc_timestamp)
      .def("get_bytes_per_pixel", &VyxEncDecImage3D::get_bytes_per_pixel)
      .def("get_complete_flag", &VyxEncDecImage3D::get_complete_flag)
      .def("get_number_pixels_x", &VyxEncDecImage3D::get_number_pixels_x)
      .def("get_number_pixels_y", &VyxEncDecImage3D::get_number_pixels_y)
      .def("get_byte_order_little_endian", &VyxEncDecImage3D::get_byte_order_little_endian)
      .def("get_binning_factor_x", &VyxEncDecImage3D::get_binning_factor_x)
      .def("get_binning_factor_y", &VyxEncDecImage3D::get_binning_factor_y)
      .def("get_last_segment", &VyxEncDecImage3D::get_last_segment)
      .def("get_number_layers", &VyxEncDecImage3D::get_number_layers)
      .def("get_data_type", &VyxEncDecImage3D::get_data_type)
      .def("get_data_type_str", &VyxEncDecImage3D::get_data_type_str)
      .def("get_item_size", &VyxEncDecImage3D::get_item_size)
      .def("get_description", &VyxEncDecImage3D::get_description);
  // Added after the other getters; the order of .def calls does not change which names resolve.
  BindWcsGetters(image3d);
}

}  // namespace vyx::python
