#include "vyx/VyxMemoryAccessor.h"

#include "AccessorTestSupport.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <vector>

// A writer process and a reader process pass samples through one ring. The writer tells the reader of
// each sample through a pipe (as the broker's notification would) and waits for its turn, so the ring
// wraps several times without overtaking. Its last sample has a byte changed after the write.
TEST(TwoProcesses, WriterAndReaderPassSamplesThroughARing) {
  constexpr int kSamples = 20;
  constexpr int kMax = 256 * 1024;
  auto length_of = [](int i) { return 1 + (i * 37 * 1024 + i) % kMax; };
  ringtest::TestRing ring(kMax, 4);
  // Opened before the writer can write, so that it starts with nothing unread.
  vyx::VyxMemoryAccessor reader(ring.name(), "stream1", nullptr, 60000, 1);
  ASSERT_TRUE(reader.get_is_initialized());

  int notify[2];
  int ack[2];
  ASSERT_EQ(::pipe(notify), 0);
  ASSERT_EQ(::pipe(ack), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(notify[0]);
    ::close(ack[1]);
    int status = 0;
    try {  // the child must never fall back into the test runner
      vyx::VyxMemoryAccessor writer(ring.name(), "stream1", nullptr, 0, 10);
      writer.SetSizeConstraints(kMax, 1500);
      writer.set_compute_checksum(true);
      status = writer.get_is_initialized() ? 0 : 2;
      for (int i = 0; i <= kSamples && status == 0; ++i) {
        ringtest::WriteSample(writer, i, length_of(i), 100);
        if (i == kSamples) {
          ring.slot(static_cast<std::size_t>(i % 4)).sample.data[7] ^= 0x40;
        }
        char token = 'n';
        char reply;
        if (::write(notify[1], &token, 1) != 1 || ::read(ack[0], &reply, 1) != 1) {
          status = 3;
        }
      }
    } catch (...) {
      status = 4;
    }
    ::_exit(status);
  }
  ::close(notify[1]);
  ::close(ack[0]);

  ringtest::Collector collector(reader, [&](const ringtest::Received&) {
    const char token = 'a';
    (void)!::write(ack[1], &token, 1);
  });
  reader.StartReading();
  char token;
  int notified = 0;
  while (::read(notify[0], &token, 1) == 1) {
    reader.NewData();
    ++notified;
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ASSERT_EQ(notified, kSamples + 1);
  ASSERT_TRUE(ringtest::WaitUntil([&] { return collector.size() == kSamples + 1; }));
  reader.StopReading();
  ::close(notify[0]);
  ::close(ack[1]);

  const auto items = collector.items();
  for (int i = 0; i < kSamples; ++i) {
    EXPECT_TRUE(ringtest::HoldsWrittenBytes(items[i], length_of(i), 100)) << i;
    EXPECT_EQ(items[i].writer_index, i);
  }
  EXPECT_FALSE(items[kSamples].sample);
  EXPECT_EQ(items[kSamples].writer_index, kSamples);
}

// Without checksums, a reader copying a slot that a writer in another process laps onto meanwhile gets a
// sample that is part old and part new. Such a copy counts as overtaken and is never handed out as data.
// The writer writes in short bursts with longer pauses between them, so that copies both meet writes and
// miss them, also where a write is slow (sanitizer builds): a sample announced in a burst is mostly gone by
// the time it is copied.
TEST(TwoProcesses, CopyOvertakenByTheWriterIsNeverHandedOut) {
  constexpr int kMax = 256 * 1024;
  constexpr int kPatterns = 16;  // sample ids cycle through these, whose bytes are made once
  for (const int slots : {1, 2}) {
    ringtest::TestRing ring(kMax, slots);
    vyx::VyxMemoryAccessor reader(ring.name(), "stream1", nullptr, 0, 1);
    ASSERT_TRUE(reader.get_is_initialized());
    int stop[2];
    ASSERT_EQ(::pipe(stop), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(stop[1]);
      int status = 0;
      try {
        vyx::VyxMemoryAccessor writer(ring.name(), "stream1", nullptr, 0, 10);
        writer.SetSizeConstraints(kMax, 1500);
        std::vector<std::vector<unsigned char>> data;
        std::vector<std::vector<unsigned char>> meta;
        for (int id = 0; id < kPatterns; ++id) {
          data.push_back(ringtest::Pattern(kMax, static_cast<unsigned>(id)));
          meta.push_back(ringtest::Pattern(16, ~static_cast<unsigned>(id)));
        }
        pollfd asked{stop[0], POLLIN, 0};
        for (int n = 0; n < 200000 && ::poll(&asked, 1, 0) == 0; ++n) {
          const int id = n % kPatterns;
          writer.WriteData(-1, 2, id, data[id].data(), kMax, meta[id].data(), 16, ringtest::NowMs());
          if (n % 8 == 7) {
            ::usleep(3000);
          }
        }
      } catch (...) {
        status = 4;
      }
      ::_exit(status);
    }
    ::close(stop[0]);

    std::atomic<int> handled{0};
    std::atomic<int> intact{0};
    std::atomic<int> torn{0};
    boost::signals2::scoped_connection connection = reader.DataAvailableSignal().connect([&] {
      const ringtest::Received r = ringtest::Take(reader);
      if (r.sample) {
        ++(ringtest::HoldsWrittenBytes(r, kMax) ? intact : torn);
      }
      ++handled;
    });
    reader.StartReading();
    // A bounded number of copies, each awaited. A notification counts only for a sample written beyond the
    // reader's place (the writer laps the reader, which goes on at the oldest or the newest sample): each
    // round gives one for every new write until a copy was made.
    long seen = 0;
    for (int round = 0; round < 400; ++round) {
      const int before = handled;
      const bool copied = ringtest::WaitUntil([&] {
        const long written = ring.writer_index().load();
        if (written > seen) {
          seen = written;
          reader.NewData();
        }
        return handled > before;
      });
      if (!copied) {
        break;
      }
    }
    reader.StopReading();
    connection.disconnect();
    (void)!::write(stop[1], "s", 1);
    ::close(stop[1]);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(torn, 0) << slots << " slots";
    EXPECT_GT(intact, 0) << slots << " slots";
    EXPECT_GE(handled, 400) << slots << " slots";
  }
}
