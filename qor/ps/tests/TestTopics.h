/*
 * Each topic struct maps an integer key and serial onto fields of its queue class. Notifications
 * and packets key on the string "stream-<key>" and samples on sampleId, while the serial rides in
 * the notification type, data length or writer index. StreamKeyed supplies cloning, key
 * comparison, key copies and hashing for the two string-keyed types through the derived type;
 * SampleData does the same on its integer id, and Packet copies its nested sample deeply. Foreign
 * names the same class with tag 1, a distinct type with identical behaviour.
 */
#pragma once
// Small classes of the three topic types of the data-transfer interface, standing in for a mapping's
// classes. Tag 0 is the queue's own class; other tags make objects of a foreign class.

#include <zan/qor/ps/queue/QueuedSubscriberImpl.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <cstdint>
#include <memory>
#include <string>

namespace qpstest {

using namespace zan::vyx::datatransfer;
using zan::qor::types::Blob;

// The part that a notification and a packet share: the stream key and the notification type.
template <class Derived, class Base>
class StreamKeyed : public Base {
public:
    // The static_cast to Derived copies the most derived class, so a Packet clone goes through
    // Packet's deep copy.
    std::unique_ptr<Base> clone() const override { return std::make_unique<Derived>(static_cast<const Derived&>(*this)); }
    // Compared through the base getter, so a key of the foreign tag class, or of any other
    // implementation, can match.
    bool keyEquals(const Base& other) const override { return id == other.getData_stream_identifier(); }
    // Only the id is copied; the type stays NEW_DATA.
    std::unique_ptr<Base> cloneKey() const override {
        auto key = std::make_unique<Derived>();
        key->id = id;
        return key;
    }
    bool hasKey() const override { return true; }
    // Not an override; the id is hashed with the queue's string hashKey, on the same field
    // keyEquals compares.
    std::size_t keyHash() const { return zan::qor::ps::queue::hashKey(id); }

    std::string getData_stream_identifier() const override { return id; }
    void setData_stream_identifier(const std::string& value) override { id = value; }
    NotificationType getNotification_type() const override { return type; }
    void setNotification_type(NotificationType value) override { type = value; }

    std::string id;
    NotificationType type = NEW_DATA;
};

template <int Tag>
class Notification : public StreamKeyed<Notification<Tag>, NotificationSample> {};

template <int Tag>
class SampleData : public Sample {
public:
    std::unique_ptr<Sample> clone() const override { return std::make_unique<SampleData>(*this); }
    // Only sampleId takes part in key equality, so samples with different data lengths share an
    // instance.
    bool keyEquals(const Sample& other) const override { return sampleId == other.getSample_id(); }
    std::unique_ptr<Sample> cloneKey() const override {
        auto key = std::make_unique<SampleData>();
        key->sampleId = sampleId;
        return key;
    }
    bool hasKey() const override { return true; }
    // The id is widened to int64 before hashing.
    std::size_t keyHash() const { return zan::qor::ps::queue::hashKey(static_cast<std::int64_t>(sampleId)); }

    std::int32_t getTopic_id() const override { return topicId; }
    void setTopic_id(std::int32_t value) override { topicId = value; }
    std::int32_t getMeta_data_length() const override { return metaLength; }
    void setMeta_data_length(std::int32_t value) override { metaLength = value; }
    std::shared_ptr<Blob> getMeta_data() const override { return meta; }
    void setMeta_data(const std::shared_ptr<Blob>& value) override { meta = value; }
    std::int32_t getSample_id() const override { return sampleId; }
    void setSample_id(std::int32_t value) override { sampleId = value; }
    std::int32_t getData_length() const override { return dataLength; }
    void setData_length(std::int32_t value) override { dataLength = value; }
    std::shared_ptr<Blob> getData() const override { return data; }
    void setData(const std::shared_ptr<Blob>& value) override { data = value; }

    std::int32_t topicId = 0;
    std::int32_t metaLength = 0;
    std::shared_ptr<Blob> meta;
    std::int32_t sampleId = 0;
    std::int32_t dataLength = 0;
    std::shared_ptr<Blob> data;
};

// Copies deeply: the nested sample of a copy is a sample of its own.
template <int Tag>
class Packet : public StreamKeyed<Packet<Tag>, DataPacket> {
public:
    Packet() = default;
    // Members are default-initialised first and the assignment then fills them, so copy
    // construction also copies deeply.
    Packet(const Packet& other) { *this = other; }
    Packet& operator=(const Packet& other) {
        this->id = other.id;
        this->type = other.type;
        sampleLength = other.sampleLength;
        writerIndex = other.writerIndex;
        timestamp = other.timestamp;
        // The nested sample is cloned so that copy and original never share it; a null sample
        // stays null.
        sample = other.sample ? std::shared_ptr<Sample>(other.sample->clone()) : nullptr;
        return *this;
    }

    std::int32_t getSample_length() const override { return sampleLength; }
    void setSample_length(std::int32_t value) override { sampleLength = value; }
    std::int32_t getWriter_index() const override { return writerIndex; }
    void setWriter_index(std::int32_t value) override { writerIndex = value; }
    std::uint64_t getTimestamp() const override { return timestamp; }
    void setTimestamp(std::uint64_t value) override { timestamp = value; }
    std::shared_ptr<Sample> getSample() const override { return sample; }
    void setSample(const std::shared_ptr<Sample>& value) override { sample = value; }

    std::int32_t sampleLength = 0;
    std::int32_t writerIndex = 0;
    std::uint64_t timestamp = 0;
    std::shared_ptr<Sample> sample;
};

// What the typed tests need of each topic type: samples with a key and a serial number.
struct NotificationTopic {
    using T = NotificationSample;
    using ST = Notification<0>;
    using Foreign = Notification<1>;
    static std::unique_ptr<ST> make(int key, int serial) {
        auto s = std::make_unique<ST>();
        s->id = "stream-" + std::to_string(key);
        // make(2, 1234) gives id "stream-2" and type 1234, which serial() turns back into 1234.
        s->type = static_cast<NotificationType>(serial);  // any value travels unchanged
        return s;
    }
    static int serial(const T& s) { return static_cast<int>(s.getNotification_type()); }
};

struct SampleTopic {
    using T = Sample;
    using ST = SampleData<0>;
    using Foreign = SampleData<1>;
    static std::unique_ptr<ST> make(int key, int serial) {
        auto s = std::make_unique<ST>();
        // The key goes into sampleId and the serial into dataLength; data is an empty Blob, so
        // getData() is not null.
        s->sampleId = key;
        s->dataLength = serial;
        s->data = std::make_shared<Blob>();
        return s;
    }
    static int serial(const T& s) { return s.getData_length(); }
};

struct PacketTopic {
    using T = DataPacket;
    using ST = Packet<0>;
    using Foreign = Packet<1>;
    static std::unique_ptr<ST> make(int key, int serial) {
        auto s = std::make_unique<ST>();
        s->id = "stream-" + std::to_string(key);
        // The serial is stored twice: as writerIndex, which serial() reads, and as the nested
        // sample's id.
        s->writerIndex = serial;
        auto nested = std::make_shared<SampleData<0>>();
        nested->sampleId = serial;
        s->sample = nested;
        return s;
    }
    static int serial(const T& s) { return s.getWriter_index(); }
};

}  // namespace qpstest
