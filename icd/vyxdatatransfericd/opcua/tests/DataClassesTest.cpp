// The OPC UA data classes of the topic types: their value layout, round trips, type checks and copy depth.

#include "TestServer.h"
#include "TopicDataClasses.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace dt = zan::vyx::datatransfer;
namespace ua = generated::opcua::zan::vyx::datatransfer;
using UaBlob = generated::opcua::zan::qor::types::Blob;
using Bytes = zan::qor::shared_vector<const unsigned char>;

extern "C" {
// These C-linkage factories each return a new topic object that the caller owns; KeysAndFactories
// wraps each one in a unique_ptr.
dt::NotificationSample* generated_opcua_DataEntity_zan_vyx_datatransfer_NotificationSample();
dt::Sample* generated_opcua_DataEntity_zan_vyx_datatransfer_Sample();
dt::DataPacket* generated_opcua_DataEntity_zan_vyx_datatransfer_DataPacket();
}

namespace {

using test::opcua::errorOf;

// The copy uses size() and not c_str(), so embedded NULs are kept: "d\0ta!" built with length 5
// gives 5 bytes.
Bytes bytesOf(const std::string& text) {
  return Bytes::copyOf(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}
std::string textOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// An OPC UA blob is returned through the base Blob pointer, the type the data classes' blob
// setters take.
std::shared_ptr<zan::qor::types::Blob> blobOf(const std::string& mime, const std::string& bytes) {
  auto blob = std::make_shared<UaBlob>();
  blob->setMimeType(mime);
  blob->setBlob(bytesOf(bytes));
  return blob;
}

// Every field gets a distinct value so that a misplaced value shows. The data blob's empty MIME
// type makes value 11 an empty string, and its NUL byte shows whether byte strings are cut short.
// data_length 5 matches the 5 bytes.
void fill(ua::Sample& s, int id) {
  s.setTopic_id(2);
  s.setMeta_data_length(4);
  s.setMeta_data(blobOf("meta/x", "META"));
  s.setSample_id(id);
  s.setData_length(5);
  s.setData(blobOf("", std::string("d\0ta!", 5)));
}

// The negative writer_index and a timestamp with its top bit set test signed 32-bit and unsigned
// 64-bit handling. The local sample is copied into the packet's held sample.
void fill(ua::DataPacket& p) {
  p.setData_stream_identifier("stream-1");
  p.setNotification_type(dt::PUB_UNREG);
  p.setSample_length(5);
  p.setWriter_index(-7);
  p.setTimestamp(0xfedcba9876543210ULL);
  ua::Sample s;
  fill(s, 42);
  p.setSample(std::make_shared<ua::Sample>(s));
}

// This works for ByteString values too, since open62541 declares UA_ByteString as UA_String. The
// value must hold a scalar of one of those types.
std::string stringOf(const UA_DataValue& v) {
  const auto& s = *static_cast<const UA_String*>(v.value.data);
  return std::string(reinterpret_cast<const char*>(s.data), s.length);
}

// Copies of flattened values that own their data, as a server's answer would.
struct OwnedValues {
  // The vector first holds n zeroed values, and then each source value is deep-copied. The copies
  // stay valid after the source object changes or dies, which the borrowed values do not.
  explicit OwnedValues(const UA_DataValue* values, std::size_t n) : values(n) {
    for (std::size_t i = 0; i < n; ++i) UA_DataValue_copy(&values[i], &this->values[i]);
  }
  // For the variants the tests mark NODELETE, clearing leaves the pointed-to data alone.
  ~OwnedValues() {
    for (auto& v : values) UA_DataValue_clear(&v);
  }
  // The old copy is freed first. A null type leaves an empty variant that is still flagged
  // hasValue, which is how the "received null" case is built.
  void set(std::size_t i, const void* data, const UA_DataType* type) {
    UA_DataValue_clear(&values[i]);
    if (type) UA_Variant_setScalarCopy(&values[i].value, data, type);
    values[i].hasValue = true;
  }
  std::vector<UA_DataValue> values;
};

}  // namespace

// Value layout: 0 to 4 are the packet's own fields; 5 to 12 are the Sample's topic_id,
// meta_data_length, meta MIME type, meta bytes, sample_id, data_length, data MIME type and data
// bytes.
TEST(OpcUaDataClasses, DataPacketFlattensToThirteenBorrowedValuesInFieldOrder) {
  ua::DataPacket fresh;
  // The returned array belongs to the packet; v is only read while fresh and then p live.
  const UA_DataValue* v = fresh.getOpcUaDataValues();
  // A new packet: empty strings carry a non-null pointer, byte strings are empty, numbers 0.
  EXPECT_NE(static_cast<const UA_String*>(v[0].value.data)->data, nullptr);
  // Indices 0, 7 and 11 are the three string fields.
  for (int i : {0, 7, 11}) EXPECT_EQ(static_cast<const UA_String*>(v[i].value.data)->length, 0u) << i;
  for (int i : {8, 12}) EXPECT_EQ(static_cast<const UA_ByteString*>(v[i].value.data)->length, 0u) << i;

  ua::DataPacket p;
  fill(p);
  v = p.getOpcUaDataValues();
  // This is kept to compare the address of the borrowed bytes in row 8.
  auto sample = p.getSample();
  struct Row {
    int index;
    int type;
    std::function<void(const UA_DataValue&)> check;
  };
  const std::vector<Row> rows = {
      {0, UA_TYPES_STRING, [](auto& x) { EXPECT_EQ(stringOf(x), "stream-1"); }},
      {1, UA_TYPES_INT32, [](auto& x) { EXPECT_EQ(*static_cast<UA_Int32*>(x.value.data), dt::PUB_UNREG); }},
      {2, UA_TYPES_INT32, [](auto& x) { EXPECT_EQ(*static_cast<UA_Int32*>(x.value.data), 5); }},
      {3, UA_TYPES_INT32, [](auto& x) { EXPECT_EQ(*static_cast<UA_Int32*>(x.value.data), -7); }},
      {4, UA_TYPES_UINT64, [](auto& x) { EXPECT_EQ(*static_cast<UA_UInt64*>(x.value.data), 0xfedcba9876543210ULL); }},
      {5, UA_TYPES_INT32, [](auto& x) { EXPECT_EQ(*static_cast<UA_Int32*>(x.value.data), 2); }},
      {6, UA_TYPES_INT32, [](auto& x) { EXPECT_EQ(*static_cast<UA_Int32*>(x.value.data), 4); }},
      {7, UA_TYPES_STRING, [](auto& x) { EXPECT_EQ(stringOf(x), "meta/x"); }},
      {8, UA_TYPES_BYTESTRING,
       [&](auto& x) {  // borrowed: the variant points at the nested blob's own bytes
         EXPECT_EQ(static_cast<UA_ByteString*>(x.value.data)->data, sample->getMeta_data()->getBlob().data());
         EXPECT_EQ(stringOf(x), "META");
       }},
      {9, UA_TYPES_INT32, [](auto& x) { EXPECT_EQ(*static_cast<UA_Int32*>(x.value.data), 42); }},
      {10, UA_TYPES_INT32, [](auto& x) { EXPECT_EQ(*static_cast<UA_Int32*>(x.value.data), 5); }},
      {11, UA_TYPES_STRING, [](auto& x) { EXPECT_EQ(stringOf(x), ""); }},
      {12, UA_TYPES_BYTESTRING, [](auto& x) { EXPECT_EQ(stringOf(x), std::string("d\0ta!", 5)); }},
  };
  // The count check runs first, so v[row.index] never reads past the array.
  ASSERT_EQ(p.getDataValueCount(), rows.size());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.index);
    const UA_DataValue& x = v[row.index];
    // ASSERT stops the row before its check casts data of the wrong type.
    ASSERT_EQ(x.value.type, &UA_TYPES[row.type]);
    EXPECT_TRUE(UA_Variant_isScalar(&x.value));
    // NODELETE marks the data as the packet's own, so clearing these variants frees nothing;
    // OwnedValues copies them for that reason.
    EXPECT_EQ(x.value.storageType, UA_VARIANT_DATA_NODELETE);
    EXPECT_TRUE(x.hasValue);
    EXPECT_FALSE(x.hasStatus || x.hasSourceTimestamp || x.hasServerTimestamp || x.hasSourcePicoseconds ||
                 x.hasServerPicoseconds);
    row.check(x);
  }
}

TEST(OpcUaDataClasses, RoundTripsCopyEveryFieldOfEachType) {
  ua::NotificationSample n;
  n.setData_stream_identifier("s");
  // No NotificationType enumerator is assumed to equal 7; it is set through a cast.
  n.setNotification_type(static_cast<dt::NotificationType>(7));  // unknown values travel unchanged
  // The copies stand in for what a read brings back: memory that is not the object's own.
  OwnedValues nv(n.getOpcUaDataValues(), 2);
  ua::NotificationSample n2;
  n2.setOpcUaDataValues(nv.values.data(), 2);
  EXPECT_EQ(n2.getData_stream_identifier(), "s");
  EXPECT_EQ(n2.getNotification_type(), 7);

  ua::Sample s;
  fill(s, 9);
  OwnedValues sv(s.getOpcUaDataValues(), 8);
  ua::Sample s2;
  s2.setOpcUaDataValues(sv.values.data(), 8);
  EXPECT_EQ(s2.getTopic_id(), 2);
  EXPECT_EQ(s2.getMeta_data_length(), 4);
  EXPECT_EQ(s2.getMeta_data()->getMimeType(), "meta/x");
  EXPECT_EQ(textOf(s2.getMeta_data()->getBlob()), "META");
  EXPECT_EQ(s2.getSample_id(), 9);
  EXPECT_EQ(s2.getData_length(), 5);
  EXPECT_EQ(textOf(s2.getData()->getBlob()), std::string("d\0ta!", 5));

  ua::DataPacket p;
  fill(p);
  OwnedValues pv(p.getOpcUaDataValues(), 13);
  ua::DataPacket p2;
  // The sample pointer is taken before unflattening to show later that the same object was filled.
  auto heldSample = p2.getSample();
  p2.setOpcUaDataValues(pv.values.data(), 13);
  EXPECT_EQ(p2.getData_stream_identifier(), "stream-1");
  EXPECT_EQ(p2.getNotification_type(), dt::PUB_UNREG);
  EXPECT_EQ(p2.getSample_length(), 5);
  EXPECT_EQ(p2.getWriter_index(), -7);
  EXPECT_EQ(p2.getTimestamp(), 0xfedcba9876543210ULL);
  EXPECT_EQ(p2.getSample(), heldSample);  // values go into the held sample, never a new one
  EXPECT_EQ(p2.getSample()->getSample_id(), 42);
  auto bytes = p2.getSample()->getData()->getBlob();
  EXPECT_EQ(textOf(bytes), std::string("d\0ta!", 5));
  // Unflattening copies: the bytes are the packet's own, sized exactly.
  EXPECT_NE(bytes.data(), p.getSample()->getData()->getBlob().data());
  EXPECT_EQ(bytes.offset(), 0u);
  EXPECT_EQ(bytes.capacity(), 5u);
}

TEST(OpcUaDataClasses, WrongValueTypesNameTheFieldAndKeepEarlierAssignments) {
  const UA_Double dbl = 1.5;
  const UA_Int32 i32 = 3;
  UA_String str = UA_STRING(const_cast<char*>("x"));
  struct Case {
    std::string name;
    std::function<void(OwnedValues&)> spoil;
    // Each spoilt index is earlier than 10, which the checks at the end of the loop rely on.
    std::size_t index;  // of the spoilt value
    std::string message;
  };
  // The packet's values by index: 1 notification_type, 4 timestamp, 8 metadata bytes, 9 sample_id.
  const std::vector<Case> cases = {
      {"double as notification type", [&](OwnedValues& v) { v.set(1, &dbl, &UA_TYPES[UA_TYPES_DOUBLE]); }, 1,
       "field ::zan::vyx::datatransfer::DataPacket.notification_type: expected data type Int32, received Double"},
      {"int32 as timestamp", [&](OwnedValues& v) { v.set(4, &i32, &UA_TYPES[UA_TYPES_INT32]); }, 4,
       "field ::zan::vyx::datatransfer::DataPacket.timestamp: expected data type UInt64, received Int32"},
      {"string as blob bytes", [&](OwnedValues& v) { v.set(8, &str, &UA_TYPES[UA_TYPES_STRING]); }, 8,
       "field ::zan::qor::types::Blob.blob: expected data type ByteString, received String"},
      {"empty variant as sample id", [&](OwnedValues& v) { v.set(9, nullptr, nullptr); }, 9,
       "field ::zan::vyx::datatransfer::Sample.sample_id: expected data type Int32, received null"},
  };
  // Each case starts from a fresh source and target, so no failure carries over to the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ua::DataPacket source;
    fill(source);
    OwnedValues values(source.getOpcUaDataValues(), 13);
    c.spoil(values);
    ua::DataPacket target;
    // Value 8 fails inside the nested blob, so the message names Blob.blob, not a DataPacket
    // field.
    EXPECT_EQ(errorOf([&] { target.setOpcUaDataValues(values.values.data(), 13); }), c.message);
    // Values are assigned in index order until the first bad one. Index 0 always comes before a
    // failure, and index 10 (data_length) always comes after.
    EXPECT_EQ(target.getData_stream_identifier(), "stream-1");  // value 0 was assigned before the failure
    EXPECT_EQ(target.getSample()->getData_length(), 0);        // value 10 never was
  }

  // A NotificationSample has two values; value 1 is its notification_type.
  ua::NotificationSample n;
  OwnedValues nv(n.getOpcUaDataValues(), 2);
  nv.set(1, &dbl, &UA_TYPES[UA_TYPES_DOUBLE]);
  EXPECT_EQ(errorOf([&] { n.setOpcUaDataValues(nv.values.data(), 2); }),
            "field ::zan::vyx::datatransfer::NotificationSample.notification_type: expected data type Int32, "
            "received Double");
}

TEST(OpcUaDataClasses, MalformedInputIsRefusedWithoutReadingPastIt) {
  ua::DataPacket p;
  fill(p);
  OwnedValues values(p.getOpcUaDataValues(), 13);
  ua::DataPacket target;
  // Too few values (a monitor's single value): refused before any field changes.
  EXPECT_EQ(errorOf([&] { target.setOpcUaDataValues(values.values.data(), 1); }),
            "::zan::vyx::datatransfer::DataPacket: 1 OPC UA values given, 13 needed");
  EXPECT_EQ(errorOf([&] { target.setOpcUaDataValues(values.values.data(), 12); }),
            "::zan::vyx::datatransfer::DataPacket: 12 OPC UA values given, 13 needed");
  EXPECT_EQ(target.getData_stream_identifier(), "");

  // A string or byte string of non-zero length without data.
  UA_String nullString{3, nullptr};
  // A length of 3 with a null data pointer, marked NODELETE so that clearing never touches the
  // stack-allocated nullString.
  OwnedValues stringCase(p.getOpcUaDataValues(), 13);
  UA_DataValue_clear(&stringCase.values[0]);
  UA_Variant_setScalar(&stringCase.values[0].value, &nullString, &UA_TYPES[UA_TYPES_STRING]);
  stringCase.values[0].value.storageType = UA_VARIANT_DATA_NODELETE;
  // For the string field the refusal carries the standard library's own message, with no field
  // name, unlike the byte-string case below.
  EXPECT_EQ(errorOf([&] { target.setOpcUaDataValues(stringCase.values.data(), 13); }),
            "basic_string: construction from null is not valid");
  OwnedValues bytesCase(p.getOpcUaDataValues(), 13);
  UA_DataValue_clear(&bytesCase.values[12]);
  UA_Variant_setScalar(&bytesCase.values[12].value, &nullString, &UA_TYPES[UA_TYPES_BYTESTRING]);
  bytesCase.values[12].value.storageType = UA_VARIANT_DATA_NODELETE;
  EXPECT_EQ(errorOf([&] { target.setOpcUaDataValues(bytesCase.values.data(), 13); }),
            "field ::zan::qor::types::Blob.blob: 3 bytes without data");

  // An array where a scalar belongs (an empty one has no element to read).
  OwnedValues arrayCase(p.getOpcUaDataValues(), 13);
  UA_DataValue_clear(&arrayCase.values[2]);
  // The sentinel with length 0 makes an empty array; it fails the scalar check and is never read
  // as an Int32.
  UA_Variant_setArray(&arrayCase.values[2].value, UA_EMPTY_ARRAY_SENTINEL, 0, &UA_TYPES[UA_TYPES_INT32]);
  arrayCase.values[2].value.storageType = UA_VARIANT_DATA_NODELETE;
  EXPECT_EQ(errorOf([&] { target.setOpcUaDataValues(arrayCase.values.data(), 13); }),
            "field ::zan::vyx::datatransfer::DataPacket.sample_length: expected data type Int32, received array "
            "of Int32");
}

TEST(OpcUaDataClasses, CloneCopyAndAssignmentAreDeepDownToSharedBytes) {
  ua::DataPacket p1;
  fill(p1);
  auto p2 = p1.clone();
  EXPECT_NE(p2->getSample(), p1.getSample());
  EXPECT_NE(p2->getSample()->getMeta_data(), p1.getSample()->getMeta_data());
  // Objects are cloned, but the byte buffer is shared; it holds const bytes, so neither copy can
  // change it.
  EXPECT_EQ(p2->getSample()->getData()->getBlob().data(), p1.getSample()->getData()->getBlob().data());
  p2->getSample()->setSample_id(1);
  p2->getSample()->getMeta_data()->setMimeType("changed");
  EXPECT_EQ(p1.getSample()->getSample_id(), 42);
  EXPECT_EQ(p1.getSample()->getMeta_data()->getMimeType(), "meta/x");

  ua::DataPacket p3;
  auto held = p3.getSample();
  // The target's held sample stays the same object, and values are copied into it, so a later
  // change to p1 does not reach p3.
  p3 = p1;  // assignment is the deep copy
  EXPECT_EQ(p3.getSample(), held);
  EXPECT_EQ(p3.getSample()->getSample_id(), 42);
  p1.getSample()->setSample_id(5);
  EXPECT_EQ(p3.getSample()->getSample_id(), 42);

  // A nested setter copies into the held object and keeps no reference to the argument.
  ua::Sample s;
  auto b = blobOf("a", "xyz");
  auto before = s.getMeta_data();
  // The blob's fields are copied into the held blob; the MIME string is the copy's own, but the
  // bytes stay shared with b.
  s.setMeta_data(b);
  EXPECT_EQ(s.getMeta_data(), before);
  EXPECT_NE(s.getMeta_data(), b);
  b->setMimeType("later");
  EXPECT_EQ(s.getMeta_data()->getMimeType(), "a");
  EXPECT_EQ(s.getMeta_data()->getBlob().data(), b->getBlob().data());

  // Nothing to copy from: an error, not a crash.
  EXPECT_THROW(s.setData(nullptr), std::invalid_argument);
  EXPECT_THROW(ua::DataPacket().setSample(nullptr), std::invalid_argument);
}

TEST(OpcUaDataClasses, KeysAndFactories) {
  ua::Sample a, b;
  fill(a, 3);
  b.setSample_id(3);
  // a and b differ in every field but sample_id (topic_id is 2 against 0), so only sample_id
  // decides a Sample's key here.
  EXPECT_TRUE(a.keyEquals(b));
  EXPECT_EQ(a.keyHash(), b.keyHash());
  UaBlob x, y;
  // Blob has no key: even two default blobs are not key-equal.
  EXPECT_FALSE(x.keyEquals(y));
  EXPECT_FALSE(x.hasKey());

  ua::DataPacket p;
  fill(p);
  // cloneKey keeps data_stream_identifier but leaves timestamp and the nested sample_id at zero,
  // yet the copy is still key-equal to p. Its sample is a new object.
  auto key = p.cloneKey();
  EXPECT_EQ(key->getData_stream_identifier(), "stream-1");
  EXPECT_EQ(key->getTimestamp(), 0u);
  EXPECT_EQ(key->getSample()->getSample_id(), 0);
  EXPECT_NE(key->getSample(), p.getSample());
  EXPECT_TRUE(key->keyEquals(p));

  std::unique_ptr<dt::NotificationSample> n(generated_opcua_DataEntity_zan_vyx_datatransfer_NotificationSample());
  std::unique_ptr<dt::Sample> s(generated_opcua_DataEntity_zan_vyx_datatransfer_Sample());
  std::unique_ptr<dt::DataPacket> d(generated_opcua_DataEntity_zan_vyx_datatransfer_DataPacket());
  // The counts are 2, 8 and 13, the same flattened sizes as in the tests above.
  EXPECT_EQ(dynamic_cast<zan::qor::ps::OpcUaSerializer&>(*n).getDataValueCount(), 2u);
  EXPECT_EQ(dynamic_cast<zan::qor::ps::OpcUaSerializer&>(*s).getDataValueCount(), 8u);
  EXPECT_EQ(dynamic_cast<zan::qor::ps::OpcUaSerializer&>(*d).getDataValueCount(), 13u);
  // Nested objects of a factory-made entity are OPC UA classes too, so they can be flattened.
  EXPECT_NE(dynamic_cast<UaBlob*>(s->getData().get()), nullptr);
  EXPECT_NE(dynamic_cast<ua::Sample*>(d->getSample().get()), nullptr);
}
