"""Samples, lists, metadata records and the encoders/decoders, without a broker."""
import numpy as np
import pytest

import VyxDataTransfer as dt
import VyxEncDecProbe as native

BASE = dict(bytes_per_pixel=2, number_dimensions=3, utc_timestamp="2024-05-01 12:00:00.123", complete_flag=True,
            last_segment=False, byte_order_little_endian=True, data_type=5, description="native frame")
WCS = dict(zip(["reference_point_x", "reference_point_y", "ra_reference_point", "dec_reference_point",
                "arcsec_pixel_x", "arcsec_pixel_y", "rotation_x_axis", "cd1_1", "cd1_2", "cd2_1", "cd2_2",
                "epoch_equinox"], [1.5 + i for i in range(12)]), type_1="RA---TAN", type_2="DEC--TAN")
# The values the test module's native encoder writes, per kind.
NATIVE_VALUES = {
    "image2d": dict(BASE, **WCS, number_pixels_x=640, number_pixels_y=480, binning_factor_x=2, binning_factor_y=-3,
                    first_pixel_x=10, first_pixel_y=20, number_chunks_x=4, number_chunks_y=5, image_id=77),
    "image3d": dict(BASE, **WCS, number_pixels_x=64, number_pixels_y=32, binning_factor_x=1, binning_factor_y=2,
                    number_layers=9, item_size=4),
    "binary": dict(BASE, array_dimensions="3x4", configuration_map_name="native map", labels="a,b"),
}
CODECS = {"image2d": (dt.VyxEncDecImage2D, dt.MetaDataElementsImage2D, 0),
          "image3d": (dt.VyxEncDecImage3D, dt.MetaDataElementsImage3D, 1),
          "binary": (dt.VyxEncDecBinaryxD, dt.MetaDataElementsBinaryxD, 2)}
GETTER = {"rotation_x_axis": "get_rotation_x"}


def decoded(codec, kind):
    return {name: getattr(codec, GETTER.get(name, "get_" + name))() for name in NATIVE_VALUES[kind]}


def python_record(kind, values):
    record = CODECS[kind][1]()
    for name, value in values.items():
        if name in BASE:
            setattr(record.meta_data_base, name, value)
        elif name in WCS:
            setattr(record.wcs_info, name, value)
        else:
            setattr(record, name, value)
    return record


@pytest.mark.parametrize("kind", NATIVE_VALUES)
def test_metadata_encoded_natively_decodes_in_python_with_every_field_and_back(kind):
    codec_class, _, topic = CODECS[kind]
    block = native.encode_native(kind)
    codec = codec_class()
    keyword = "metaData" if kind == "image3d" else "metadata"
    codec.Decode(length=len(block), **{keyword: block})
    assert decoded(codec, kind) == NATIVE_VALUES[kind]
    assert (codec.get_topic_id(), codec.get_meta_data_length()) == (topic, len(block))

    # Other values, encoded in Python, read back by the native decoder.
    changed = {name: (value + 1 if type(value) in (int, float) else
                      (not value if isinstance(value, bool) else value + "!"))
               for name, value in NATIVE_VALUES[kind].items()}
    changed["data_type"] = 6
    ours = codec_class()
    ours.Encode(meta_data=python_record(kind, changed))
    assert ours.get_meta_data_length() == len(ours.get_meta_data())
    assert native.decode_native(kind, ours.get_meta_data()) == changed


def test_decode_keywords_differ_by_class_and_bad_lengths_are_handled():
    block = native.encode_native("image3d")
    with pytest.raises(TypeError):
        dt.VyxEncDecImage3D().Decode(length=len(block), metadata=block)
    for codec_class in (dt.VyxEncDecImage2D, dt.VyxEncDecBinaryxD):
        with pytest.raises(TypeError):
            codec_class().Decode(length=1, metaData=[])
    codec = dt.VyxEncDecImage3D()
    codec.Decode(10 * len(block), block)  # a length beyond the block reads the block only
    assert codec.get_number_layers() == 9
    with pytest.raises(ValueError):
        codec.Decode(-1, block)
    with pytest.raises(TypeError):
        codec.Encode(dt.MetaDataElementsImage2D())


def test_encdec_base_class_stores_its_two_fields_and_answers_zero_otherwise():
    e = dt.VyxEncDec()
    e.set_topic_id(4)
    e.set_meta_data_length(17)
    assert (e.get_topic_id(), e.get_meta_data_length()) == (4, 17)
    assert (e.get_bytes_per_pixel(), e.get_complete_flag(), e.get_cd2_2(), e.get_type_2(), e.get_description()) == \
        (0, False, 0.0, "", "")
    assert dt.VyxEncDecBinaryxD().get_cd1_1() == 0.0
    assert dt.VyxEncDec.get_cd1_1(dt.VyxEncDecBinaryxD()) == 0.0
    assert isinstance(dt.VyxEncDecImage2D(), dt.VyxEncDec)


class FiveTopic(dt.VyxEncDec):
    def get_topic_id(self):
        self.inner = super().get_topic_id()
        return 5

    def get_description(self):
        return "from Python"

    def get_type_1(self):
        return "override"


def test_python_overrides_reach_native_callers_except_get_description():
    e = FiveTopic()
    e.set_topic_id(3)
    assert native.topic_id(e) == 5
    assert e.inner == 3  # super() inside the override ran the stored value
    assert dt.VyxEncDec.get_topic_id(e) == 5
    assert native.topic_id_on_native_thread(e) == 5
    assert native.type_1(e) == "override"
    assert native.description(e) == ""
    assert native.cd1_1(e) == 0.0


def test_override_errors_reach_the_caller():
    class WrongType(dt.VyxEncDec):
        def get_bytes_per_pixel(self):
            return "two"

    class Raising(dt.VyxEncDec):
        def set_meta_data_length(self, length):
            raise KeyError(length)

    class NotCallable(dt.VyxEncDec):
        get_type_1 = 3

    with pytest.raises(RuntimeError, match="str"):
        native.bytes_per_pixel(WrongType())
    with pytest.raises(KeyError):
        native.set_meta_data_length(Raising(), 9)
    with pytest.raises(TypeError, match="is not an instance of 'function'"):
        native.type_1(NotCallable())


def test_data_sample_constructor_fields_and_list_copies():
    s = dt.DataSample(7, 3, 5)
    assert (s.sample_id, s.meta_data_length, s.meta_data, s.data, s.topic_id) == (7, 3, [0, 0, 0], [0] * 5, 0)
    s.data.append(9)
    assert s.data == [0] * 5
    s.data = [1, 2]
    assert s.data == [1, 2]
    for sequence, expected in [((3, 4), [3, 4]), (range(250, 256), list(range(250, 256))), ([True, 0], [1, 0]),
                               (np.arange(3, dtype=np.uint8), [0, 1, 2]), (bytearray(b"ab"), [97, 98])]:
        s.data = sequence
        assert s.data == expected
    for bad in (b"ab", "ab", [256], [-1], [2**70], [1.0], ["a"], 5):
        with pytest.raises(TypeError):
            s.data = bad
    assert s.data == [97, 98]
    with pytest.raises(ValueError, match="cannot create std::vector larger than max_size"):
        dt.DataSample(1, -1, 0)


def test_record_members_are_views_and_assignment_copies():
    record = dt.MetaDataElementsImage2D()
    view = record.meta_data_base
    view.bytes_per_pixel = 2
    assert record.meta_data_base.bytes_per_pixel == 2
    del record
    assert view.bytes_per_pixel == 2  # the view keeps its record alive
    record = dt.MetaDataElementsImage2D()
    record.wcs_info.cd1_1 = 0.5
    record.wcs_info = dt.WcsInformation()
    assert record.wcs_info.cd1_1 == 0.0


def test_integer_list_holds_bytes_only():
    values = dt.IntegerList()
    for v in (1, 2, 255):
        values.push_back(v)
    with pytest.raises(TypeError):
        values.push_back(256)
    assert len(values) == 3
    it = iter(values)
    del values
    assert list(it) == [1, 2, 255]
    connection = dt.Connection()
    connection.disconnect()
    connection.disconnect()


def test_logger_of_vyxutils_is_accepted_and_kept_alive_by_publisher_and_subscriber():
    import gc
    import weakref

    import VyxUtils
    for make in (dt.VyxDataPublisher, dt.VyxDataSubscriber):
        logger = VyxUtils.VyxLogger("accepted")
        watch = weakref.ref(logger)
        client = make(logger)
        del logger
        gc.collect()
        assert watch() is not None
        del client
        gc.collect()
        assert watch() is None
    assert dt.VyxDataPublisher(None).get_connected_to_broker() is False
