// The data type's name while another thread loads a library with generated protobuf code.
//
// The static initialisers of such a library (a middleware plugin, loaded by dlopen while the process runs:
// a viewer's remote-control server loads its interface's plugin on the server thread) add its files to
// protobuf's generated database, and take no lock for it. A descriptor built lazily on another thread at
// the same time reads and reorganises that database: a viewer whose first sample reached get_data_type_str
// on the ring's reader thread while its remote-control plugin loaded crashed in protobuf
// (EncodedDescriptorDatabase::DescriptorIndex::EnsureFlat). Here a thread adds files as those initialisers
// do, without end, while the decoder's first get_data_type_str of the process runs, in a child process of
// its own (the first call of the process is the one that would build the descriptor).
#include "vyx/VyxEncDecImage2D.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <thread>

namespace {

// Files added before the first call: the more there are, the longer a lookup reorganises the database
// while the adding goes on.
constexpr int kFilesBefore = 20000;

/// Adds generated files of its own to protobuf's generated database, as a loading library does, until
/// `stop`; counts them in `added`.
void AddGeneratedFiles(const std::atomic<bool>& stop, std::atomic<int>& added) {
  // The database keeps pointers into the encoded files: they live until the process ends.
  auto* kept = new std::deque<std::string>;
  for (int n = 0; !stop.load(); ++n) {
    google::protobuf::FileDescriptorProto file;
    file.set_name("vyx_descriptor_race/file" + std::to_string(n) + ".proto");
    file.set_package("vyx_descriptor_race");
    file.add_message_type()->set_name("Message" + std::to_string(n));
    kept->push_back(file.SerializeAsString());
    google::protobuf::DescriptorPool::InternalAddGeneratedFile(kept->back().data(),
                                                               static_cast<int>(kept->back().size()));
    added.fetch_add(1);
  }
}

/// The child's body: exits 0 when the first name came back right while files were being added.
[[noreturn]] void FirstDataTypeNameWhileALibraryLoads() {
  alarm(60);  // a corrupted database may also make a lookup loop for ever
  std::atomic<bool> stop{false};
  std::atomic<int> added{0};
  std::thread loader(AddGeneratedFiles, std::cref(stop), std::ref(added));
  while (added.load() < kFilesBefore) {
    std::this_thread::yield();
  }
  VyxEncDecImage2D decoder;  // a default message: data type 0
  const std::string name = decoder.get_data_type_str();
  stop = true;
  loader.join();
  std::_Exit(name == "UINT8" ? 0 : 2);
}

TEST(VyxEncDecDescriptorRace, FirstDataTypeNameWhileAnotherThreadLoadsGeneratedProtobufCodeIsRightAndDoesNotCrash) {
  // A new process that runs only this test: nothing of this process has built the descriptor yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstDataTypeNameWhileALibraryLoads(), testing::ExitedWithCode(0), "");
}

}  // namespace
