/*
 * Implements the OPC UA data classes and the functions that create them. Writing goes through
 * getOpcUaDataValues, which fills the object's own values_ array field by field, with nested Blob
 * and Sample objects writing their values in place. Reading goes through setOpcUaDataValues, which
 * first checks the count with checkCount and then assigns each field from its variant, handing
 * each nested object the remaining part of the array. The full-name strings label each field in
 * the conversion calls. Keyed types compare, hash and clone only their key field.
 */
#include "TopicDataClasses.h"

#include <zan/qor/ps/queue/QueuedSubscriberImpl.h>

#include <stdexcept>
#include <string>

namespace uaconv = ::zan::qor::icd::opcua;

namespace {

// Full names of Blob's two fields, passed to the conversion helpers and used in the error text of
// Blob::setOpcUaDataValues.
constexpr const char* BLOB_MIME_TYPE = "::zan::qor::types::Blob.mimeType";
constexpr const char* BLOB_BLOB = "::zan::qor::types::Blob.blob";

// Too few values would make the reading run past the caller's array: refused before any field changes.
void checkCount(const char* type, std::size_t given, std::size_t needed) {
  // Extra values are accepted. A Sample given 7 values throws "::zan::vyx::datatransfer::Sample: 7
  // OPC UA values given, 8 needed".
  if (given < needed)
    throw std::invalid_argument(std::string(type) + ": " + std::to_string(given) + " OPC UA values given, " +
                                std::to_string(needed) + " needed");
}

}  // namespace

namespace zan::qor::icd::opcua {
// Returns a new OPC UA Blob as the user-facing type, owned by the caller through the unique_ptr.
std::unique_ptr<::zan::qor::types::Blob> QorOpcUaTraits<::zan::qor::types::Blob>::makeImpl() {
  return std::make_unique<generated::opcua::zan::qor::types::Blob>();
}
// Same for Sample; these two definitions back the specializations declared in the header.
std::unique_ptr<::zan::vyx::datatransfer::Sample> QorOpcUaTraits<::zan::vyx::datatransfer::Sample>::makeImpl() {
  return std::make_unique<generated::opcua::zan::vyx::datatransfer::Sample>();
}
}  // namespace zan::qor::icd::opcua

// ---------------------------------------------------------------------------------------------------- Blob

namespace generated::opcua::zan::qor::types {

Blob::~Blob() = default;

// The copy constructor copies field values only, so the clone's value array and headers start
// zeroed and never point into this object.
std::unique_ptr<BlobType> Blob::clone() const { return std::make_unique<Blob>(*this); }
// Blob has no key field, so its key is just a default-constructed Blob.
std::unique_ptr<BlobType> Blob::cloneKey() const { return std::make_unique<Blob>(); }

// Reads the other object only through its getters and writes through the setters, so any BlobType
// can be the source, not only this class.
void Blob::copy(const BlobType& other) {
  setMimeType(other.getMimeType());
  setBlob(other.getBlob());
}

const UA_DataValue* Blob::getOpcUaDataValues() const {
  // Slot 0 borrows the MIME type's characters through mimeHeader_. The header is a member because
  // values_[0] still refers to it after this call returns.
  uaconv::flattenString(mimeType, mimeHeader_, values_[0]);
  bytesHeader_.length = blob.size();
  // An empty blob gets the empty-array sentinel, because in open62541 a null data pointer would
  // make it a null ByteString rather than an empty one.
  bytesHeader_.data = blob.empty() ? static_cast<UA_Byte*>(UA_EMPTY_ARRAY_SENTINEL)
                                   : const_cast<UA_Byte*>(reinterpret_cast<const UA_Byte*>(blob.data()));
  // Slot 1 refers to bytesHeader_, which points into blob, so it stays valid only until blob
  // changes or the object is flattened again.
  uaconv::setBorrowedValue(values_[1], &bytesHeader_, &UA_TYPES[UA_TYPES_BYTESTRING]);
  return values_;
}

void Blob::setOpcUaDataValues(const UA_DataValue* values, std::size_t count) {
  // Fewer than 2 values throws here, before mimeType is touched.
  checkCount("::zan::qor::types::Blob", count, VALUE_COUNT);
  uaconv::assignString(BLOB_MIME_TYPE, values[0].value, mimeType);
  // The next line casts the data to UA_ByteString, so the value's type is checked first.
  uaconv::ensureCorrectScalar(BLOB_BLOB, values[1].value, &UA_TYPES[UA_TYPES_BYTESTRING]);
  const auto& bytes = *static_cast<const UA_ByteString*>(values[1].value.data);
  // A positive length with no data is rejected. Length 0 passes whether data is null or the
  // sentinel. By this point mimeType has already been replaced.
  if (bytes.length > 0 && bytes.data == nullptr)
    throw std::logic_error(std::string("field ") + BLOB_BLOB + ": " + std::to_string(bytes.length) +
                           " bytes without data");
  // The bytes are copied, so the object keeps nothing that points into the caller's values.
  blob = BlobBytes::copyOf(bytes.data, bytes.length);
}

}  // namespace generated::opcua::zan::qor::types

// ------------------------------------------------------------------------------------- NotificationSample

namespace generated::opcua::zan::vyx::datatransfer {

namespace {
// The *_TYPE names go to checkCount and the field names to each field's conversion, for each of
// the three topic types.
constexpr const char* NS_TYPE = "::zan::vyx::datatransfer::NotificationSample";
constexpr const char* NS_STREAM = "::zan::vyx::datatransfer::NotificationSample.data_stream_identifier";
constexpr const char* NS_TYPE_FIELD = "::zan::vyx::datatransfer::NotificationSample.notification_type";

constexpr const char* S_TYPE = "::zan::vyx::datatransfer::Sample";
constexpr const char* S_TOPIC_ID = "::zan::vyx::datatransfer::Sample.topic_id";
constexpr const char* S_META_DATA_LENGTH = "::zan::vyx::datatransfer::Sample.meta_data_length";
constexpr const char* S_META_DATA = "::zan::vyx::datatransfer::Sample.meta_data";
constexpr const char* S_SAMPLE_ID = "::zan::vyx::datatransfer::Sample.sample_id";
constexpr const char* S_DATA_LENGTH = "::zan::vyx::datatransfer::Sample.data_length";
constexpr const char* S_DATA = "::zan::vyx::datatransfer::Sample.data";

constexpr const char* P_TYPE = "::zan::vyx::datatransfer::DataPacket";
constexpr const char* P_STREAM = "::zan::vyx::datatransfer::DataPacket.data_stream_identifier";
constexpr const char* P_TYPE_FIELD = "::zan::vyx::datatransfer::DataPacket.notification_type";
constexpr const char* P_SAMPLE_LENGTH = "::zan::vyx::datatransfer::DataPacket.sample_length";
constexpr const char* P_WRITER_INDEX = "::zan::vyx::datatransfer::DataPacket.writer_index";
constexpr const char* P_TIMESTAMP = "::zan::vyx::datatransfer::DataPacket.timestamp";
constexpr const char* P_SAMPLE = "::zan::vyx::datatransfer::DataPacket.sample";

using ::zan::qor::ps::queue::hashKey;
}  // namespace

NotificationSample::~NotificationSample() = default;

std::unique_ptr<dt::NotificationSample> NotificationSample::clone() const {
  return std::make_unique<NotificationSample>(*this);
}
// Keys compare by data_stream_identifier alone; notification_type plays no part.
bool NotificationSample::keyEquals(const dt::NotificationSample& other) const {
  return data_stream_identifier_.value == other.getData_stream_identifier();
}
// The key copy carries only the identifier; notification_type keeps its NEW_DATA default.
std::unique_ptr<dt::NotificationSample> NotificationSample::cloneKey() const {
  auto key = std::make_unique<NotificationSample>();
  key->data_stream_identifier_.value = data_stream_identifier_.value;
  return key;
}
// Hashes the same field keyEquals compares, so equal keys hash equally.
std::size_t NotificationSample::keyHash() const { return hashKey(data_stream_identifier_.value); }

// Goes through the other object's getters, so any dt::NotificationSample implementation can be the
// source.
void NotificationSample::copy(const dt::NotificationSample& other) {
  setData_stream_identifier(other.getData_stream_identifier());
  setNotification_type(other.getNotification_type());
}

const UA_DataValue* NotificationSample::getOpcUaDataValues() const {
  // Slot 0 is the identifier and slot 1 the notification type, the order setOpcUaDataValues reads
  // back.
  data_stream_identifier_.flatten(values_[0]);
  notification_type_.flatten(values_[1]);
  return values_;
}

void NotificationSample::setOpcUaDataValues(const UA_DataValue* values, std::size_t count) {
  checkCount(NS_TYPE, count, VALUE_COUNT);
  // Each field is assigned from its variant in slot order; a count below 2 was already refused
  // above.
  data_stream_identifier_.assignFromVariant(NS_STREAM, &values[0].value);
  notification_type_.assignFromVariant(NS_TYPE_FIELD, &values[1].value);
}

// ------------------------------------------------------------------------------------------------ Sample

Sample::Sample() : meta_data_(S_META_DATA), data_(S_DATA) {}
Sample::~Sample() = default;

std::unique_ptr<dt::Sample> Sample::clone() const { return std::make_unique<Sample>(*this); }
// The key is sample_id; topic_id and the blobs are not compared.
bool Sample::keyEquals(const dt::Sample& other) const { return sample_id_.value == other.getSample_id(); }
std::unique_ptr<dt::Sample> Sample::cloneKey() const {
  auto key = std::make_unique<Sample>();
  // The key copy carries only sample_id; the other fields and both nested Blobs stay at their
  // defaults.
  key->sample_id_.value = sample_id_.value;
  return key;
}
// The int32 key is widened to std::int64_t before hashing; keyEquals compares the same field.
std::size_t Sample::keyHash() const { return hashKey(static_cast<std::int64_t>(sample_id_.value)); }

// setMeta_data and setData copy the given Blobs' values into the existing nested objects.
void Sample::copy(const dt::Sample& other) {
  setTopic_id(other.getTopic_id());
  setMeta_data_length(other.getMeta_data_length());
  setMeta_data(other.getMeta_data());
  setSample_id(other.getSample_id());
  setData_length(other.getData_length());
  setData(other.getData());
}

// Because each Blob takes 2 values, the slots are 0 topic_id, 1 meta_data_length, 2–3 meta_data, 4
// sample_id, 5 data_length and 6–7 data. i is always the next free slot.
const UA_DataValue* Sample::getOpcUaDataValues() const {
  std::size_t i = 0;
  topic_id_.flatten(values_[i++]);
  meta_data_length_.flatten(values_[i++]);
  // flatten returns how many slots the nested Blob filled, which moves i past them; the last
  // nested call needs no result.
  i += meta_data_.flatten(values_ + i);
  sample_id_.flatten(values_[i++]);
  data_length_.flatten(values_[i++]);
  data_.flatten(values_ + i);
  return values_;
}

void Sample::setOpcUaDataValues(const UA_DataValue* values, std::size_t count) {
  // At least 8 values are present from here on, so every index below stays inside the array.
  checkCount(S_TYPE, count, VALUE_COUNT);
  std::size_t i = 0;
  topic_id_.assignFromVariant(S_TOPIC_ID, &values[i++].value);
  meta_data_length_.assignFromVariant(S_META_DATA_LENGTH, &values[i++].value);
  // The nested Blob gets the rest of the array with its length, so it can check its own count, and
  // returns how many values it consumed.
  i += meta_data_.unflatten(values + i, count - i);
  sample_id_.assignFromVariant(S_SAMPLE_ID, &values[i++].value);
  data_length_.assignFromVariant(S_DATA_LENGTH, &values[i++].value);
  data_.unflatten(values + i, count - i);
}

// -------------------------------------------------------------------------------------------- DataPacket

DataPacket::DataPacket() : sample_(P_SAMPLE) {}
DataPacket::~DataPacket() = default;

std::unique_ptr<dt::DataPacket> DataPacket::clone() const { return std::make_unique<DataPacket>(*this); }
// Keyed by data_stream_identifier, like NotificationSample.
bool DataPacket::keyEquals(const dt::DataPacket& other) const {
  return data_stream_identifier_.value == other.getData_stream_identifier();
}
std::unique_ptr<dt::DataPacket> DataPacket::cloneKey() const {
  auto key = std::make_unique<DataPacket>();
  // Only the identifier is copied into the key; the nested Sample keeps its default values.
  key->data_stream_identifier_.value = data_stream_identifier_.value;
  return key;
}
std::size_t DataPacket::keyHash() const { return hashKey(data_stream_identifier_.value); }

// setSample copies the given Sample's values into this packet's nested Sample; it does not share
// the object.
void DataPacket::copy(const dt::DataPacket& other) {
  setData_stream_identifier(other.getData_stream_identifier());
  setNotification_type(other.getNotification_type());
  setSample_length(other.getSample_length());
  setWriter_index(other.getWriter_index());
  setTimestamp(other.getTimestamp());
  setSample(other.getSample());
}

// Slots 0–4 hold the scalars and the nested Sample fills slots 5–12 with its 8 values, 13 in all.
const UA_DataValue* DataPacket::getOpcUaDataValues() const {
  data_stream_identifier_.flatten(values_[0]);
  notification_type_.flatten(values_[1]);
  sample_length_.flatten(values_[2]);
  writer_index_.flatten(values_[3]);
  timestamp_.flatten(values_[4]);
  sample_.flatten(values_ + 5);
  return values_;
}

void DataPacket::setOpcUaDataValues(const UA_DataValue* values, std::size_t count) {
  // After this check, count − 5 is at least 8, which is what the nested Sample needs for its own
  // check.
  checkCount(P_TYPE, count, VALUE_COUNT);
  data_stream_identifier_.assignFromVariant(P_STREAM, &values[0].value);
  notification_type_.assignFromVariant(P_TYPE_FIELD, &values[1].value);
  sample_length_.assignFromVariant(P_SAMPLE_LENGTH, &values[2].value);
  writer_index_.assignFromVariant(P_WRITER_INDEX, &values[3].value);
  timestamp_.assignFromVariant(P_TIMESTAMP, &values[4].value);
  sample_.unflatten(values + 5, count - 5);
}

}  // namespace generated::opcua::zan::vyx::datatransfer

// -------------------------------------------------------------------------------------------- factories

extern "C" {
// Each returns a new OPC UA object as its user-facing type through a raw pointer. C linkage keeps
// the symbol names unmangled.
__attribute__((visibility("default"))) ::zan::vyx::datatransfer::NotificationSample*
generated_opcua_DataEntity_zan_vyx_datatransfer_NotificationSample() {
  return new generated::opcua::zan::vyx::datatransfer::NotificationSample();
}
__attribute__((visibility("default"))) ::zan::vyx::datatransfer::Sample*
generated_opcua_DataEntity_zan_vyx_datatransfer_Sample() {
  return new generated::opcua::zan::vyx::datatransfer::Sample();
}
__attribute__((visibility("default"))) ::zan::vyx::datatransfer::DataPacket*
generated_opcua_DataEntity_zan_vyx_datatransfer_DataPacket() {
  return new generated::opcua::zan::vyx::datatransfer::DataPacket();
}
}
