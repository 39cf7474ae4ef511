#include "vyx/VyxMemoryAccessor.h"

#include "AccessorTestSupport.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <thread>

using ringtest::Collector;
using ringtest::LogCapture;
using ringtest::NowMs;
using ringtest::TestRing;
using ringtest::WaitUntil;
using ringtest::WriteSample;
using vyx::VyxMemoryAccessor;

namespace {

constexpr int kWarn = log4cplus::WARN_LOG_LEVEL;
constexpr int kError = log4cplus::ERROR_LOG_LEVEL;
constexpr int kDebug = log4cplus::DEBUG_LOG_LEVEL;
constexpr int kInfo = log4cplus::INFO_LOG_LEVEL;

std::unique_ptr<VyxMemoryAccessor> Writer(const TestRing& ring, vyx::VyxLogger* logger, int max_data_size,
                                          bool checksum = true) {
  auto w = std::make_unique<VyxMemoryAccessor>(ring.name(), "stream1", logger, 0, 10);
  w->SetSizeConstraints(max_data_size, 1500);
  w->set_compute_checksum(checksum);
  return w;
}

std::unique_ptr<VyxMemoryAccessor> Reader(const TestRing& ring, vyx::VyxLogger* logger,
                                          unsigned long max_age = 0) {
  return std::make_unique<VyxMemoryAccessor>(ring.name(), "stream1", logger, max_age, 1);
}

// Samples 0 .. count-1 of one length.
void WriteSamples(VyxMemoryAccessor& writer, int count, int length) {
  for (int i = 0; i < count; ++i) {
    WriteSample(writer, i, length);
  }
}

void Notify(VyxMemoryAccessor& reader, int n) {
  for (int i = 0; i < n; ++i) {
    reader.NewData();
  }
}

// n notifications arrive together, then the reader thread announces them all and stops.
bool Announce(VyxMemoryAccessor& reader, int n) {
  Notify(reader, n);
  reader.StartReading();
  const bool taken = WaitUntil([&] { return reader.get_number_of_unread_elements() == 0; });
  reader.StopReading();
  return taken;
}

// A reader of a ring of five, overtaken: twelve samples (ids 0 .. 11) written, six notified, the jump
// announced sample 11. The notifications of the other six are still on their way, as from a broker.
struct Overtaken {
  TestRing ring{256, 5};
  LogCapture log;
  std::unique_ptr<VyxMemoryAccessor> writer = Writer(ring, nullptr, 256);
  std::unique_ptr<VyxMemoryAccessor> reader = Reader(ring, log.logger());
  Collector collector{*reader};
  int next_id = 0;

  bool Overtake() {
    Write(12);
    return Deliver(6);
  }
  // Sample ids go on from the last one; first_index >= 0 is stored as the writer index, counting up.
  void Write(int n, int first_index = -1) {
    for (int i = 0; i < n; ++i) {
      WriteSample(*writer, next_id++, 64, 16, NowMs(), first_index < 0 ? -1 : first_index + i);
    }
  }
  bool Deliver(int n) { return Announce(*reader, n); }
};

}  // namespace

TEST(VyxMemoryAccessor, MissingSegmentLeavesAccessorClosedAndHarmless) {
  LogCapture log;
  VyxMemoryAccessor accessor("vyx-ringtest-missing-" + std::to_string(::getpid()), "s", log.logger(), 0, 1);
  EXPECT_FALSE(accessor.get_is_initialized());
  EXPECT_EQ(log.Count(kWarn, "VyxMemoryAccessor: Error opening shared memory with exception: "), 1);
  EXPECT_EQ(log.Messages(kWarn).size(), 1u);

  const unsigned char byte = 1;
  accessor.SetSizeConstraints(10, 1500);
  accessor.WriteData(-1, 0, 0, &byte, 1, &byte, 1, 0);
  EXPECT_EQ(log.Count(kError, "not open"), 1);
  Notify(accessor, 2);
  accessor.StartReading();
  accessor.Reset();
  accessor.PrintData();
  EXPECT_FALSE(ringtest::Take(accessor).sample);
  accessor.StopReading();
}

TEST(VyxMemoryAccessor, WriteLimits) {
  struct Case {
    const char* what;
    int max_data_size;
    int data_length;
    int meta_length;
    bool null_data;
    bool null_meta;
    bool written;
  };
  const Case cases[] = {
      {"before SetSizeConstraints", -1, 1, 0, false, false, false},
      {"at the limit", 4096, 4096, 0, false, false, true},
      {"above the limit", 4096, 4097, 0, false, false, false},
      {"full metadata area", 4096, 10, 1024, false, false, true},
      {"metadata above its area", 4096, 10, 1025, false, false, false},
      {"negative data length", 4096, -1, 0, false, false, false},
      {"negative metadata length", 4096, 10, -5, false, false, false},
      {"null data with a length", 4096, 10, 0, true, false, false},
      {"null metadata with a length", 4096, 10, 5, false, true, false},
      {"null pointers with no length", 4096, 0, 0, true, true, true},
      {"limit above the slot's area", 8192, 5000, 0, false, false, false},
  };
  TestRing ring(4096, 4);
  LogCapture log;
  auto writer = Writer(ring, log.logger(), -1);
  const auto data = ringtest::Pattern(8192, 1);
  int sample_id = 100;
  for (const auto& c : cases) {
    writer->SetSizeConstraints(c.max_data_size, 1500);
    const long before = ring.writer_index().load();
    const auto& slot = ring.slot(static_cast<std::size_t>(before % 4));
    const int old_id = slot.sample.sample_id;
    const auto errors = log.Messages(kError).size();
    writer->WriteData(-1, 0, ++sample_id, c.null_data ? nullptr : data.data(), c.data_length,
                      c.null_meta ? nullptr : data.data(), c.meta_length, NowMs());
    EXPECT_EQ(ring.writer_index().load(), before + (c.written ? 1 : 0)) << c.what;
    EXPECT_EQ(slot.sample.sample_id, c.written ? sample_id : old_id) << c.what;
    EXPECT_EQ(log.Messages(kError).size(), errors + (c.written ? 0 : 1)) << c.what;
  }
  EXPECT_EQ(log.Count(kError, "VyxMemoryWriter: data sample size or meta data size does not matatch the "
                              "specified maximum size!"),
            6);
}

TEST(VyxMemoryAccessor, WritesFillSlotsByWriterIndex) {
  TestRing ring(4096, 5);
  LogCapture log;
  auto writer = Writer(ring, log.logger(), 4096, false);
  const unsigned long stamp = NowMs();
  for (int i = 0; i < 6; ++i) {
    WriteSample(*writer, i, i == 3 ? 4096 : 100, 16, stamp + i);
  }
  EXPECT_EQ(ring.writer_index().load(), 6);
  EXPECT_EQ(ring.slot(0).sample.sample_id, 5);
  EXPECT_EQ(ring.slot(0).writer_index, 5);
  EXPECT_EQ(ring.slot(0).timestamp, stamp + 5);
  EXPECT_EQ(ring.slot(0).checksum, 0u);
  EXPECT_EQ(log.Count(kDebug, "circ_buffer->at(3).sample_length: 4096"), 1);

  // The next write goes to slot 1; an explicit writer index is stored as given.
  writer->set_compute_checksum(true);
  EXPECT_EQ(log.Count(kInfo, "VyxMemoryAccessor: checksum computation switched on"), 1);
  WriteSample(*writer, 6, 50, 8, stamp, 17);
  const auto& slot = ring.slot(1);
  EXPECT_EQ(slot.writer_index, 17);
  EXPECT_EQ(slot.sample_length, 50);
  EXPECT_EQ(slot.sample.meta_data_length, 8);
  EXPECT_EQ(std::string(slot.data_stream_identifier.c_str()), "stream1");
  EXPECT_NE(slot.checksum, 0u);
  EXPECT_EQ(slot.checksum, VyxMemoryAccessor::ComputeChecksum(&ring.slot(1).sample));
  EXPECT_EQ(ring.writer_index().load(), 7);
}

TEST(VyxMemoryAccessor, ReaderAnnouncesInRingOrderWithExactBytes) {
  TestRing ring(8192, 4);
  LogCapture log;
  auto writer = Writer(ring, nullptr, 8192);
  auto reader = Reader(ring, log.logger());
  Collector collector(*reader);
  reader->StartReading();
  reader->StartReading();
  EXPECT_EQ(log.Count(kDebug, "VyxMemoryAccessor: Reading already active!"), 1);

  // Ten samples through a ring of four: the reader keeps up, one notification per write.
  for (int i = 0; i < 10; ++i) {
    WriteSample(*writer, i, 1000 + i * 500);
    reader->NewData();
    ASSERT_TRUE(WaitUntil([&] { return collector.size() == static_cast<std::size_t>(i + 1); }));
  }
  const auto items = collector.items();
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(ringtest::HoldsWrittenBytes(items[i], 1000 + i * 500)) << i;
    EXPECT_EQ(items[i].writer_index, i);
    EXPECT_EQ(items[i].stream, "stream1");
    EXPECT_EQ(items[i].sample->data.size(), 8192u);
    EXPECT_EQ(items[i].sample->meta_data.size(), 1024u);
  }
  EXPECT_FALSE(reader->get_data_available());
}

TEST(VyxMemoryAccessor, Overtaking) {
  struct Case {
    const char* what;
    int writes;
    int notifications;
    std::vector<int> announced;
    int warnings;
  };
  const Case cases[] = {
      {"unread equal to capacity", 5, 5, {0, 1, 2, 3, 4}, 0},
      {"unread one above capacity", 6, 6, {5}, 2},
      {"lapped twice", 12, 12, {11}, 2},
      // Notifications without a written sample behind them count for nothing, so they are no lap either.
      {"nothing written yet", 0, 6, {}, 0},
  };
  for (const auto& c : cases) {
    TestRing ring(256, 5);
    LogCapture log;
    auto writer = Writer(ring, nullptr, 256);
    auto reader = Reader(ring, log.logger());
    for (int i = 0; i < c.writes; ++i) {
      WriteSample(*writer, i, 64);
    }
    Notify(*reader, c.notifications);
    Collector collector(*reader);
    reader->StartReading();
    ASSERT_TRUE(WaitUntil([&] { return reader->get_number_of_unread_elements() == 0; })) << c.what;
    reader->StopReading();
    EXPECT_EQ(collector.ids(), c.announced) << c.what;
    EXPECT_EQ(log.Count(kWarn, "overtaken the reader..."), c.warnings / 2) << c.what;
    EXPECT_EQ(log.Count(kWarn, "writer index: " + std::to_string(c.writes)), c.warnings / 2) << c.what;
  }
}

// Late notifications of the samples an overtake skipped never announce the previous lap's slots: ids
// never go backwards, and every sample written after the jump is announced once, in order.
TEST(VyxMemoryAccessor, LateNotificationsAfterAnOvertake) {
  struct Batch {
    int writes;
    int notifications;  // arriving together after the writes
    int first_index = -1;  // writer index stored by the writes, see Overtaken::Write
  };
  struct Case {
    const char* what;
    std::vector<Batch> batches;
    std::vector<int> announced;
    int overtakes;
  };
  const Case cases[] = {
      {"burst of late notifications, then new samples", {{0, 4}, {0, 2}, {1, 1}, {1, 1}}, {11, 12, 13}, 1},
      {"late notifications interleaved with new samples",
       {{1, 2}, {2, 2}, {0, 2}, {0, 3}, {1, 1}},
       {11, 12, 13, 14, 15},
       1},
      {"late and new notifications above capacity are no lap", {{2, 8}}, {11, 12, 13}, 1},
      {"lapped again while catching up", {{7, 10}, {1, 4}}, {11, 18, 19}, 2},
      {"writer index in the slots restarted at 0", {{0, 6}, {2, 2, 0}}, {11, 12, 13}, 1},
  };
  for (const auto& c : cases) {
    Overtaken o;
    ASSERT_TRUE(o.Overtake()) << c.what;
    for (const auto& batch : c.batches) {
      o.Write(batch.writes, batch.first_index);
      ASSERT_TRUE(o.Deliver(batch.notifications)) << c.what;
    }
    EXPECT_EQ(o.collector.ids(), c.announced) << c.what;
    EXPECT_EQ(o.log.Count(kWarn, "overtaken the reader..."), c.overtakes) << c.what;
    EXPECT_EQ(o.log.Messages(kWarn).size(), 2u * c.overtakes) << c.what;
  }
}

// Reset and a new opening of the ring start again from the newest sample (announced once more; a ring
// built anew from its own writer index), and late notifications of older samples still count for nothing.
TEST(VyxMemoryAccessor, ResetOrReopenStartsFromTheNewestSample) {
  struct Case {
    const char* what;
    std::function<void(Overtaken&)> action;
    std::vector<int> announced;
  };
  const Case cases[] = {
      {"Reset", [](Overtaken& o) { o.reader->Reset(); }, {11, 11, 12}},
      {"Reattach", [](Overtaken& o) { o.reader->Reattach(); }, {11, 11, 12}},
      {"Reattach to a ring built anew",
       [](Overtaken& o) {
         o.ring.Recreate();
         o.writer->Reattach();
         o.reader->Reattach();
       },
       {11, 12}},
  };
  for (const auto& c : cases) {
    Overtaken o;
    ASSERT_TRUE(o.Overtake()) << c.what;
    c.action(o);
    ASSERT_TRUE(o.Deliver(0)) << c.what;
    ASSERT_TRUE(o.Deliver(3)) << c.what;  // late, for samples written before the action
    o.Write(1);
    ASSERT_TRUE(o.Deliver(1)) << c.what;
    EXPECT_EQ(o.collector.ids(), c.announced) << c.what;
  }

  // The writer index set back in the same ring: notifications are not all taken for late ones, and they
  // stand for the newest samples.
  Overtaken o;
  ASSERT_TRUE(o.Overtake());
  o.ring.writer_index().store(0);
  o.writer->Reattach();
  o.Write(1);
  ASSERT_TRUE(o.Deliver(1));
  EXPECT_EQ(o.collector.ids(), (std::vector<int>{11, 12}));
}

TEST(VyxMemoryAccessor, ChecksumDetectsAByteChangedAfterTheWrite) {
  for (const bool checksum : {true, false}) {
    TestRing ring(1024, 4);
    LogCapture log;
    auto writer = Writer(ring, nullptr, 1024, checksum);
    auto reader = Reader(ring, log.logger());
    WriteSample(*writer, 0, 500);
    WriteSample(*writer, 1, 500);
    ring.slot(0).sample.data[900] ^= 0x01;  // beyond sample_length, still covered
    Collector collector(*reader);
    Notify(*reader, 2);
    reader->StartReading();
    ASSERT_TRUE(WaitUntil([&] { return collector.size() == 2; }));
    const auto items = collector.items();
    EXPECT_EQ(collector.ids(), (checksum ? std::vector<int>{-1, 1} : std::vector<int>{0, 1}));
    EXPECT_EQ(items[0].writer_index, 0);  // filled for a dropped sample too
    EXPECT_EQ(log.Count(kDebug, "CORRUPTED Data Sample from stream id stream1 received at writer index 0"),
              checksum ? 1 : 0);
  }
}

TEST(VyxMemoryAccessor, AgeLimit) {
  struct Case {
    const char* what;
    unsigned long max_age;
    long stamp_offset_ms;  // relative to now; 0 with absolute 1 for "years ago"
    bool absolute_one;
    bool delivered;
  };
  const Case cases[] = {
      {"well within the limit", 10000, -9000, false, true},
      {"beyond the limit", 10000, -11000, false, false},
      {"stamped ahead of this clock", 10000, 60000, false, true},
      {"no limit, stamped years ago", 0, 0, true, true},
  };
  for (const auto& c : cases) {
    TestRing ring(128, 2);
    LogCapture log;
    auto writer = Writer(ring, nullptr, 128);
    auto reader = Reader(ring, log.logger(), c.max_age);
    const unsigned long stamp = c.absolute_one ? 1ul : static_cast<unsigned long>(NowMs() + c.stamp_offset_ms);
    WriteSample(*writer, 0, 32, 16, stamp);
    Collector collector(*reader);
    reader->NewData();
    reader->StartReading();
    ASSERT_TRUE(WaitUntil([&] { return collector.size() == 1; })) << c.what;
    const auto r = collector.items()[0];
    EXPECT_EQ(r.sample != nullptr, c.delivered) << c.what;
    EXPECT_EQ(r.timestamp, stamp) << c.what;
    EXPECT_EQ(log.Count(kWarn, "Data Sample is dropped because the specified time window is exceeded."),
              c.delivered ? 0 : 1)
        << c.what;
    EXPECT_EQ(log.Count(kWarn, "writer index: 0"), c.delivered ? 0 : 1) << c.what;
  }
}

// Lengths in a slot are written by another process: a reader does not hand out lengths beyond the areas,
// and a damaged container header is never followed.
TEST(VyxMemoryAccessor, SlotsWithImpossibleContentAreDropped) {
  TestRing ring(256, 4);
  LogCapture log;
  auto writer = Writer(ring, nullptr, 256, false);
  auto reader = Reader(ring, log.logger());
  WriteSamples(*writer, 4, 64);
  ring.slot(0).sample_length = 257;
  ring.slot(1).sample.meta_data_length = -1;
  ring.slot(2).sample.data.resize(100);  // its area now has a size no slot of this ring has
  Collector collector(*reader);
  Notify(*reader, 4);
  reader->StartReading();
  ASSERT_TRUE(WaitUntil([&] { return collector.size() == 4; }));
  EXPECT_EQ(collector.ids(), (std::vector<int>{-1, -1, -1, 3}));

  // The writer refuses a slot whose area no longer has the ring's size.
  writer->SetSizeConstraints(256, 1500);
  const long before = ring.writer_index().load();
  WriteSample(*writer, 9, 10);  // slot 0
  WriteSample(*writer, 10, 10);  // slot 1
  WriteSample(*writer, 11, 10);  // slot 2: damaged
  EXPECT_EQ(ring.writer_index().load(), before + 2);
}

TEST(VyxMemoryAccessor, CloseWithPendingEntriesThenRead) {
  TestRing ring(4096, 4);
  LogCapture log;
  auto writer = Writer(ring, nullptr, 4096);
  auto reader = Reader(ring, log.logger());
  WriteSamples(*writer, 3, 4096);
  Notify(*reader, 3);
  reader->StartReading();  // no handler: the entries stay pending
  ASSERT_TRUE(WaitUntil([&] { return reader->get_number_of_unread_elements() == 0; }));
  EXPECT_TRUE(reader->get_data_available());
  reader->StopReading();
  reader->CloseSharedMemory();
  writer->CloseSharedMemory();
  ring.Remove();

  EXPECT_FALSE(reader->get_data_available());
  EXPECT_FALSE(ringtest::Take(*reader).sample);
  const long before = ring.writer_index().load();
  WriteSample(*writer, 9, 10);
  EXPECT_EQ(ring.writer_index().load(), before);
  reader->Reset();
  reader->PrintData();
  Notify(*reader, 5);
  reader->StartReading();
  reader->StopReading();
}

TEST(VyxMemoryAccessor, ReattachToARecreatedRing) {
  TestRing ring(512, 5);
  LogCapture log;
  auto writer = Writer(ring, nullptr, 512);
  auto reader = Reader(ring, log.logger());
  WriteSamples(*writer, 3, 100);
  Notify(*reader, 2);  // left unread across the re-creation

  ring.Recreate();
  writer->Reattach();
  Collector collector(*reader);
  reader->Reattach();
  WriteSample(*writer, 42, 100);
  EXPECT_EQ(ring.writer_index().load(), 1);
  EXPECT_EQ(ring.slot(0).sample.sample_id, 42);
  EXPECT_EQ(ring.slot(0).writer_index, 0);

  reader->NewData();
  ASSERT_TRUE(WaitUntil([&] { return collector.size() == 1; }));
  EXPECT_EQ(collector.ids(), std::vector<int>{42});
  EXPECT_EQ(collector.items()[0].writer_index, 0);
}

TEST(VyxMemoryAccessor, FailedReattachLeavesTheAccessorClosed) {
  TestRing ring(512, 5);
  LogCapture log;
  auto writer = Writer(ring, log.logger(), 512);
  WriteSample(*writer, 0, 100);
  ring.Remove();
  EXPECT_EQ(writer->OpenSharedMemory(), 1);  // still mapped: nothing is looked up again

  writer->Reattach();
  EXPECT_EQ(log.Count(kError, "Reattach failed"), 1);
  WriteSample(*writer, 1, 100);
  EXPECT_EQ(ring.writer_index().load(), 1);
  EXPECT_EQ(log.Count(kError, "not open"), 1);
  EXPECT_FALSE(ringtest::Take(*writer).sample);
}

TEST(VyxMemoryAccessor, ThrowingHandlerDoesNotEndReading) {
  TestRing ring(128, 4);
  LogCapture log;
  auto writer = Writer(ring, nullptr, 128);
  auto reader = Reader(ring, log.logger());
  Collector collector(*reader);
  std::atomic<int> calls{0};
  boost::signals2::scoped_connection thrower = reader->DataAvailableSignal().connect([&] {
    if (calls++ == 0) {
      throw std::runtime_error("handler broke");
    }
  });
  WriteSample(*writer, 0, 10);
  WriteSample(*writer, 1, 10);
  Notify(*reader, 2);
  reader->StartReading();
  ASSERT_TRUE(WaitUntil([&] { return collector.size() == 2; }));
  EXPECT_EQ(collector.ids(), (std::vector<int>{0, 1}));
  EXPECT_EQ(log.Count(kError, "handler broke"), 1);
  reader->StopReading();
}

TEST(VyxMemoryAccessor, TwoCallersNeverShareAnEntry) {
  TestRing ring(64 * 1024, 4);
  auto writer = Writer(ring, nullptr, 64 * 1024);
  auto reader = Reader(ring, nullptr);
  WriteSample(*writer, 0, 64 * 1024);
  WriteSample(*writer, 1, 64 * 1024);
  Notify(*reader, 2);
  reader->StartReading();
  ASSERT_TRUE(WaitUntil([&] { return reader->get_number_of_unread_elements() == 0; }));
  reader->StopReading();

  std::atomic<bool> go{false};
  ringtest::Received a, b;
  std::thread first([&] { while (!go) {} a = ringtest::Take(*reader); });
  std::thread second([&] { while (!go) {} b = ringtest::Take(*reader); });
  go = true;
  first.join();
  second.join();
  ASSERT_TRUE(a.sample && b.sample);
  EXPECT_NE(a.sample->sample_id, b.sample->sample_id);
  EXPECT_FALSE(ringtest::Take(*reader).sample);
}

TEST(VyxMemoryAccessor, PendingEntriesKeepAtMostOneLap) {
  TestRing ring(64, 3);
  auto writer = Writer(ring, nullptr, 64);
  auto reader = Reader(ring, nullptr);
  reader->StartReading();  // nobody takes the entries
  for (int i = 0; i < 7; ++i) {
    WriteSample(*writer, i, 8);
    reader->NewData();
    ASSERT_TRUE(WaitUntil([&] { return reader->get_number_of_unread_elements() == 0; }));
  }
  reader->StopReading();
  std::vector<int> ids;
  for (auto r = ringtest::Take(*reader); r.sample; r = ringtest::Take(*reader)) {
    ids.push_back(r.sample->sample_id);
  }
  EXPECT_EQ(ids, (std::vector<int>{4, 5, 6}));
}

TEST(VyxMemoryAccessor, ResetAnnouncesTheNewestSampleOnce) {
  TestRing ring(64, 5);
  auto writer = Writer(ring, nullptr, 64);
  auto fresh = Reader(ring, nullptr);
  EXPECT_EQ(fresh->get_number_of_unread_elements(), 0);
  WriteSamples(*writer, 7, 8);
  auto reader = Reader(ring, nullptr);
  EXPECT_EQ(reader->get_number_of_unread_elements(), 1);
  Collector collector(*reader);
  reader->StartReading();
  ASSERT_TRUE(WaitUntil([&] { return collector.size() == 1; }));
  EXPECT_EQ(collector.ids(), std::vector<int>{6});
  EXPECT_EQ(collector.items()[0].writer_index, 6);
}

TEST(VyxMemoryAccessor, PublisherLeftReaderDrainsThenEnds) {
  TestRing ring(64, 5);
  LogCapture log;
  auto writer = Writer(ring, nullptr, 64);
  auto reader = Reader(ring, log.logger());
  WriteSamples(*writer, 3, 8);
  Notify(*reader, 3);
  reader->set_pub_unreg(true);
  Collector collector(*reader);
  reader->StartReading();
  ASSERT_TRUE(WaitUntil([&] { return collector.size() == 3; }));
  // The thread ends by itself: a later start is not refused as "already active".
  ASSERT_TRUE(WaitUntil([&] {
    const int refused = log.Count(kDebug, "VyxMemoryAccessor: Reading already active!");
    reader->StartReading();
    return log.Count(kDebug, "VyxMemoryAccessor: Reading already active!") == refused;
  }));
  EXPECT_EQ(collector.ids(), (std::vector<int>{0, 1, 2}));
}

// A subscriber's reader: what is announced while no handler is connected stays for a polling program, but
// not for the handler that comes later (it would read behind for good): that handler starts from the newest
// sample.
TEST(VyxMemoryAccessor, HandlersOnlyReaderStartsAConnectingHandlerFromTheNewestSample) {
  TestRing ring(64, 8);
  auto writer = Writer(ring, nullptr, 64);
  auto reader = Reader(ring, nullptr);
  reader->set_handlers_only(true);
  reader->StartReading();
  for (int i = 0; i < 3; ++i) {
    WriteSample(*writer, i, 8);
    reader->NewData();
  }
  ASSERT_TRUE(WaitUntil([&] { return reader->get_number_of_unread_elements() == 0; }));
  EXPECT_TRUE(reader->get_data_available());

  Collector collector(*reader);
  ASSERT_TRUE(WaitUntil([&] { return collector.size() == 1; }));
  for (int i = 3; i < 5; ++i) {
    WriteSample(*writer, i, 8);
    reader->NewData();
  }
  ASSERT_TRUE(WaitUntil([&] { return collector.size() == 3; }));
  EXPECT_EQ(collector.ids(), (std::vector<int>{2, 3, 4}));
}

// A ring opened again after a failed Reattach (the segment was there, the ring in it not yet) may be
// smaller than the one before: the next write goes where its writer index says.
TEST(VyxMemoryAccessor, OpeningAgainAfterAFailedReattachWritesWhereTheWriterIndexSays) {
  TestRing ring(512, 5);
  LogCapture log;
  auto writer = Writer(ring, log.logger(), 512);
  WriteSamples(*writer, 3, 100);
  ring.Remove();
  const auto segment = vyx::CreateRingSegment(ring.name(), 512, 2);
  writer->Reattach();
  EXPECT_EQ(log.Count(kError, "Reattach failed"), 1);

  vyx::BuildRing(*segment, "stream1", 512, 2);
  ASSERT_EQ(writer->OpenSharedMemory(), 1);
  WriteSample(*writer, 42, 100);
  auto& rebuilt = *segment->find<vyx::VyxCircularBuffer>(vyx::kRingObjectName).first;
  EXPECT_EQ(segment->find<vyx::SharedWriterIndex>(vyx::kWriterIndexObjectName).first->load(), 1);
  EXPECT_EQ(rebuilt[0].sample.sample_id, 42);
  EXPECT_EQ(rebuilt[0].writer_index, 0);
}

// The reader sleeps until a notification comes: the first one after a quiet spell is announced at once,
// whatever the period, and the next one still waits for the period to end. A period of a minute stands for
// "not within this test".
TEST(VyxMemoryAccessor, ReaderAnnouncesANotificationAtOnceAndAtMostOncePerPeriod) {
  for (const int period : {0, 60000}) {
    TestRing ring(64, 8);
    auto writer = Writer(ring, nullptr, 64);
    VyxMemoryAccessor reader(ring.name(), "stream1", nullptr, 0, period);
    Collector collector(reader);
    reader.StartReading();
    WriteSample(*writer, 0, 8);
    reader.NewData();
    ASSERT_TRUE(WaitUntil([&] { return collector.size() == 1; })) << period;
    WriteSample(*writer, 1, 8);
    reader.NewData();
    if (period == 0) {
      ASSERT_TRUE(WaitUntil([&] { return collector.size() == 2; }));
      EXPECT_EQ(collector.ids(), (std::vector<int>{0, 1}));
    } else {
      reader.StopReading();
      EXPECT_EQ(collector.ids(), std::vector<int>{0});
      EXPECT_EQ(reader.get_number_of_unread_elements(), 1);
    }
  }
}

// A sleeping reader learns at once that its publisher left, instead of at the end of its period.
TEST(VyxMemoryAccessor, IdleReaderEndsWhenItsPublisherLeaves) {
  TestRing ring(64, 4);
  LogCapture log;
  VyxMemoryAccessor reader(ring.name(), "stream1", log.logger(), 0, 60000);
  reader.StartReading();
  reader.set_pub_unreg(true);
  ASSERT_TRUE(WaitUntil([&] {
    const int refused = log.Count(kDebug, "VyxMemoryAccessor: Reading already active!");
    reader.StartReading();
    return log.Count(kDebug, "VyxMemoryAccessor: Reading already active!") == refused;
  }));
  reader.StopReading();
}

// For forwarding only the used part of a slot is copied, unless a checksum needs the whole areas: then a
// byte changed beyond the sample's length is still caught.
TEST(VyxMemoryAccessor, UsedPartCopyHoldsTheSampleAndKeepsTheChecksumTest) {
  for (const bool checksum : {false, true}) {
    TestRing ring(64 * 1024, 4);
    LogCapture log;
    auto writer = Writer(ring, nullptr, 64 * 1024, checksum);
    auto reader = Reader(ring, log.logger());
    WriteSample(*writer, 0, 1000);
    WriteSample(*writer, 1, 1000);
    ring.slot(1).sample.data[5000] ^= 0x01;  // beyond sample_length
    ASSERT_TRUE(Announce(*reader, 2));
    std::vector<ringtest::Received> taken(2);
    for (auto& r : taken) {
      vyx::DataSample* sample = nullptr;
      reader->get_used_data_packet(&r.stream, &r.checksum, &r.sample_length, &r.writer_index, &r.timestamp,
                                   &sample);
      r.sample.reset(sample);
    }
    ASSERT_TRUE(taken[0].sample) << checksum;
    EXPECT_TRUE(ringtest::HoldsWrittenBytes(taken[0], 1000));
    EXPECT_EQ(taken[0].sample->data.size(), 1000u);
    EXPECT_EQ(taken[0].sample->meta_data.size(), 16u);
    EXPECT_EQ(taken[0].checksum != 0, checksum);
    if (checksum) {
      EXPECT_FALSE(taken[1].sample);
      EXPECT_EQ(log.Count(kDebug, "CORRUPTED Data Sample from stream id stream1 received at writer index 1"), 1);
    } else {
      ASSERT_TRUE(taken[1].sample);
      EXPECT_TRUE(ringtest::HoldsWrittenBytes(taken[1], 1000));
    }
  }
}

// A reader that lags by nearly a lap: the writer refills slots of samples the reader has not copied yet.
// Samples come out in stream order, each one what was written for its place in the stream; a sample whose
// slot was refilled is reported lost, never replaced by the newer one. Rings written by the broker for an
// imported stream hold the remote broker's writer indexes in their slots (here with gaps), which the
// reader must not take for its own positions.
TEST(VyxMemoryAccessor, LappedReaderDeliversInStreamOrderOrReportsTheSampleLost) {
  struct Ring {
    const char* what;
    long remote_base;  // < 0: the slot holds the local writer index
  };
  const Ring kinds[] = {{"local ring", -1}, {"imported ring", 7000}};
  for (const auto& kind : kinds) {
    const auto slot_index = [&](int id) { return kind.remote_base < 0 ? id : kind.remote_base + 3L * id; };
    const auto write = [&](VyxMemoryAccessor& writer, int from, int to) {
      for (int id = from; id < to; ++id) {
        const long stored = kind.remote_base < 0 ? -1 : slot_index(id);
        WriteSample(writer, id, 64, 16, NowMs(), static_cast<int>(stored));
      }
    };
    const auto check = [&](const std::vector<ringtest::Received>& got, const std::vector<int>& ids) {
      ASSERT_EQ(got.size(), ids.size()) << kind.what;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] < 0) {
          EXPECT_FALSE(got[i].sample) << kind.what << " #" << i;
          continue;
        }
        ASSERT_TRUE(got[i].sample) << kind.what << " #" << i << " should be " << ids[i];
        EXPECT_EQ(got[i].sample->sample_id, ids[i]) << kind.what << " #" << i;
        EXPECT_EQ(got[i].writer_index, slot_index(ids[i])) << kind.what << " #" << i;
        EXPECT_TRUE(ringtest::HoldsWrittenBytes(got[i], 64)) << kind.what << " #" << i;
      }
    };

    // Pending entries of samples 0 .. 3 (a program polling ReadData, or the broker's forwarding), then
    // samples 4 and 5 fill the slots of 0 and 1 before they are taken.
    {
      TestRing ring(256, 4);
      LogCapture log;
      auto writer = Writer(ring, nullptr, 256);
      auto reader = Reader(ring, log.logger());
      write(*writer, 0, 4);
      ASSERT_TRUE(Announce(*reader, 4)) << kind.what;
      write(*writer, 4, 6);
      std::vector<ringtest::Received> got;
      for (int i = 0; i < 4; ++i) {
        got.push_back(ringtest::Take(*reader));
      }
      check(got, {-1, -1, 2, 3});
      EXPECT_EQ(log.Count(kWarn, "overtaken the reader before it copied"), 2) << kind.what;
      ASSERT_TRUE(Announce(*reader, 2)) << kind.what;
      got = {ringtest::Take(*reader), ringtest::Take(*reader), ringtest::Take(*reader)};
      check(got, {4, 5, -1});
    }

    // Notifications late behind the writes (fewer than a lap of them, so no overtake by count): samples 0
    // and 1 were overwritten before they could be announced.
    {
      TestRing ring(256, 4);
      LogCapture log;
      auto writer = Writer(ring, nullptr, 256);
      auto reader = Reader(ring, log.logger());
      Collector collector(*reader);
      write(*writer, 0, 6);
      ASSERT_TRUE(Announce(*reader, 3)) << kind.what;
      ASSERT_TRUE(Announce(*reader, 3)) << kind.what;
      check(collector.items(), {2, 3, 4, 5});
      EXPECT_EQ(log.Count(kWarn, "overtaken the reader..."), 1) << kind.what;
      EXPECT_EQ(log.Count(kWarn, "writer index: 6"), 1) << kind.what;
    }
  }
}
