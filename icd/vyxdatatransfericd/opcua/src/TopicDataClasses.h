/*
 * For Blob and each topic type, declares a class that derives from both the user-facing type and
 * OpcUaDataEntity of it. Each field is kept in a ConvertingScalar or NestedStructure wrapper, and
 * the getters and setters read and write its .value directly. Copy construction and assignment all
 * go through copy(), so values_ and Blob's string and byte headers are never copied and a copy
 * never points into its source. Each class reports a fixed value count that must match the order
 * its getOpcUaDataValues writes.
 */
#pragma once
// The OPC UA data classes of the data-transfer topic types and of the middleware's Blob: each holds one
// instance and converts it to and from a fixed array of OPC UA data values, one per leaf field, in field
// order with nested objects expanded in place (NotificationSample 2, Blob 2, Sample 8, DataPacket 13).
//
// Flattening borrows: the values point into the object and stay valid until it changes or is flattened
// again. Unflattening copies. Nested objects are made with their owner and never replaced; setters, copy,
// and assignment copy values into them. An object must not be used by two threads at once (even the const
// flattening rewrites its value array); byte arrays are immutable and may be shared freely.

#include <zan/qor/icd/opcua/ConvertingScalar.h>
#include <zan/qor/icd/opcua/NestedStructure.h>
#include <zan/qor/icd/opcua/QorOpcUaTraits.h>
#include <zan/qor/ps/OpcUaDataEntity.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <open62541/types.h>

#include <cstdint>
#include <memory>
#include <string>

namespace zan::qor::icd::opcua {
// makeImpl is declared for Blob and Sample, the two types held in NestedStructure fields, and is
// defined in TopicDataClasses.cpp.
template <>
struct QorOpcUaTraits<::zan::qor::types::Blob> {
  static std::unique_ptr<::zan::qor::types::Blob> makeImpl();
};
template <>
struct QorOpcUaTraits<::zan::vyx::datatransfer::Sample> {
  static std::unique_ptr<::zan::vyx::datatransfer::Sample> makeImpl();
};
}  // namespace zan::qor::icd::opcua

namespace generated::opcua::zan::qor::types {

using BlobType = ::zan::qor::types::Blob;
using BlobBytes = ::zan::qor::shared_vector<const unsigned char>;

// The base class keeps the MIME type and the bytes; this adds their OPC UA values.
class Blob : public BlobType, public ::zan::qor::ps::OpcUaDataEntity<BlobType> {
 public:
  // mimeType first, then the bytes.
  static constexpr std::size_t VALUE_COUNT = 2;

  Blob() = default;
  // The base is default-constructed and then filled by copy(), so the headers and values_ start
  // zeroed instead of pointing into other.
  Blob(const Blob& other) : BlobType() { copy(other); }
  // Copies field values only; this object's value array is left as it was until the next flatten.
  Blob& operator=(const Blob& other) {
    copy(other);
    return *this;
  }
  ~Blob() override;

  std::unique_ptr<BlobType> clone() const override;
  std::unique_ptr<BlobType> cloneKey() const override;

  std::size_t getDataValueCount() const override { return VALUE_COUNT; }
  void setOpcUaDataValues(const UA_DataValue* values, std::size_t count) override;
  const UA_DataValue* getOpcUaDataValues() const override;
  void copy(const BlobType& other) override;

 private:
  // Headers for the borrowed MIME string and bytes. They live in the object because values_ refers
  // to them, and they are mutable because the const flattening writes them.
  mutable UA_String mimeHeader_{};
  mutable UA_ByteString bytesHeader_{};
  mutable UA_DataValue values_[VALUE_COUNT]{};
};

}  // namespace generated::opcua::zan::qor::types

namespace generated::opcua::zan::vyx::datatransfer {

namespace dt = ::zan::vyx::datatransfer;
namespace uaconv = ::zan::qor::icd::opcua;
using String = uaconv::ConvertingScalar<std::string, UA_String, UA_String>;
using Int32 = uaconv::ConvertingScalar<std::int32_t, UA_Int32>;
using UInt64 = uaconv::ConvertingScalar<std::uint64_t, UA_UInt64>;
using Notification = uaconv::ConvertingScalar<dt::NotificationType, UA_Int32>;

// Keyed by data_stream_identifier; notification_type defaults to NEW_DATA.
class NotificationSample : public dt::NotificationSample,
                           public ::zan::qor::ps::OpcUaDataEntity<dt::NotificationSample> {
 public:
  static constexpr std::size_t VALUE_COUNT = 2;

  NotificationSample() = default;
  // Default-constructs the base and the members, then takes other's field values through copy().
  NotificationSample(const NotificationSample& other) : dt::NotificationSample() { copy(other); }
  NotificationSample& operator=(const NotificationSample& other) {
    copy(other);
    return *this;
  }
  ~NotificationSample() override;

  std::unique_ptr<dt::NotificationSample> clone() const override;
  bool keyEquals(const dt::NotificationSample& other) const override;
  std::unique_ptr<dt::NotificationSample> cloneKey() const override;
  // Each of the three topic classes reports a key.
  bool hasKey() const override { return true; }
  std::size_t keyHash() const;

  // Returns the identifier by value, a copy of the stored string.
  std::string getData_stream_identifier() const override { return data_stream_identifier_.value; }
  void setData_stream_identifier(const std::string& value) override { data_stream_identifier_.value = value; }
  dt::NotificationType getNotification_type() const override { return notification_type_.value; }
  void setNotification_type(dt::NotificationType value) override { notification_type_.value = value; }

  std::size_t getDataValueCount() const override { return VALUE_COUNT; }
  void setOpcUaDataValues(const UA_DataValue* values, std::size_t count) override;
  const UA_DataValue* getOpcUaDataValues() const override;
  void copy(const dt::NotificationSample& other) override;

 private:
  String data_stream_identifier_;
  Notification notification_type_{dt::NEW_DATA};
  // Mutable because the const getOpcUaDataValues fills it on every call.
  mutable UA_DataValue values_[VALUE_COUNT]{};
};

// Keyed by sample_id. Laid out as two Int32 values, a Blob (2 values), two Int32 values and a Blob
// (2 values).
class Sample : public dt::Sample, public ::zan::qor::ps::OpcUaDataEntity<dt::Sample> {
 public:
  static constexpr std::size_t VALUE_COUNT = 8;

  // Defined in the .cpp, where each nested Blob is built with its full field name.
  Sample();
  // Delegates to Sample() so the nested structures have their names before copy() fills them.
  Sample(const Sample& other) : Sample() { copy(other); }
  Sample& operator=(const Sample& other) {
    copy(other);
    return *this;
  }
  ~Sample() override;

  std::unique_ptr<dt::Sample> clone() const override;
  bool keyEquals(const dt::Sample& other) const override;
  std::unique_ptr<dt::Sample> cloneKey() const override;
  bool hasKey() const override { return true; }
  std::size_t keyHash() const;

  std::int32_t getTopic_id() const override { return topic_id_.value; }
  void setTopic_id(std::int32_t value) override { topic_id_.value = value; }
  std::int32_t getMeta_data_length() const override { return meta_data_length_.value; }
  void setMeta_data_length(std::int32_t value) override { meta_data_length_.value = value; }
  std::shared_ptr<::zan::qor::types::Blob> getMeta_data() const override { return meta_data_.get(); }
  void setMeta_data(const std::shared_ptr<::zan::qor::types::Blob>& value) override { meta_data_ = value; }
  std::int32_t getSample_id() const override { return sample_id_.value; }
  void setSample_id(std::int32_t value) override { sample_id_.value = value; }
  std::int32_t getData_length() const override { return data_length_.value; }
  void setData_length(std::int32_t value) override { data_length_.value = value; }
  std::shared_ptr<::zan::qor::types::Blob> getData() const override { return data_.get(); }
  // Like setMeta_data, this goes through the NestedStructure's assignment rather than replacing
  // the member.
  void setData(const std::shared_ptr<::zan::qor::types::Blob>& value) override { data_ = value; }

  std::size_t getDataValueCount() const override { return VALUE_COUNT; }
  void setOpcUaDataValues(const UA_DataValue* values, std::size_t count) override;
  const UA_DataValue* getOpcUaDataValues() const override;
  void copy(const dt::Sample& other) override;

 private:
  Int32 topic_id_;
  Int32 meta_data_length_;
  uaconv::NestedStructure<::zan::qor::types::Blob> meta_data_;
  Int32 sample_id_;
  Int32 data_length_;
  uaconv::NestedStructure<::zan::qor::types::Blob> data_;
  // Holds both nested Blobs' values in place, at slots 2–3 and 6–7.
  mutable UA_DataValue values_[VALUE_COUNT]{};
};

// Keyed by data_stream_identifier; the nested Sample is built with the full name of the sample
// field.
class DataPacket : public dt::DataPacket, public ::zan::qor::ps::OpcUaDataEntity<dt::DataPacket> {
 public:
  // Five scalars plus the nested Sample's 8 values.
  static constexpr std::size_t VALUE_COUNT = 13;

  DataPacket();
  // Delegates to DataPacket() so the nested Sample exists with its name before copy() fills it.
  DataPacket(const DataPacket& other) : DataPacket() { copy(other); }
  DataPacket& operator=(const DataPacket& other) {
    copy(other);
    return *this;
  }
  ~DataPacket() override;

  std::unique_ptr<dt::DataPacket> clone() const override;
  bool keyEquals(const dt::DataPacket& other) const override;
  std::unique_ptr<dt::DataPacket> cloneKey() const override;
  bool hasKey() const override { return true; }
  std::size_t keyHash() const;

  std::string getData_stream_identifier() const override { return data_stream_identifier_.value; }
  void setData_stream_identifier(const std::string& value) override { data_stream_identifier_.value = value; }
  dt::NotificationType getNotification_type() const override { return notification_type_.value; }
  void setNotification_type(dt::NotificationType value) override { notification_type_.value = value; }
  std::int32_t getSample_length() const override { return sample_length_.value; }
  void setSample_length(std::int32_t value) override { sample_length_.value = value; }
  std::int32_t getWriter_index() const override { return writer_index_.value; }
  void setWriter_index(std::int32_t value) override { writer_index_.value = value; }
  std::uint64_t getTimestamp() const override { return timestamp_.value; }
  void setTimestamp(std::uint64_t value) override { timestamp_.value = value; }
  std::shared_ptr<dt::Sample> getSample() const override { return sample_.get(); }
  void setSample(const std::shared_ptr<dt::Sample>& value) override { sample_ = value; }

  std::size_t getDataValueCount() const override { return VALUE_COUNT; }
  void setOpcUaDataValues(const UA_DataValue* values, std::size_t count) override;
  const UA_DataValue* getOpcUaDataValues() const override;
  void copy(const dt::DataPacket& other) override;

 private:
  String data_stream_identifier_;
  // Starts as NEW_DATA, as in NotificationSample.
  Notification notification_type_{dt::NEW_DATA};
  Int32 sample_length_;
  Int32 writer_index_;
  UInt64 timestamp_;
  uaconv::NestedStructure<dt::Sample> sample_;
  // Slots 5–12 are written by the nested Sample through a pointer into this array.
  mutable UA_DataValue values_[VALUE_COUNT]{};
};

}  // namespace generated::opcua::zan::vyx::datatransfer
