/*
 * Implements deep copying and key handling for the wsn topic classes. Cloning a Sample or a
 * DataPacket goes through copyValues, which reaches nested objects through cloneOrNull.
 */
#include "TopicEntities.h"

namespace zan::vyx::datatransfer::wsn {
namespace {

// Null stays null. Otherwise the nested object's own clone is taken over into a shared_ptr, so the
// copy holds a clone rather than the same object.
template <class T>
std::shared_ptr<T> cloneOrNull(const std::shared_ptr<T>& value) {
    return value ? std::shared_ptr<T>(value->clone()) : nullptr;
}

}  // namespace

std::shared_ptr<Blob> emptyBlob() { return std::make_shared<Blob>(); }

void copyValues(const NotificationSample& from, NotificationSample& to) {
    to.setData_stream_identifier(from.getData_stream_identifier());
    to.setNotification_type(from.getNotification_type());
}

void copyValues(const Sample& from, Sample& to) {
    to.setTopic_id(from.getTopic_id());
    to.setMeta_data_length(from.getMeta_data_length());
    to.setMeta_data(cloneOrNull(from.getMeta_data()));
    to.setSample_id(from.getSample_id());
    to.setData_length(from.getData_length());
    to.setData(cloneOrNull(from.getData()));
}

void copyValues(const DataPacket& from, DataPacket& to) {
    to.setData_stream_identifier(from.getData_stream_identifier());
    to.setNotification_type(from.getNotification_type());
    to.setSample_length(from.getSample_length());
    to.setWriter_index(from.getWriter_index());
    to.setTimestamp(from.getTimestamp());
    to.setSample(cloneOrNull(from.getSample()));
}

// A member-wise copy is enough because the notification sample holds only values.
std::unique_ptr<NotificationSample> NotificationSampleImpl::clone() const {
    return std::make_unique<NotificationSampleImpl>(*this);
}
bool NotificationSampleImpl::keyEquals(const NotificationSample& other) const {
    return data_stream_identifier == other.getData_stream_identifier();
}
std::unique_ptr<NotificationSample> NotificationSampleImpl::cloneKey() const {
    auto key = std::make_unique<NotificationSampleImpl>();
    key->data_stream_identifier = data_stream_identifier;
    return key;
}

// Copying through copyValues clones the blobs. The implicit copy constructor would copy the
// shared_ptr members and leave both samples pointing at the same Blob objects.
std::unique_ptr<Sample> SampleImpl::clone() const {
    auto copy = std::make_unique<SampleImpl>();
    copyValues(*this, *copy);
    return copy;
}
// The key is sample_id alone. It is compared through the accessor, so the other object may come
// from any mapping.
bool SampleImpl::keyEquals(const Sample& other) const { return sample_id == other.getSample_id(); }
// Only the key is set. The other fields keep their defaults, including two empty blobs.
std::unique_ptr<Sample> SampleImpl::cloneKey() const {
    auto key = std::make_unique<SampleImpl>();
    key->sample_id = sample_id;
    return key;
}

std::unique_ptr<DataPacket> DataPacketImpl::clone() const {
    auto copy = std::make_unique<DataPacketImpl>();
    copyValues(*this, *copy);
    return copy;
}
bool DataPacketImpl::keyEquals(const DataPacket& other) const {
    return data_stream_identifier == other.getData_stream_identifier();
}
// Every other field, including the default sample, keeps the value of a new DataPacketImpl.
std::unique_ptr<DataPacket> DataPacketImpl::cloneKey() const {
    auto key = std::make_unique<DataPacketImpl>();
    key->data_stream_identifier = data_stream_identifier;
    return key;
}

}  // namespace zan::vyx::datatransfer::wsn
