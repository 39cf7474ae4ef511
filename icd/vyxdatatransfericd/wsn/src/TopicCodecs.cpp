/*
 * Turns the three topic types into ZeroMQ frames and back. Frame 0 holds the protobuf message, and
 * each present blob follows as its own frame, with only its MIME type kept in the message.
 * Encoders fill the message while they collect blob frames in field order, then put the serialized
 * message in front of them. Decoders parse frame 0 and let BlobFrames hand out the rest in the
 * same order, so fillSample and sampleOf must stay in step. Decoders reject missing or leftover
 * frames with std::runtime_error.
 */
#include "TopicCodecs.h"

#include "VyxdatatransfericdTopics.pb.h"

#include <stdexcept>

namespace zan::vyx::datatransfer::wsn {
namespace pb = generated::wsn::zan::vyx::datatransfer;
using Bytes = zan::qor::shared_vector<const unsigned char>;

namespace {

// Below this size a copy costs less than the bookkeeping of sharing.
constexpr std::size_t shareFromBytes = 4096;

// Empty bytes give an empty frame, and fewer than 4096 bytes are copied into the frame (4095 bytes
// are copied, 4096 are not). Larger ones travel with a heap copy of the Bytes handle, which the
// callback deletes once ZeroMQ releases the frame.
zmq::message_t frameOf(const Bytes& bytes) {
    if (bytes.empty()) return zmq::message_t();
    if (bytes.size() < shareFromBytes) return zmq::message_t(bytes.data(), bytes.size());
    // The frame keeps the bytes alive until ZeroMQ has sent them; they are immutable meanwhile.
    auto* holder = new Bytes(bytes);
    return zmq::message_t(
        const_cast<unsigned char*>(holder->data()), holder->size(),
        [](void*, void* hint) { delete static_cast<Bytes*>(hint); }, holder);
}

// The bytes are not copied. The aliasing shared_ptr points at the frame's data but owns the moved
// frame, so the data stays valid while any Bytes made from it lives.
Bytes bytesOf(zmq::message_t&& frame) {
    auto holder = std::make_shared<zmq::message_t>(std::move(frame));
    const auto* data = holder->data<const unsigned char>();
    return Bytes(std::shared_ptr<const unsigned char[]>(holder, data), holder->size());
}

template <class Message>
zmq::message_t serialized(const Message& message) {
    // ByteSizeLong caches the sizes that SerializeWithCachedSizesToArray relies on, so it must run
    // first; its result also sizes the frame exactly.
    zmq::message_t frame(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(frame.data<std::uint8_t>());
    return frame;
}

template <class Message>
void parse(Message& message, const zmq::message_t& frame, const char* what) {
    if (!message.ParseFromArray(frame.data(), static_cast<int>(frame.size()))) {
        throw std::runtime_error(std::string("malformed ") + what + " message");
    }
}

// Blob frames follow the message frame in field order; `next` walks them.
class BlobFrames {
public:
    BlobFrames(std::vector<zmq::message_t>& frames, const char* what) : frames_(frames), what_(what) {}

    // An absent field gives null and consumes no frame. A present field moves out the next frame,
    // which leaves that frame empty in the caller's vector.
    std::shared_ptr<Blob> take(bool present, const pb::BlobHeader& header) {
        if (!present) return nullptr;
        if (next_ >= frames_.size()) throw std::runtime_error(std::string(what_) + " misses a blob frame");
        return std::make_shared<Blob>(header.mime_type(), bytesOf(std::move(frames_[next_++])));
    }
    // Example: a Sample with both blobs arrives as three frames. Two takes move next_ from 1 to 3,
    // which equals the size, so no frame is left over.
    void checkAllTaken() const {
        if (next_ != frames_.size()) throw std::runtime_error(std::string(what_) + " has frames too many");
    }

private:
    std::vector<zmq::message_t>& frames_;
    const char* what_;
    // Frame 0 is the message itself.
    std::size_t next_ = 1;
};

void putBlob(const std::shared_ptr<Blob>& blob, pb::BlobHeader* header, std::vector<zmq::message_t>& frames) {
    header->set_mime_type(blob->getMimeType());
    frames.push_back(frameOf(blob->getBlob()));
}

// Meta data goes before data, the same order in which sampleOf takes them. A null blob leaves its
// header unset, while an empty non-null blob still gets a header and an empty frame.
void fillSample(const Sample& value, pb::SampleMessage& message, std::vector<zmq::message_t>& blobFrames) {
    message.set_topic_id(value.getTopic_id());
    message.set_meta_data_length(value.getMeta_data_length());
    if (auto blob = value.getMeta_data()) putBlob(blob, message.mutable_meta_data(), blobFrames);
    message.set_sample_id(value.getSample_id());
    message.set_data_length(value.getData_length());
    if (auto blob = value.getData()) putBlob(blob, message.mutable_data(), blobFrames);
}

// Each take overwrites the empty blob that SampleImpl starts with, so an absent blob decodes as
// null, not as an empty blob.
std::shared_ptr<SampleImpl> sampleOf(const pb::SampleMessage& message, BlobFrames& blobs) {
    auto sample = std::make_shared<SampleImpl>();
    sample->topic_id = message.topic_id();
    sample->meta_data_length = message.meta_data_length();
    sample->meta_data = blobs.take(message.has_meta_data(), message.meta_data());
    sample->sample_id = message.sample_id();
    sample->data_length = message.data_length();
    sample->data = blobs.take(message.has_data(), message.data());
    return sample;
}

void checkFrames(const std::vector<zmq::message_t>& frames, const char* what) {
    if (frames.empty()) throw std::runtime_error(std::string(what) + " without a message frame");
}

}  // namespace

void NotificationSampleCodec::encode(const NotificationSample& value, std::vector<zmq::message_t>& frames) {
    pb::NotificationSampleMessage message;
    message.set_data_stream_identifier(value.getData_stream_identifier());
    message.set_notification_type(value.getNotification_type());
    frames.push_back(serialized(message));
}

std::shared_ptr<NotificationSample> NotificationSampleCodec::decode(std::vector<zmq::message_t>& frames) {
    // A notification sample has no blobs, so only the message frame is accepted.
    if (frames.size() != 1) throw std::runtime_error("a NotificationSample is one frame");
    pb::NotificationSampleMessage message;
    parse(message, frames[0], "NotificationSample");
    auto value = std::make_shared<NotificationSampleImpl>();
    value->data_stream_identifier = message.data_stream_identifier();
    value->notification_type = static_cast<NotificationType>(message.notification_type());
    return value;
}

void SampleCodec::encode(const Sample& value, std::vector<zmq::message_t>& frames) {
    pb::SampleMessage message;
    // Blob frames wait in their own vector because they must follow the message frame, and that
    // frame can be serialized only after fillSample has set every header.
    std::vector<zmq::message_t> blobFrames;
    fillSample(value, message, blobFrames);
    frames.push_back(serialized(message));
    for (auto& frame : blobFrames) frames.push_back(std::move(frame));
}

std::shared_ptr<Sample> SampleCodec::decode(std::vector<zmq::message_t>& frames) {
    checkFrames(frames, "Sample");
    pb::SampleMessage message;
    parse(message, frames[0], "Sample");
    BlobFrames blobs(frames, "Sample");
    auto sample = sampleOf(message, blobs);
    blobs.checkAllTaken();
    return sample;
}

void DataPacketCodec::encode(const DataPacket& value, std::vector<zmq::message_t>& frames) {
    pb::DataPacketMessage message;
    message.set_data_stream_identifier(value.getData_stream_identifier());
    message.set_notification_type(value.getNotification_type());
    message.set_sample_length(value.getSample_length());
    message.set_writer_index(value.getWriter_index());
    message.set_timestamp(value.getTimestamp());
    std::vector<zmq::message_t> blobFrames;
    if (auto sample = value.getSample()) fillSample(*sample, *message.mutable_sample(), blobFrames);
    frames.push_back(serialized(message));
    for (auto& frame : blobFrames) frames.push_back(std::move(frame));
}

std::shared_ptr<DataPacket> DataPacketCodec::decode(std::vector<zmq::message_t>& frames) {
    checkFrames(frames, "DataPacket");
    pb::DataPacketMessage message;
    parse(message, frames[0], "DataPacket");
    BlobFrames blobs(frames, "DataPacket");
    auto packet = std::make_shared<DataPacketImpl>();
    packet->data_stream_identifier = message.data_stream_identifier();
    packet->notification_type = static_cast<NotificationType>(message.notification_type());
    packet->sample_length = message.sample_length();
    packet->writer_index = message.writer_index();
    packet->timestamp = message.timestamp();
    // A packet sent without a sample decodes with null here, which replaces the sample that
    // DataPacketImpl is made with.
    packet->sample = message.has_sample() ? sampleOf(message.sample(), blobs) : nullptr;
    blobs.checkAllTaken();
    return packet;
}

}  // namespace zan::vyx::datatransfer::wsn
