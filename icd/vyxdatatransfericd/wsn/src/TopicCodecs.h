/*
 * Gives each topic type a codec made of static functions. Each codec has a fixed type hash, a
 * factory for the wsn object with its defaults, frame encoding and decoding, and copying through
 * copyValues, which accepts any mapping's objects.
 */
#pragma once
// How the topic types cross a wsn topic (see VyxdatatransfericdTopics.proto): the codecs the generic
// publishers and subscribers of the flavour are instantiated with.

#include "TopicEntities.h"

#include <zmq.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace zan::vyx::datatransfer::wsn {

struct NotificationSampleCodec {
    // A fixed constant, different for each of the three codecs.
    static std::uint32_t typeHash() { return 0x56444e31; }
    static std::shared_ptr<NotificationSample> create() { return std::make_shared<NotificationSampleImpl>(); }
    static void encode(const NotificationSample& value, std::vector<zmq::message_t>& frames);
    static std::shared_ptr<NotificationSample> decode(std::vector<zmq::message_t>& frames);
    static void copy(const NotificationSample& from, NotificationSample& to) { copyValues(from, to); }
};

struct SampleCodec {
    static std::uint32_t typeHash() { return 0x56445331; }
    // A new sample already holds two empty blobs, so a caller can fill them in place.
    static std::shared_ptr<Sample> create() { return std::make_shared<SampleImpl>(); }
    static void encode(const Sample& value, std::vector<zmq::message_t>& frames);
    static std::shared_ptr<Sample> decode(std::vector<zmq::message_t>& frames);
    static void copy(const Sample& from, Sample& to) { copyValues(from, to); }
};

struct DataPacketCodec {
    static std::uint32_t typeHash() { return 0x56445031; }
    static std::shared_ptr<DataPacket> create() { return std::make_shared<DataPacketImpl>(); }
    static void encode(const DataPacket& value, std::vector<zmq::message_t>& frames);
    static std::shared_ptr<DataPacket> decode(std::vector<zmq::message_t>& frames);
    static void copy(const DataPacket& from, DataPacket& to) { copyValues(from, to); }
};

}  // namespace zan::vyx::datatransfer::wsn
