#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSharedRing.h"

#include "RingTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>

namespace bip = boost::interprocess;

namespace {

// A segment name of this process that is removed however the test ends.
struct ScratchName {
  std::string name = "vyx-ringtest-scratch-" + std::to_string(::getpid());
  ScratchName() { bip::shared_memory_object::remove(name.c_str()); }
  ~ScratchName() { bip::shared_memory_object::remove(name.c_str()); }
};

}  // namespace

TEST(SharedRing, SegmentSize) {
  EXPECT_EQ(vyx::RingSegmentSize(1048576, 4), 5250380u);
  EXPECT_EQ(vyx::RingSegmentSize(1, 1), 3002u);
  EXPECT_EQ(vyx::RingSegmentSize(2147483647, 2147483647), 2147485147ull * 2147483648ull);
}

// The smallest segment a broker makes still holds its ring; the mode does not depend on the umask.
TEST(SharedRing, SmallestSegmentHoldsItsRingWithMode0664) {
  ScratchName scratch;
  const mode_t old_mask = ::umask(0077);
  auto segment = vyx::CreateRingSegment(scratch.name, 1, 1);
  ::umask(old_mask);
  EXPECT_EQ(segment->get_size(), 3002u);
  EXPECT_NO_THROW(vyx::BuildRing(*segment, "s", 1, 1));
  struct stat info {};
  ASSERT_EQ(::stat(("/dev/shm/" + scratch.name).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0664u);
  EXPECT_THROW(vyx::CreateRingSegment(scratch.name, 1, 1), bip::interprocess_exception);
}

// The areas of a new ring are made without writing them: they must read as zeros all the same, for areas
// of one byte to a large image, rings of one slot to many, and a stream name stored in a block of its own.
TEST(SharedRing, NewRingHoldsPrototypeSlots) {
  const struct {
    int size;
    int slots;
    std::string stream;
  } cases[] = {{4096, 5, "camera1"}, {1, 7, std::string(100, 'n')}, {17, 64, "x"}, {(1 << 20) + 3, 3, "c"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + " slots of " + std::to_string(c.size));
    ringtest::TestRing ring(c.size, c.slots, c.stream);
    EXPECT_EQ(ring.ring().capacity(), static_cast<std::size_t>(c.slots));
    EXPECT_EQ(ring.ring().size(), static_cast<std::size_t>(c.slots));
    EXPECT_EQ(ring.writer_index().load(), 0);
    for (std::size_t i = 0; i < static_cast<std::size_t>(c.slots); ++i) {
      const auto& slot = ring.slot(i);
      EXPECT_EQ(std::string(slot.data_stream_identifier.c_str()), c.stream);
      EXPECT_EQ(slot.checksum, 0u);
      EXPECT_EQ(slot.sample_length, c.size);
      EXPECT_EQ(slot.writer_index, -1);
      EXPECT_EQ(slot.timestamp, 0u);
      EXPECT_EQ(slot.sample.topic_id, 0);
      EXPECT_EQ(slot.sample.meta_data_length, 1024);
      EXPECT_EQ(slot.sample.sample_id, 0);
      ASSERT_EQ(slot.sample.meta_data.size(), 1024u);
      ASSERT_EQ(slot.sample.data.size(), static_cast<std::size_t>(c.size));
      EXPECT_EQ(std::count(slot.sample.meta_data.begin(), slot.sample.meta_data.end(), 0), 1024);
      EXPECT_EQ(std::count(slot.sample.data.begin(), slot.sample.data.end(), 0), c.size);
    }
    // Element i is storage slot i.
    EXPECT_EQ(&ring.ring()[c.slots - 1], &ring.ring()[0] + (c.slots - 1));
  }
}

TEST(SharedRing, BuildFailuresAreReported) {
  ScratchName scratch;
  vyx::ShmSegment segment(bip::create_only, scratch.name.c_str(), 64 * 1024);
  vyx::VyxCircularBuffer* ring = vyx::ConstructRing(segment, 4);
  EXPECT_THROW(vyx::ConstructRing(segment, 4), bip::interprocess_exception);
  EXPECT_THROW(vyx::FillRing(segment, *ring, "s", 1 << 20), bip::bad_alloc);
  vyx::ConstructWriterIndex(segment);
  EXPECT_THROW(vyx::ConstructWriterIndex(segment), bip::interprocess_exception);
}

TEST(Checksum, ZeroSample) {
  vyx::DataSample sample(0, 1024, 1);
  sample.meta_data_length = 0;
  EXPECT_EQ(vyx::VyxMemoryAccessor::ComputeChecksum(&sample), 0xFFFFFFFBu);

  ringtest::TestRing ring(1, 1);
  ring.slot(0).sample.meta_data_length = 0;
  EXPECT_EQ(vyx::VyxMemoryAccessor::ComputeChecksum(&ring.slot(0).sample), 0xFFFFFFFBu);
}

TEST(DataSample, NegativeLengthThrows) {
  EXPECT_THROW(vyx::DataSample(1, -1, 10), std::length_error);
  EXPECT_THROW(vyx::DataSample(1, 10, -1), std::length_error);
}

// Which parts of a slot the checksum covers: each case sets up its own slot, then changes one thing.
TEST(Checksum, CoversSamplePartOnly) {
  using Change = std::function<void(vyx::DataPacketShared&)>;
  struct Case {
    const char* what;
    Change setup;
    Change change;
    bool covered;
  };
  const Change none = [](vyx::DataPacketShared&) {};
  const std::vector<Case> cases = {
      {"topic_id", none, [](auto& s) { s.sample.topic_id = 2; }, true},
      {"meta_data_length", none, [](auto& s) { s.sample.meta_data_length = 10; }, true},
      {"sample_id", none, [](auto& s) { s.sample.sample_id = 7; }, true},
      {"metadata byte beyond meta_data_length", [](auto& s) { s.sample.meta_data_length = 10; },
       [](auto& s) { s.sample.meta_data[1023] = 1; }, true},
      {"data byte beyond sample_length", [](auto& s) { s.sample_length = 10; },
       [](auto& s) { s.sample.data[63] = 1; }, true},
      {"data_stream_identifier", none, [](auto& s) { s.data_stream_identifier = "other"; }, false},
      {"sample_length", none, [](auto& s) { s.sample_length = 3; }, false},
      {"writer_index", none, [](auto& s) { s.writer_index = 99; }, false},
      {"timestamp", none, [](auto& s) { s.timestamp = 12345; }, false},
  };
  ringtest::TestRing ring(64, static_cast<int>(cases.size()));
  // A reader's copy of an unchanged slot has the slot's checksum.
  vyx::DataSample copy(0, 1024, 64);
  EXPECT_EQ(vyx::VyxMemoryAccessor::ComputeChecksum(&copy),
            vyx::VyxMemoryAccessor::ComputeChecksum(&ring.slot(0).sample));

  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& slot = ring.slot(i);
    cases[i].setup(slot);
    const std::uint32_t before = vyx::VyxMemoryAccessor::ComputeChecksum(&slot.sample);
    cases[i].change(slot);
    const std::uint32_t after = vyx::VyxMemoryAccessor::ComputeChecksum(&slot.sample);
    EXPECT_EQ(after != before, cases[i].covered) << cases[i].what;
  }
}
