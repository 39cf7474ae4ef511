/*
 * Defines the wsn classes of the three topic types as public fields behind the interface's getters
 * and setters, so the codecs can fill them directly while other code uses the accessors. The key
 * is the data stream identifier for notification samples and packets, and the sample id for
 * samples. keyEquals compares only that key, and cloneKey copies only that key. Samples and
 * packets start with their nested objects present.
 */
#pragma once
// The wsn mapping's classes of the topic types: plain values behind the interface's accessors.

#include <zan/vyx/datatransfer/TopicTypes.h>

namespace zan::vyx::datatransfer::wsn {

using zan::qor::types::Blob;

/// A new blob with no bytes and no MIME type.
std::shared_ptr<Blob> emptyBlob();

class NotificationSampleImpl : public NotificationSample {
public:
    std::unique_ptr<NotificationSample> clone() const override;
    bool keyEquals(const NotificationSample& other) const override;
    std::unique_ptr<NotificationSample> cloneKey() const override;
    // All three classes report a key, so keyEquals and cloneKey apply to each of them.
    bool hasKey() const override { return true; }

    std::string getData_stream_identifier() const override { return data_stream_identifier; }
    void setData_stream_identifier(const std::string& value) override { data_stream_identifier = value; }
    NotificationType getNotification_type() const override { return notification_type; }
    void setNotification_type(NotificationType value) override { notification_type = value; }

    std::string data_stream_identifier;
    // A new notification sample reads as NEW_DATA until it is set.
    NotificationType notification_type = NEW_DATA;
};

/// Made with both blobs present (and empty), so that a publisher can fill them in place.
class SampleImpl : public Sample {
public:
    // The two blobs start as separate empty objects, so filling one does not touch the other.
    SampleImpl() : meta_data(emptyBlob()), data(emptyBlob()) {}

    std::unique_ptr<Sample> clone() const override;
    bool keyEquals(const Sample& other) const override;
    std::unique_ptr<Sample> cloneKey() const override;
    bool hasKey() const override { return true; }

    std::int32_t getTopic_id() const override { return topic_id; }
    void setTopic_id(std::int32_t value) override { topic_id = value; }
    std::int32_t getMeta_data_length() const override { return meta_data_length; }
    void setMeta_data_length(std::int32_t value) override { meta_data_length = value; }
    // Returns the shared pointer itself, so changes made through it reach this sample's blob.
    std::shared_ptr<Blob> getMeta_data() const override { return meta_data; }
    // Null is accepted; the codec then sends no blob for this field.
    void setMeta_data(const std::shared_ptr<Blob>& value) override { meta_data = value; }
    std::int32_t getSample_id() const override { return sample_id; }
    void setSample_id(std::int32_t value) override { sample_id = value; }
    std::int32_t getData_length() const override { return data_length; }
    void setData_length(std::int32_t value) override { data_length = value; }
    std::shared_ptr<Blob> getData() const override { return data; }
    void setData(const std::shared_ptr<Blob>& value) override { data = value; }

    std::int32_t topic_id = 0;
    std::int32_t meta_data_length = 0;
    // Null only when it was set so, for example by decoding a sample that was sent without this
    // blob.
    std::shared_ptr<Blob> meta_data;
    std::int32_t sample_id = 0;
    std::int32_t data_length = 0;
    std::shared_ptr<Blob> data;
};

/// Made with a sample present, so that a publisher can fill it in place.
class DataPacketImpl : public DataPacket {
public:
    // The default sample is a SampleImpl with its own empty blobs.
    DataPacketImpl() : sample(std::make_shared<SampleImpl>()) {}

    std::unique_ptr<DataPacket> clone() const override;
    bool keyEquals(const DataPacket& other) const override;
    std::unique_ptr<DataPacket> cloneKey() const override;
    bool hasKey() const override { return true; }

    std::string getData_stream_identifier() const override { return data_stream_identifier; }
    void setData_stream_identifier(const std::string& value) override { data_stream_identifier = value; }
    NotificationType getNotification_type() const override { return notification_type; }
    void setNotification_type(NotificationType value) override { notification_type = value; }
    std::int32_t getSample_length() const override { return sample_length; }
    void setSample_length(std::int32_t value) override { sample_length = value; }
    std::int32_t getWriter_index() const override { return writer_index; }
    void setWriter_index(std::int32_t value) override { writer_index = value; }
    std::uint64_t getTimestamp() const override { return timestamp; }
    void setTimestamp(std::uint64_t value) override { timestamp = value; }
    std::shared_ptr<Sample> getSample() const override { return sample; }
    // Null is accepted; the codec then encodes the packet without a sample.
    void setSample(const std::shared_ptr<Sample>& value) override { sample = value; }

    std::string data_stream_identifier;
    NotificationType notification_type = NEW_DATA;
    std::int32_t sample_length = 0;
    std::int32_t writer_index = 0;
    std::uint64_t timestamp = 0;
    std::shared_ptr<Sample> sample;
};

/// Values of `from` into `to` through the accessors (any mapping's objects); nested objects are copied
/// deeply, blob bytes are shared.
void copyValues(const NotificationSample& from, NotificationSample& to);
// For a DataPacket, the nested sample is copied through its clone, so a SampleImpl inside also
// gets fresh blobs.
void copyValues(const Sample& from, Sample& to);
void copyValues(const DataPacket& from, DataPacket& to);

}  // namespace zan::vyx::datatransfer::wsn
