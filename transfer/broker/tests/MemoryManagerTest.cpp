/*
 * Exercises the broker's shared-memory segment manager against real POSIX shared memory under
 * /dev/shm. Each segment holds a ring named "vyxcb" and a writer index named "WriterIndex", which
 * the tests reopen through Boost.Interprocess to check what another process would see. The tests
 * cover the naming and size arithmetic, the refusal codes of CreateSharedMemory, and cleanup when
 * reserving room fails. They also cover taking over or replacing objects left under a segment's
 * name, and streams whose segment was removed from outside.
 */
#include "vyx/VyxMemoryManager.h"

#include "vyx/VyxMemoryAccessor.h"
#include "vyx/VyxSharedRing.h"

#include <gtest/gtest.h>

#include <boost/interprocess/shared_memory_object.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/mman.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <future>
#include <vector>

namespace {

namespace bip = boost::interprocess;

// A port string of its own per test process, so that parallel tests never share a segment name.
std::string UniquePort() { return "t" + std::to_string(::getpid()); }

class MemoryManagerTest : public ::testing::Test {
protected:
  void TearDown() override {
    // Cleans up every stream name the fixture tests use, deleting through the manager and then
    // unlinking the file directly with errors ignored, so a failed test leaves nothing for the
    // next one.
    for (const char* stream : {"camera1", "cam2", "dir"}) {
      manager.DeleteSharedMemory(stream);
      std::error_code ec;
      std::filesystem::remove(manager.get_shm_full_path(stream), ec);
    }
  }
  vyx::VyxMemoryManager manager{nullptr, UniquePort()};
};

// Segment ids are "vyx-" plus the port, "_" and the stream name, and the full path places that id
// under /dev/shm.
TEST(MemoryManager, NamesAndSizes) {
  vyx::VyxMemoryManager manager(nullptr, "5001");
  EXPECT_EQ(manager.get_shm_id("camera1"), "vyx-5001_camera1");
  EXPECT_EQ(manager.get_shm_full_path("camera1"), "/dev/shm/vyx-5001_camera1");
  // The size is (sample size + 1500) × (slots + 1); for example (1048576 + 1500) × 5 = 5250380 and
  // (1 + 1500) × 2 = 3002.
  EXPECT_EQ(vyx::VyxMemoryManager::SegmentSize(1048576, 4), 5250380u);
  EXPECT_EQ(vyx::VyxMemoryManager::SegmentSize(1, 1), 3002u);
  // The product is computed in 64 bits, so the largest int inputs give the exact value instead of
  // wrapping.
  EXPECT_EQ(vyx::VyxMemoryManager::SegmentSize(INT_MAX, INT_MAX), (uint64_t{INT_MAX} + 1500) * (uint64_t{INT_MAX} + 1));
}

TEST(MemoryManager, MaxPossibleBufferSizeNeverDividesByZeroOrWraps) {
  struct Case {
    uint64_t free_bytes;
    int sample_size;
    int expected;
  };
  // The expected values follow free bytes / (sample size + 1500) − 1: 8318150656 / 1050076 is
  // 7921, giving 7920, and 1e9 / 1050076 is 952, giving 951. Non-positive sample sizes give 0, and
  // the result is capped at INT_MAX.
  const Case cases[] = {
      {8318150656ull, 1048576, 7920},
      {1000000000ull, 1048576, 951},
      {2 * (1048576ull + 1500) - 1, 1048576, 0},  // less than two slots' worth
      {1000000000ull, 0, 0},
      {1000000000ull, -1500, 0},
      {1000000000ull, -1499, 0},
      {1000000000ull, INT_MIN, 0},
      {UINT64_MAX, 1, INT_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vyx::VyxMemoryManager::MaxBufferSizeFor(c.free_bytes, c.sample_size), c.expected)
        << c.free_bytes << " / " << c.sample_size;
  }
  vyx::VyxMemoryManager manager(nullptr, "5001");
  EXPECT_EQ(manager.GetMaxPossibleBufferSize(-1500), 0);
  EXPECT_GT(manager.GetAvailableSpace(), 0u);
}

TEST_F(MemoryManagerTest, CreatesRingAndDeletesItOnce) {
  // A return value of 1 means created. The file on disk must have exactly SegmentSize bytes and
  // mode 0664.
  ASSERT_EQ(manager.CreateSharedMemory("camera1", 4096, 5), 1);
  const std::string path = manager.get_shm_full_path("camera1");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), vyx::VyxMemoryManager::SegmentSize(4096, 5));
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_TRUE(manager.CheckIfShmExists("camera1"));
  EXPECT_EQ(manager.get_max_data_sample_size("camera1"), 4096);
  EXPECT_EQ(manager.get_number_of_samples("camera1"), 5);

  vyx::VyxMemoryAccessor* accessor = manager.get_memory_accessor("camera1");
  ASSERT_NE(accessor, nullptr);
  EXPECT_TRUE(accessor->get_is_initialized());

  // The ring as another process sees it.
  bip::managed_shared_memory view(bip::open_only, manager.get_shm_id("camera1").c_str());
  // These lookups use the names the manager builds the ring and index under. A null result means
  // the segment was not fully built.
  auto* ring = view.find<vyx::VyxCircularBuffer>("vyxcb").first;
  auto* index = view.find<vyx::SharedWriterIndex>("WriterIndex").first;
  ASSERT_NE(ring, nullptr);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(ring->capacity(), 5u);
  // The ring is created full: size equals capacity, the writer index starts at 0, and the last
  // slot already carries the stream name and a data buffer of the full sample size.
  EXPECT_EQ(ring->size(), 5u);
  EXPECT_EQ(index->load(), 0);
  EXPECT_EQ(std::string((*ring)[4].data_stream_identifier.c_str()), "camera1");
  EXPECT_EQ((*ring)[4].sample.data.size(), 4096u);

  EXPECT_TRUE(manager.DeleteSharedMemory("camera1"));
  // A second delete of the same stream reports false, and every query then answers -1 or null.
  EXPECT_FALSE(manager.DeleteSharedMemory("camera1"));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(manager.CheckIfShmExists("camera1"));
  EXPECT_EQ(manager.get_max_data_sample_size("camera1"), -1);
  EXPECT_EQ(manager.get_number_of_samples("camera1"), -1);
  EXPECT_EQ(manager.get_memory_accessor("camera1"), nullptr);
}

TEST_F(MemoryManagerTest, RefusalsCreateNothing) {
  struct Case {
    int size;
    int slots;
    int expected;
  };
  // Non-positive sizes or slot counts give -1, and a ring whose size cannot be represented gives
  // -2. No case may leave a segment or a file behind.
  const Case cases[] = {
      {0, 4, -1},
      {1024, 0, -1},
      {-5, 4, -1},
      {1024, -1, -1},
      {INT_MAX, INT_MAX, -2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(manager.CreateSharedMemory("camera1", c.size, c.slots), c.expected) << c.size << " x " << c.slots;
    EXPECT_FALSE(manager.CheckIfShmExists("camera1"));
    EXPECT_FALSE(std::filesystem::exists(manager.get_shm_full_path("camera1")));
  }
}

TEST_F(MemoryManagerTest, NameThatCannotBeFreedGivesMinusFour) {
  // A directory in /dev/shm holds the name: it can neither be opened as a segment nor removed.
  const std::string path = manager.get_shm_full_path("dir");
  // A directory under the segment's path blocks both opening and removal, which CreateSharedMemory
  // reports as -4.
  ASSERT_TRUE(std::filesystem::create_directory(path));
  EXPECT_EQ(manager.CreateSharedMemory("dir", 1024, 2), -4);
  EXPECT_FALSE(manager.CheckIfShmExists("dir"));
  std::filesystem::remove(path);
}

TEST_F(MemoryManagerTest, SegmentWhoseRoomCannotBeReservedLeavesNothingBehind) {
  // A file size limit below the ring's size makes the reservation fail after the name was made, as a full
  // shared-memory folder does.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ is ignored so that growing past the file size limit fails with an error rather than
  // killing the test process.
  const auto disposition = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limited = before;
  // The limit is 1 MiB, well below the two 4 MiB slots the ring needs.
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const int rc = manager.CreateSharedMemory("camera1", 4 << 20, 2);
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, disposition);
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(manager.CheckIfShmExists("camera1"));
  EXPECT_FALSE(std::filesystem::exists(manager.get_shm_full_path("camera1")));
  // The same creation succeeds once the limit is lifted, which shows the failed attempt left no
  // trace that blocks the name.
  EXPECT_EQ(manager.CreateSharedMemory("camera1", 4 << 20, 2), 1);
}

TEST_F(MemoryManagerTest, LeftOverSegmentIsTakenOverOnlyWhenItsRingFits) {
  struct Case {
    int size;
    int slots;
    bool taken_over;
  };
  // Only a left-over ring with the same sample size and slot count (2048 × 3) is kept. Every other
  // shape is rebuilt, which resets the writer index.
  const Case cases[] = {{2048, 3, true}, {4096, 3, false}, {2048, 5, false}, {1024, 3, false}};
  const std::string shm_id = manager.get_shm_id("cam2");
  for (const Case& c : cases) {
    {
      // What an earlier broker process on the same port left behind, with a mark in its writer index.
      auto left = vyx::CreateRingSegment(shm_id, 2048, 3);
      vyx::BuildRing(*left, "cam2", 2048, 3);
      // The value 7 marks the old ring, so the check after creation can tell reuse (7) from a
      // rebuild (0).
      left->find<vyx::SharedWriterIndex>("WriterIndex").first->store(7);
    }
    ASSERT_EQ(manager.CreateSharedMemory("cam2", c.size, c.slots), 1) << c.size << " x " << c.slots;
    bip::managed_shared_memory view(bip::open_only, shm_id.c_str());
    auto* ring = view.find<vyx::VyxCircularBuffer>("vyxcb").first;
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->capacity(), static_cast<std::size_t>(c.slots));
    for (const auto& slot : *ring) {
      EXPECT_EQ(slot.sample.data.size(), static_cast<std::size_t>(c.size));
    }
    EXPECT_EQ(view.find<vyx::SharedWriterIndex>("WriterIndex").first->load(), c.taken_over ? 7 : 0);
    EXPECT_TRUE(manager.DeleteSharedMemory("cam2"));
  }
}

// A segment an earlier broker left behind stays claimable while a creation for its stream runs; a creation
// that fails leaves it to the removal of segments nobody reclaimed, which one that succeeds does not touch.
TEST(MemoryManager, LeftOverSegmentOfAFailedCreationIsStillRemoved) {
  struct Case {
    int size;
    int slots;
    int expected;
  };
  const Case cases[] = {{2000000000, 1000, -2}, {0, 3, -1}, {2048, 3, 1}};
  for (const Case& c : cases) {
    // The extra suffix keeps this port apart from any fixture manager of the same process.
    const std::string port = UniquePort() + "l";
    const std::string shm_id = vyx::VyxMemoryManager(nullptr, port).get_shm_id("cam2");
    {
      auto left = vyx::CreateRingSegment(shm_id, 2048, 3);
      vyx::BuildRing(*left, "cam2", 2048, 3);
    }
    // A manager constructed after the left-over segment exists must report it as left over.
    vyx::VyxMemoryManager restarted(nullptr, port);
    ASSERT_TRUE(restarted.HasLeftOverSegments());
    EXPECT_EQ(restarted.CreateSharedMemory("cam2", c.size, c.slots), c.expected) << c.size << " x " << c.slots;
    restarted.RemoveLeftOverSegments();
    const std::string path = restarted.get_shm_full_path("cam2");
    // The file survives cleanup only when creation succeeded and so claimed the segment; a failed
    // creation leaves it for RemoveLeftOverSegments.
    EXPECT_EQ(std::filesystem::exists(path), c.expected == 1) << c.size << " x " << c.slots;
    restarted.DeleteSharedMemory("cam2");
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
}

// Writes an object under the segment name as any local user could: the given length, the given first word.
void PlantObject(const std::string& shm_id, off_t length, const std::vector<std::uint32_t>& head) {
  // POSIX shm_open names map to files under /dev/shm, so the leading slash addresses the same
  // object as the segment id. O_TRUNC discards any earlier content.
  const int fd = ::shm_open(("/" + shm_id).c_str(), O_RDWR | O_CREAT | O_TRUNC, 0664);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, length), 0);
  if (!head.empty()) {
    ASSERT_EQ(::pwrite(fd, head.data(), head.size() * sizeof(std::uint32_t), 0),
              static_cast<ssize_t>(head.size() * sizeof(std::uint32_t)));
  }
  ::close(fd);
}

TEST_F(MemoryManagerTest, UnusableObjectUnderTheNameIsReplacedWithoutWaiting) {
  const std::string shm_id = manager.get_shm_id("cam2");
  const off_t size = static_cast<off_t>(vyx::VyxMemoryManager::SegmentSize(2048, 3));
  struct Case {
    const char* what;
    off_t length;
    std::vector<std::uint32_t> head;
  };
  const Case cases[] = {
      {"empty", 0, {}},
      {"zero-filled, the segment's size", size, {}},
      {"header of a segment still being built", size, {1}},
      {"header of a failed segment", size, {3}},
      {"one byte", 1, {}},
      {"finished header, another size", size + 4096, {2}},
  };
  for (const Case& c : cases) {
    PlantObject(shm_id, c.length, c.head);
    // Opening such an object with the segment library waits for minutes; the creation must not.
    auto created = std::async(std::launch::async, [&] { return manager.CreateSharedMemory("cam2", 2048, 3); });
    ASSERT_EQ(created.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.what;
    ASSERT_EQ(created.get(), 1) << c.what;
    bip::managed_shared_memory view(bip::open_only, shm_id.c_str());
    auto* ring = view.find<vyx::VyxCircularBuffer>("vyxcb").first;
    ASSERT_NE(ring, nullptr) << c.what;
    EXPECT_EQ(ring->capacity(), 3u) << c.what;
    EXPECT_EQ(view.find<vyx::SharedWriterIndex>("WriterIndex").first->load(), 0) << c.what;
    EXPECT_TRUE(manager.DeleteSharedMemory("cam2"));
  }
}

TEST_F(MemoryManagerTest, SegmentRemovedFromOutsideDoesNotWedgeTheStream) {
  ASSERT_EQ(manager.CreateSharedMemory("camera1", 1024, 2), 1);
  // This removes the segment behind the manager's back while the manager still records the stream.
  ASSERT_TRUE(bip::shared_memory_object::remove(manager.get_shm_id("camera1").c_str()));
  // The delete still succeeds and clears the record, which the recreation below depends on.
  EXPECT_TRUE(manager.DeleteSharedMemory("camera1"));
  EXPECT_FALSE(manager.CheckIfShmExists("camera1"));
  EXPECT_EQ(manager.CreateSharedMemory("camera1", 1024, 2), 1);
}

}  // namespace
