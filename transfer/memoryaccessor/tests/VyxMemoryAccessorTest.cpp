#include "vyx/VyxMemoryAccessor.h"

#include "AccessorTestSupport.h"
#include "RingTestSupport.h"
#include "../src/ReaderPause.h"

#include <gtest/gtest.h>
#include <log4cplus/loglevel.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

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

// A reader of a ring of five, overtaken: twelve samples (ids 0 .. 11) written, six notified; the reader went
// on at the oldest sample still in the ring and announced 7 .. 11. The notifications of the other six are
// still on their way, as from a broker.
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

// A reader the writer has lapped goes on at the oldest sample still in the ring: it loses only what the
// writer refilled, not the lap the ring still holds.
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
      {"unread one above capacity", 6, 6, {1, 2, 3, 4, 5}, 2},
      {"lapped twice", 12, 12, {7, 8, 9, 10, 11}, 2},
      {"lapped, fewer notifications than a lap so far", 12, 3, {7, 8, 9}, 2},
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

// A writer that outruns its reader, whose notifications lag behind: between each announcement and the copy
// the writer writes two more samples (as when the copy waits on a loaded machine, or when entries are taken
// later on another thread), and only the first one's notification comes before the next announcement. A
// reader that went on at the oldest sample after each lap would chase the writer's tail, announcing only
// samples that the writer refills before they are copied. Once that happened, a lapped reader goes on at
// the newest sample, which has a lap of slack: samples keep coming through, in stream order.
TEST(VyxMemoryAccessor, ReaderOutrunByItsWriterStillHandsOutSamples) {
  constexpr int kAnnouncements = 12;
  TestRing ring(64, 5);
  LogCapture log;
  auto writer = Writer(ring, nullptr, 64);
  auto reader = Reader(ring, log.logger());
  WriteSamples(*writer, 8, 8);
  Notify(*reader, 3);  // the notifications of the others are late

  // Notifications of samples written by the handler, given on another thread (NewData waits for the handler
  // to return, as it would for a broker's).
  std::mutex mutex;
  std::condition_variable owed_changed;
  int owed = 0;
  bool done = false;
  std::thread notifier([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      owed_changed.wait(lock, [&] { return owed > 0 || done; });
      if (owed == 0) {
        return;
      }
      --owed;
      lock.unlock();
      reader->NewData();
      lock.lock();
    }
  });
  std::atomic<int> announcements{0};
  std::vector<int> ids;  // of the announcements; -1 for a sample refilled before it was copied
  int next_id = 8;
  boost::signals2::scoped_connection connection = reader->DataAvailableSignal().connect([&] {
    if (announcements == kAnnouncements) {
      return;
    }
    WriteSample(*writer, next_id++, 8);
    WriteSample(*writer, next_id++, 8);
    {
      std::lock_guard<std::mutex> lock(mutex);
      owed += 1;  // the second one's comes late, after this test
    }
    owed_changed.notify_one();
    const auto r = ringtest::Take(*reader);
    ids.push_back(r.sample ? r.sample->sample_id : -1);
    ++announcements;
  });
  reader->StartReading();
  const bool all = WaitUntil([&] { return announcements == kAnnouncements; });
  reader->StopReading();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  owed_changed.notify_one();
  notifier.join();
  ASSERT_TRUE(all) << announcements;

  std::vector<int> delivered;
  std::copy_if(ids.begin(), ids.end(), std::back_inserter(delivered), [](int id) { return id >= 0; });
  EXPECT_GE(delivered.size(), static_cast<std::size_t>(kAnnouncements / 3)) << ::testing::PrintToString(ids);
  EXPECT_TRUE(std::is_sorted(delivered.begin(), delivered.end())) << ::testing::PrintToString(ids);
  EXPECT_EQ(std::adjacent_find(delivered.begin(), delivered.end()), delivered.end()) << ::testing::PrintToString(ids);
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
  const std::vector<int> lap{7, 8, 9, 10, 11};
  const auto then = [&](std::vector<int> more) {
    more.insert(more.begin(), lap.begin(), lap.end());
    return more;
  };
  const Case cases[] = {
      {"burst of late notifications, then new samples", {{0, 4}, {0, 2}, {1, 1}, {1, 1}}, then({12, 13}), 1},
      {"late notifications interleaved with new samples",
       {{1, 2}, {2, 2}, {0, 2}, {0, 3}, {1, 1}},
       then({12, 13, 14, 15}),
       1},
      {"late and new notifications above capacity are no lap", {{2, 8}}, then({12, 13}), 1},
      {"lapped again after catching up", {{7, 10}, {1, 4}}, then({14, 15, 16, 17, 18, 19}), 2},
      {"writer index in the slots restarted at 0", {{0, 6}, {2, 2, 0}}, then({12, 13}), 1},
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

// A reader that keeps its ring open, or opens the same ring again, keeps its place in it: Reset, the
// publisher registering again (the subscriber reopens, resets and starts reading) and Reattach (the
// subscriber registered again, the broker took the segment over) never announce a sample twice, and they
// announce the samples written meanwhile whether their notifications come late or never. Only a ring built
// anew starts from its own newest sample.
TEST(VyxMemoryAccessor, ReaderOfTheSameRingNeverAnnouncesASampleTwice) {
  struct Reading {
    TestRing ring{256, 8};
    std::unique_ptr<VyxMemoryAccessor> writer = Writer(ring, nullptr, 256);
    std::unique_ptr<VyxMemoryAccessor> reader = Reader(ring, nullptr);
    Collector collector{*reader};
  };
  const auto registered_again = [](Reading& r) {
    r.reader->set_pub_unreg(true);
    ASSERT_EQ(r.reader->OpenSharedMemory(), 1);
    r.reader->set_pub_unreg(false);
    r.reader->Reset();
    r.reader->StartReading();
  };
  struct Case {
    const char* what;
    int unnotified;  // samples written before the action whose notifications have not come yet
    bool late;       // their notifications come after the action (otherwise never)
    std::function<void(Reading&)> action;
  };
  const Case cases[] = {
      {"publisher registered again", 0, false, registered_again},
      {"publisher registered again and wrote before the reader learned of it", 2, true, registered_again},
      {"Reset", 0, false, [](Reading& r) { r.reader->Reset(); }},
      {"Reset after missed notifications", 2, false, [](Reading& r) { r.reader->Reset(); }},
      {"Reattach to the same ring", 2, false, [](Reading& r) { r.reader->Reattach(); }},
      {"segment deleted, then built anew",
       0,
       false,
       [&](Reading& r) {
         r.reader->StopReading();
         r.reader->CloseSharedMemory();
         r.ring.Recreate();
         r.writer->Reattach();
         registered_again(r);
       }},
  };
  for (const auto& c : cases) {
    Reading r;
    r.reader->StartReading();
    int id = 0;
    for (; id < 5; ++id) {
      WriteSample(*r.writer, id, 64);
      r.reader->NewData();
      ASSERT_TRUE(WaitUntil([&] { return r.collector.size() == static_cast<std::size_t>(id + 1); })) << c.what;
    }
    for (const int end = id + c.unnotified; id < end;) {
      WriteSample(*r.writer, id++, 64);
    }
    c.action(r);
    if (c.late) {
      Notify(*r.reader, c.unnotified);
    }
    for (const int end = id + 3; id < end;) {
      WriteSample(*r.writer, id++, 64);
      r.reader->NewData();
    }
    ASSERT_TRUE(WaitUntil([&] { return r.collector.size() >= static_cast<std::size_t>(id); })) << c.what;
    r.reader->StopReading();
    std::vector<int> expected(static_cast<std::size_t>(id));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(r.collector.ids(), expected) << c.what;
  }
}

// The writer index set back in the same ring: notifications are not all taken for late ones, and they
// stand for the newest samples.
TEST(VyxMemoryAccessor, WriterIndexSetBackInTheSameRing) {
  Overtaken o;
  ASSERT_TRUE(o.Overtake());
  o.ring.writer_index().store(0);
  o.writer->Reattach();
  o.Write(1);
  ASSERT_TRUE(o.Deliver(1));
  EXPECT_EQ(o.collector.ids(), (std::vector<int>{7, 8, 9, 10, 11, 12}));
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

// The reader thread ends by itself once its publisher left and nothing is unread. A StartReading that comes
// while the thread is on its way out (the publisher registered again at once) must still leave a reader
// running: held at the thread's last step, the start waits for it instead of answering "already active".
namespace {
std::atomic<bool> reader_at_its_end{false};
std::shared_future<void> reader_may_end;
void HoldEndingReader() {
  reader_at_its_end = true;
  reader_may_end.wait();
}
}  // namespace

TEST(VyxMemoryAccessor, StartWhileTheReaderThreadEndsLeavesAReaderRunning) {
  TestRing ring(64, 4);
  auto writer = Writer(ring, nullptr, 64);
  auto reader = Reader(ring, nullptr);
  Collector collector(*reader);
  std::promise<void> release;
  reader_may_end = release.get_future().share();
  vyx::test_hooks::reader_ending = &HoldEndingReader;

  reader->StartReading();
  reader->set_pub_unreg(true);
  ASSERT_TRUE(WaitUntil([] { return reader_at_its_end.load(); }));
  auto restart = std::async(std::launch::async, [&] {
    reader->set_pub_unreg(false);
    reader->Reset();
    reader->StartReading();
  });
  // Let the start meet the ending thread; it may return only once that thread is gone.
  const bool returned_at_once = restart.wait_for(std::chrono::milliseconds(200)) == std::future_status::ready;
  release.set_value();
  restart.get();
  vyx::test_hooks::reader_ending = nullptr;

  WriteSample(*writer, 0, 8);
  reader->NewData();
  EXPECT_TRUE(WaitUntil([&] { return collector.size() == 1; })) << "no reader thread is left running";
  EXPECT_EQ(collector.ids(), std::vector<int>{0});
  EXPECT_FALSE(returned_at_once);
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

namespace {

// Page faults of the calling thread so far: a copy into memory already in use costs none, one into memory
// the process has just been given costs one per page.
long MinorFaults() {
  struct rusage usage {};
  ::getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

}  // namespace

// A reader of 4096 x 4096 16-bit images copies each one into the storage of a copy deleted before, as long as
// the reader lives: a copy into fresh memory costs a fault per page. A copy keeps its storage after its
// reader is gone, and one trimmed to a small sample hands the large storage back.
TEST(VyxMemoryAccessor, CopiesOfLargeSamplesReuseTheStorageOfDeletedOnes) {
  constexpr int kImage = 4096 * 4096 * 2;
  const long pages = kImage / ::sysconf(_SC_PAGESIZE);
  TestRing ring(kImage, 2);
  auto writer = Writer(ring, nullptr, kImage, false);
  auto reader = Reader(ring, nullptr);
  const unsigned char* storage_before = nullptr;  // the storage of the copy deleted last
  auto read_next = [&](int id, int length) {
    WriteSample(*writer, id, length);
    EXPECT_TRUE(Announce(*reader, 1));
    const long before = MinorFaults();
    ringtest::Received r = ringtest::Take(*reader);
    const long faults = MinorFaults() - before;
    EXPECT_TRUE(r.sample && ringtest::HoldsWrittenBytes(r, length)) << id;
    if (storage_before != nullptr) {
      EXPECT_EQ(r.sample->data.data(), storage_before) << "copy " << id << " took other storage";
    }
    storage_before = r.sample->data.data();
    return std::make_pair(std::move(r.sample), faults);
  };
  // ThreadSanitizer's runtime now and then drops its shadow of the memory a program uses; the faults of
  // mapping that again would be counted as the copy's.
#if defined(__SANITIZE_THREAD__)
  const long fault_bound = std::numeric_limits<long>::max();
#else
  const long fault_bound = pages / 8;
#endif
  read_next(0, kImage);  // the first copy takes fresh memory
  for (int id = 1; id <= 3; ++id) {
    auto [sample, faults] = read_next(id, kImage);
    EXPECT_LT(faults, fault_bound) << "copy " << id << " went into fresh memory";
  }

  // A small sample kept by its reader holds no more than its bytes; the large storage is used again.
  auto [small, small_faults] = read_next(4, 1000);
  vyx::KeepDataPrefix(*small, 1000);
  EXPECT_EQ(small->data.size(), 1000u);
  EXPECT_LT(small->data.capacity(), 4096u);
  EXPECT_TRUE(std::equal(small->data.begin(), small->data.end(), ringtest::Pattern(1000, 4).begin()));
  auto [next, next_faults] = read_next(5, kImage);
  EXPECT_LT(next_faults, fault_bound);

  // Deleted after their reader: their storage is simply freed.
  reader.reset();
  small.reset();
  next.reset();
}
