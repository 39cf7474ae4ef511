/*
 * Tests of the consumer and producer ends of a stream between brokers. A consumer subscribed to a
 * producer writes each sample into the shared-memory ring through its memory accessor, counts it
 * in its statistics, and announces it on its notification port, while registration notices leave
 * through notification_signal instead. Packets that name another stream, carry a notice type
 * outside those routed, or hold no data leave no trace. The ring tests create the segment through
 * the fixture's memory manager before wiring the consumer to it, and delete it at the end. The
 * last test makes an importer fall behind and checks that a later notice still arrives after the
 * queued samples.
 */
#include "BrokerFixture.h"

#include "vyx/VyxDataConsumer.h"
#include "vyx/VyxDataProducer.h"
#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSharedRing.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace vyx::test;
namespace dt = zan::vyx::datatransfer;

// An event as the middleware hands it to a subscription's callback.
class Event : public zan::qor::ps::DataEvent<dt::DataPacket> {
public:
  // Lets a test feed ReceiveDataEvent directly, without the middleware; a null packet makes
  // hasValidData false.
  explicit Event(std::shared_ptr<const dt::DataPacket> data) : data_(std::move(data)) {}
  bool hasValidData() const override { return data_ != nullptr; }
  std::shared_ptr<const dt::DataPacket> getData() const override { return data_; }
  zan::qor::ps::InstanceState getInstanceState() const override { return zan::qor::ps::ALIVE; }
  zan::qor::ps::InstanceEvent getInstanceEvent() const override { return zan::qor::ps::UPDATED; }
  double getSourceTimestamp() const override { return 0; }

private:
  std::shared_ptr<const dt::DataPacket> data_;
};

// Wall-clock milliseconds, the scale of packet timestamps: the consumer's latency is its receive
// time minus the timestamp.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

TEST(DataConsumer, ImportedPacketsAreWrittenCountedAndAnnounced) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  ASSERT_EQ(broker.memory.CreateSharedMemory("cam", 1024, 4), 1);

  // The publishing broker's side of the stream.
  vyx::VyxDataProducer remote("cam", 10000, 10, "", nullptr);
  vyx::VyxDataConsumer consumer("cam", Reachable(remote.get_publishing_uri()), 10000, 10, nullptr);
  // The accessor of the ring created above, through which imported samples are written.
  consumer.set_memory_accessor(broker.memory.get_memory_accessor("cam"));
  consumer.set_number_of_samples(4);
  std::mutex mutex;
  std::vector<std::pair<int, std::string>> signalled;
  // Collects registration notices; used first to see that the subscription is live, then to check
  // how later notices are routed.
  consumer.notification_signal.connect([&](dt::NotificationType type, const std::string& stream) {
    std::lock_guard<std::mutex> lock(mutex);
    signalled.emplace_back(type, stream);
  });
  consumer.StartSubscription();
  NotificationRecorder local(NotificationUri(consumer.get_notification_port(), "cam"));
  // The consumer's own subscription receives once a notice sent now comes back through it.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // Re-sent every round, since a notice published before the subscription connects reaches
        // nobody.
        remote.Notify(vyx::VyxProducerConsumerBase::PUB_REG);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard<std::mutex> lock(mutex);
        return !signalled.empty();
      },
      std::chrono::seconds(20)));
  // Lets echoes of the repeated PUB_REG notices arrive before clearing, so the later count of two
  // holds only the notices sent below.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  {
    std::lock_guard<std::mutex> lock(mutex);
    signalled.clear();
  }

  vyx::DataPacket packet;
  packet.sample_length = 3;
  // 2^32 + 6 = 4294967302; its low 32 bits are 6, the value the slot must show.
  packet.writer_index = (int64_t{1} << 32) + 6;  // travels as its low 32 bits
  // 250 ms in the past, so the recorded latency is at least 250 and, on a working machine, well
  // under 5000.
  packet.timestamp = NowMs() - 250;
  packet.sample = vyx::DataSample(42, 1024, 1024);
  packet.sample.topic_id = 1;
  packet.sample.meta_data_length = 2;
  packet.sample.data[0] = 1;
  packet.sample.data[1] = 2;
  packet.sample.data[2] = 3;
  packet.sample.meta_data[0] = 9;
  packet.sample.meta_data[1] = 8;
  remote.Publish(packet);
  // The local recorder sees exactly one notice, NEW_DATA, for the sample.
  EXPECT_EQ(Types(local.WaitFor(1, std::chrono::seconds(10))), (std::vector<int>{dt::NEW_DATA}));

  {
    boost::interprocess::managed_shared_memory view(boost::interprocess::open_only,
                                                    broker.memory.get_shm_id("cam").c_str());
    // The first sample into a fresh ring is expected in slot 0 of the object named "vyxcb".
    const auto& slot = (*view.find<vyx::VyxCircularBuffer>("vyxcb").first)[0];
    EXPECT_EQ(slot.writer_index, 6);
    EXPECT_EQ(slot.sample.sample_id, 42);
    EXPECT_EQ(slot.sample.topic_id, 1);
    EXPECT_EQ(slot.sample.meta_data_length, 2);
    EXPECT_EQ(slot.sample.meta_data[1], 8);
    EXPECT_EQ(slot.sample.data[2], 3);
  }
  vyx::VyxStatistics stats = consumer.get_statistics();
  EXPECT_EQ(stats.total_samples, 1u);
  // The byte count follows sample_length (3), not the metadata.
  EXPECT_EQ(stats.total_bytes, 3u);
  EXPECT_GE(stats.total_latency, 250u);
  EXPECT_LT(stats.total_latency, 5000u);
  // The capacity set by set_number_of_samples(4).
  EXPECT_EQ(stats.queue_capacity, 4);

  // Registration notices go to the connection manager, not into the ring or the counts.
  remote.Notify(vyx::VyxProducerConsumerBase::PUB_UNREG);
  remote.Notify(vyx::VyxProducerConsumerBase::PUB_REG);
  ASSERT_TRUE(WaitUntil(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return signalled.size() == 2;
      },
      std::chrono::seconds(10)));
  // Both notices, in the order sent, each carrying the stream name.
  EXPECT_EQ(signalled, (std::vector<std::pair<int, std::string>>{{dt::PUB_UNREG, "cam"}, {dt::PUB_REG, "cam"}}));
  EXPECT_EQ(consumer.get_statistics().total_samples, 1u);

  // The counts go back to zero while last_received keeps its earlier value.
  consumer.ResetStatistics();
  EXPECT_EQ(consumer.get_statistics().total_samples, 0u);
  EXPECT_EQ(consumer.get_statistics().last_received, stats.last_received);

  consumer.StopSubscription();
  EXPECT_TRUE(broker.memory.DeleteSharedMemory("cam"));
}

TEST(DataConsumer, PacketsNamingAnotherStreamOrNoDataAreDropped) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  ASSERT_EQ(broker.memory.CreateSharedMemory("cam", 1024, 4), 1);
  // Built without a publishing URI: events are handed to ReceiveDataEvent by the test instead.
  vyx::VyxDataConsumer consumer("cam", 10000, 10, nullptr);
  consumer.set_memory_accessor(broker.memory.get_memory_accessor("cam"));
  int signals = 0;
  consumer.notification_signal.connect([&](dt::NotificationType, const std::string&) { ++signals; });
  NotificationRecorder local(NotificationUri(consumer.get_notification_port(), "cam"));

  // Entities of the topic type come from a publisher of it.
  const std::string uri = "wsn.ps://*:" + std::to_string(consumer.GetFreePort()) + "/cam";
  zan::qor::loadQorForUri(uri, {});
  auto publisher = zan::qor::JexFactory::getQor(uri)->createPublisher<dt::DataPacket>(
      network::uri(uri), zan::qor::ps::qos::QoS::DEFAULT, {});
  struct Case {
    std::string stream;
    dt::NotificationType type;
  };
  // Another stream with a registration notice, another stream with data, the right stream with
  // SHM_DEL, and the right stream with the unnamed value 7; each case is expected to be dropped.
  const Case cases[] = {{"other", dt::PUB_UNREG}, {"other", dt::NEW_DATA}, {"cam", dt::SHM_DEL},
                        {"cam", static_cast<dt::NotificationType>(7)}};
  for (const Case& c : cases) {
    std::shared_ptr<dt::DataPacket> packet = publisher->createDataEntity();
    packet->setData_stream_identifier(c.stream);
    packet->setNotification_type(c.type);
    packet->setSample_length(1);
    packet->setWriter_index(0);
    packet->getSample()->getData()->setBlob(zan::qor::shared_vector<const unsigned char>(std::vector<unsigned char>{7}));
    consumer.ReceiveDataEvent(Event(packet));
  }
  consumer.ReceiveDataEvent(Event(nullptr));

  // Gives any late asynchronous delivery time to show up before the checks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(signals, 0);
  EXPECT_TRUE(local.Received().empty());
  EXPECT_EQ(consumer.get_statistics().total_samples, 0u);
  {
    // Nothing was written into the ring: no sample counted by the writer index, every slot as built.
    boost::interprocess::managed_shared_memory view(boost::interprocess::open_only,
                                                    broker.memory.get_shm_id("cam").c_str());
    // The shared writer index stays 0 and every slot keeps the -1 it was built with.
    EXPECT_EQ(view.find<vyx::SharedWriterIndex>("WriterIndex").first->load(), 0);
    for (const auto& slot : *view.find<vyx::VyxCircularBuffer>("vyxcb").first) {
      EXPECT_EQ(slot.writer_index, -1);
    }
  }
  EXPECT_TRUE(broker.memory.DeleteSharedMemory("cam"));
}

TEST(DataConsumer, SubscriberKindsAndCounts) {
  VYX_REQUIRE_MAPPING();
  BrokerFixture broker;
  vyx::VyxDataConsumer consumer("cam", 10000, 10, nullptr);
  EXPECT_EQ(consumer.get_number_of_subscribers(), 0);
  // Re-adding "a" keeps LOCAL and removing an unknown id changes nothing, leaving two subscribers,
  // one of them remote.
  consumer.AddUuid("a", vyx::VyxDataConsumer::LOCAL);
  consumer.AddUuid("a", vyx::VyxDataConsumer::REMOTE);  // the first kind stays
  consumer.AddUuid("b", vyx::VyxDataConsumer::REMOTE);
  consumer.RemoveUuid("nobody");
  EXPECT_EQ(consumer.get_number_of_subscribers(), 2);
  EXPECT_EQ(consumer.get_number_of_remote_subscribers(), 1);
  EXPECT_EQ(consumer.get_subscribers().at("a"), vyx::VyxDataConsumer::LOCAL);
  EXPECT_TRUE(consumer.has_notifier());
  // The notification port lies in the test's range: at least PortBase() and below ServicePort().
  EXPECT_GE(consumer.get_notification_port(), PortBase());
  EXPECT_LT(consumer.get_notification_port(), ServicePort());
}

// An importing broker that is behind has a full queue at the publishing broker, which would drop a notice
// sent into it: a notice sent once the samples before it have left reaches the importer after them, once it
// reads again (a peer here that stops reading, as a stopped broker does).
TEST(DataProducer, ANoticeReachesAnImporterThatWasBehindAfterTheSamplesQueuedForIt) {
  VYX_REQUIRE_MAPPING();
  // One MiB; each sample below is this size.
  constexpr int mib = 1 << 20;
  // Samples of up to 64 MiB: two of them fit what may wait for an importer.
  vyx::VyxDataProducer remote("cam", 10000, 10, "", nullptr, std::nullopt, 64 * mib);
  RawImporter importer(remote.get_publishing_uri());
  auto receive = [&importer](std::chrono::milliseconds limit) { return importer.Receive(limit); };
  // Handshake: repeat the notice until the importer reads it, then drain whatever else was queued.
  ASSERT_TRUE(WaitUntil(
      [&] {
        remote.Notify(vyx::VyxProducerConsumerBase::PUB_REG);
        return receive(std::chrono::milliseconds(100)) == "notice";
      },
      std::chrono::seconds(20)));
  while (!receive(std::chrono::milliseconds(200)).empty()) {
  }

  // The importer stops reading: its queue fills, and later samples are dropped for it.
  for (int id = 0; id < 12; ++id) {
    vyx::DataPacket packet;
    packet.sample = vyx::DataSample(id, 16, mib);
    packet.sample_length = mib;
    remote.Publish(std::move(packet));
  }
  // Starts reading after 100 ms and stops at "join" or after 2 s of silence, returning the kinds
  // in arrival order.
  auto reading = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::string> kinds;
    for (std::string kind = receive(std::chrono::seconds(10)); !kind.empty() && kind != "join";
         kind = receive(std::chrono::seconds(2))) {
      kinds.push_back(kind);
    }
    return kinds;
  });
  // The notice is sent only once no sample is left in flight, so it queues behind those that
  // reached the importer.
  EXPECT_TRUE(remote.samples_in_flight()->WaitForNone(std::chrono::seconds(20)));
  remote.Notify(vyx::VyxProducerConsumerBase::PUB_UNREG);
  const std::vector<std::string> kinds = reading.get();
  ASSERT_FALSE(kinds.empty());
  // The notice is last: no sample overtook it and it was not dropped.
  EXPECT_EQ(kinds.back(), "notice");
  // Fewer than twelve kinds means some samples were dropped, which shows the importer really was
  // behind.
  EXPECT_LT(kinds.size(), 12u) << "no sample was dropped for the importer that was behind";
}

}  // namespace
