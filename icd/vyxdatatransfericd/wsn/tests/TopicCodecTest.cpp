/*
 * Checks the wsn codecs by encoding entities into ZeroMQ frames and decoding them again. Every
 * field and blob must come back exactly, including extreme integers, unknown enum values, empty
 * strings and absent samples or metadata. It also checks that large blobs ride in their own frames
 * sharing the caller's bytes, and that malformed frame sets are refused with std::runtime_error.
 * Finally it checks how keys, clones and copies of the entities relate.
 */
#include "TopicCodecs.h"

#include <gtest/gtest.h>

#include <limits>

namespace dt = zan::vyx::datatransfer;
namespace mapping = zan::vyx::datatransfer::wsn;
using Bytes = zan::qor::shared_vector<const unsigned char>;

namespace {

Bytes bytes(std::size_t size, unsigned char seed) {
    std::vector<unsigned char> v(size);
    // Values wrap to 8 bits, so seed 3 gives 3, 10, 17, and so on; size 0 gives an empty vector.
    for (std::size_t i = 0; i < size; ++i) v[i] = static_cast<unsigned char>(seed + i * 7);
    return Bytes(std::move(v));
}

std::shared_ptr<zan::qor::types::Blob> blob(std::size_t size, unsigned char seed, const std::string& mime = "") {
    return std::make_shared<zan::qor::types::Blob>(mime, bytes(size, seed));
}

void expectSameBlob(const std::shared_ptr<zan::qor::types::Blob>& a, const std::shared_ptr<zan::qor::types::Blob>& b) {
    // Both must be present or both absent; a null blob on one side only fails here and stops the
    // comparison.
    ASSERT_EQ(static_cast<bool>(a), static_cast<bool>(b));
    if (!a) return;
    EXPECT_EQ(a->getMimeType(), b->getMimeType());
    const auto x = a->getBlob(), y = b->getBlob();
    ASSERT_EQ(x.size(), y.size());
    EXPECT_TRUE(std::equal(x.begin(), x.end(), y.begin()));
}

void expectSameSample(const dt::Sample& a, const dt::Sample& b) {
    EXPECT_EQ(a.getTopic_id(), b.getTopic_id());
    EXPECT_EQ(a.getMeta_data_length(), b.getMeta_data_length());
    EXPECT_EQ(a.getSample_id(), b.getSample_id());
    EXPECT_EQ(a.getData_length(), b.getData_length());
    expectSameBlob(a.getMeta_data(), b.getMeta_data());
    expectSameBlob(a.getData(), b.getData());
}

template <class Codec, class T>
std::shared_ptr<T> roundTrip(const T& value) {
    // Decoding reads the very frames that encode filled, so the round trip needs no socket.
    std::vector<zmq::message_t> frames;
    Codec::encode(value, frames);
    return Codec::decode(frames);
}

}  // namespace

TEST(WsnTopicCodec, DataPacketsCrossExactly) {
    struct Row {
        const char* stream;
        std::int32_t type;
        std::int32_t writerIndex;
        std::uint64_t timestamp;
        bool withSample;
        std::size_t dataSize;
        std::size_t metaSize;
    };
    // The rows cover a 1 MiB blob, an empty blob, an absent sample with an empty stream name and a
    // type outside the enumeration, and extreme writer indices and timestamps.
    const Row rows[] = {
        {"camera1", dt::NEW_DATA, 5, 1734150000123ull, true, 1 << 20, 200},
        {"camera1", dt::PUB_UNREG, std::numeric_limits<std::int32_t>::min(), 0, true, 0, 0},
        {"", 7, -1, std::numeric_limits<std::uint64_t>::max(), false, 0, 0},
        {"s", -3, std::numeric_limits<std::int32_t>::max(), 1, true, 10, 4095},
    };
    for (const auto& row : rows) {
        mapping::DataPacketImpl packet;
        packet.setData_stream_identifier(row.stream);
        packet.setNotification_type(static_cast<dt::NotificationType>(row.type));
        // One less than the blob size, so the test sees the field travel as set rather than be
        // recomputed from the data; an empty blob gives -1.
        packet.setSample_length(static_cast<std::int32_t>(row.dataSize) - 1);
        packet.setWriter_index(row.writerIndex);
        packet.setTimestamp(row.timestamp);
        if (row.withSample) {
            auto sample = packet.getSample();
            sample->setTopic_id(2);
            sample->setSample_id(-9);
            sample->setMeta_data_length(static_cast<std::int32_t>(row.metaSize));
            // Also unrelated to the blob size, for the same reason.
            sample->setData_length(12345);
            sample->getData()->setBlob(bytes(row.dataSize, 3));
            sample->setMeta_data(blob(row.metaSize, 9, "application/x-protobuf"));
        } else {
            // The decoded packet must then have no sample at all.
            packet.setSample(nullptr);
        }
        const auto got = roundTrip<mapping::DataPacketCodec>(static_cast<const dt::DataPacket&>(packet));
        SCOPED_TRACE(row.stream);
        EXPECT_EQ(got->getData_stream_identifier(), row.stream);
        EXPECT_EQ(got->getNotification_type(), row.type);
        EXPECT_EQ(got->getSample_length(), packet.getSample_length());
        EXPECT_EQ(got->getWriter_index(), row.writerIndex);
        EXPECT_EQ(got->getTimestamp(), row.timestamp);
        ASSERT_EQ(static_cast<bool>(got->getSample()), row.withSample);
        if (row.withSample) expectSameSample(*packet.getSample(), *got->getSample());
    }
}

TEST(WsnTopicCodec, NotificationsAndSamplesCrossExactly) {
    // Types 7 and -1 are outside the enumeration and must still cross unchanged.
    for (std::int32_t type : {0, 1, 2, 3, 7, -1}) {
        mapping::NotificationSampleImpl notification;
        notification.setData_stream_identifier("stream-" + std::to_string(type));
        notification.setNotification_type(static_cast<dt::NotificationType>(type));
        const auto got = roundTrip<mapping::NotificationSampleCodec>(static_cast<const dt::NotificationSample&>(notification));
        EXPECT_EQ(got->getData_stream_identifier(), notification.getData_stream_identifier());
        EXPECT_EQ(got->getNotification_type(), type);
    }
    mapping::SampleImpl sample;
    sample.setSample_id(42);
    sample.setData(blob(70000, 1, "image/fits"));
    // Null metadata must stay null after decoding, which expectSameBlob checks.
    sample.setMeta_data(nullptr);
    expectSameSample(sample, *roundTrip<mapping::SampleCodec>(static_cast<const dt::Sample&>(sample)));
}

TEST(WsnTopicCodec, LargeBlobsTravelInTheirOwnFramesWithoutCopies) {
    mapping::DataPacketImpl packet;
    // 16 MiB of data; the default packet already holds a sample, so no setSample is needed.
    const auto data = bytes(16 << 20, 1);
    packet.getSample()->getData()->setBlob(data);
    std::vector<zmq::message_t> frames;
    mapping::DataPacketCodec::encode(packet, frames);
    ASSERT_EQ(frames.size(), 3u);  // message, metadata, data
    // The data frame points at the caller's bytes, so encoding made no copy; the small first frame
    // shows the blob is not inside the message frame.
    EXPECT_EQ(frames[2].data(), static_cast<const void*>(data.data()));
    EXPECT_LT(frames[0].size(), 100u);

    const void* received = frames[2].data();
    const auto got = mapping::DataPacketCodec::decode(frames);
    // Decoding likewise keeps the received frame's memory as the blob's bytes.
    EXPECT_EQ(static_cast<const void*>(got->getSample()->getData()->getBlob().data()), received);
}

TEST(WsnTopicCodec, MalformedSamplesAreRefused) {
    mapping::DataPacketImpl packet;
    std::vector<zmq::message_t> good;
    mapping::DataPacketCodec::encode(packet, good);
    ASSERT_EQ(good.size(), 3u);

    // Four frame sets, each of which decode must refuse: no frame, one frame of garbage, the
    // message frame alone, and the good frames plus one extra.
    std::vector<std::vector<zmq::message_t>> cases;
    cases.emplace_back();  // no frame
    cases.emplace_back();
    cases.back().emplace_back(std::string("\xff\xff garbage"));
    cases.emplace_back();
    // Copies the bytes into a new frame, so good stays intact for the next case.
    cases.back().emplace_back(good[0].data(), good[0].size());  // blob frames missing
    cases.emplace_back();
    for (const auto& frame : good) cases.back().emplace_back(frame.data(), frame.size());
    cases.back().emplace_back(std::string("extra"));
    for (auto& frames : cases) EXPECT_THROW(mapping::DataPacketCodec::decode(frames), std::runtime_error);

    std::vector<zmq::message_t> two;
    two.emplace_back(std::string("a"));
    two.emplace_back(std::string("b"));
    // Two frames are also refused by the notification codec.
    EXPECT_THROW(mapping::NotificationSampleCodec::decode(two), std::runtime_error);
}

TEST(WsnTopicEntities, KeysClonesAndCopies) {
    mapping::SampleImpl a, b;
    a.setSample_id(4);
    b.setSample_id(4);
    b.setData(blob(3, 1));
    EXPECT_TRUE(a.keyEquals(b));  // same sample_id, other data
    EXPECT_TRUE(a.hasKey());
    // A blob has no key of its own.
    EXPECT_FALSE(a.getData()->hasKey());

    mapping::DataPacketImpl packet;
    packet.setData_stream_identifier("cam");
    packet.setTimestamp(77);
    packet.getSample()->setData(blob(5000, 2));
    const auto clone = packet.clone();
    EXPECT_NE(clone->getSample(), packet.getSample());  // deep down to the blob object...
    EXPECT_NE(clone->getSample()->getData(), packet.getSample()->getData());
    EXPECT_EQ(clone->getSample()->getData()->getBlob().data(), packet.getSample()->getData()->getBlob().data());  // ...bytes shared
    EXPECT_EQ(clone->getTimestamp(), 77u);

    // The key clone must still match the packet by key, while its other fields are default:
    // timestamp 0 and a sample whose data blob is empty.
    const auto key = packet.cloneKey();
    EXPECT_TRUE(key->keyEquals(packet));
    EXPECT_EQ(key->getTimestamp(), 0u);
    ASSERT_TRUE(key->getSample());
    EXPECT_TRUE(key->getSample()->getData()->getBlob().empty());

    mapping::DataPacketImpl copy;
    // copy fills an existing entity and gives it its own sample object rather than sharing the
    // source's.
    mapping::DataPacketCodec::copy(packet, copy);
    EXPECT_EQ(copy.getData_stream_identifier(), "cam");
    EXPECT_NE(copy.getSample(), packet.getSample());
}
