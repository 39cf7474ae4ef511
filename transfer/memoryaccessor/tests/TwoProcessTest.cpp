#include "vyx/VyxMemoryAccessor.h"

#include "AccessorTestSupport.h"
#include "RingTestSupport.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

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
