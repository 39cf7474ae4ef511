// user-subscriber URI STREAM COUNT: reads STREAM through the broker URI until COUNT samples arrived (at
// most 60 s) and checks that they come in order with exactly the bytes the publisher wrote.
#include "Pattern.h"

#include <vyx/VyxDataSubscriber.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s URI STREAM COUNT\n", argv[0]);
    return 2;
  }
  const int count = std::atoi(argv[3]);
  vyx::VyxLogger logger("user-subscriber");
  logger.SetLogLevel(3);
  vyx::VyxDataSubscriber subscriber(&logger);
  // Registration succeeds only when it returns 1; any other value ends the program with exit code
  // 3.
  if (subscriber.RegisterSubscriber(argv[1], argv[2], "", 2) != 1) {
    std::printf("register failed\n");
    return 3;
  }
  std::printf("registered\n");
  std::fflush(stdout);

  std::mutex mutex;
  std::condition_variable arrived;
  // The id and pattern index the next sample must carry; it starts at 0, as the publisher's first
  // sample is n = 0.
  int next = 0;
  bool bad = false;
  auto connection = subscriber.connect([&] {
    std::unique_ptr<vyx::DataSample> sample(subscriber.ReadData());
    if (!sample) {
      return;
    }
    // The lock covers the check and the increment, so the waiting main thread never sees `next`
    // halfway through a sample.
    std::lock_guard<std::mutex> lock(mutex);
    const std::vector<unsigned char> expected = user::Bytes(next);
    const std::vector<unsigned char> meta = user::Meta(next);
    // The data may be longer than the written length, so only the first Length(next) bytes are
    // compared; the metadata must match in length and bytes.
    const bool good = sample->sample_id == next && sample->data.size() >= expected.size() &&
                      std::equal(expected.begin(), expected.end(), sample->data.begin()) &&
                      sample->meta_data_length == static_cast<int>(meta.size()) &&
                      std::equal(meta.begin(), meta.end(), sample->meta_data.begin());
    if (!good) {
      std::printf("sample %d BAD (expected %d)\n", sample->sample_id, next);
      bad = true;
    }
    // It advances on a bad sample too, so the following sample is checked against its own index.
    ++next;
    arrived.notify_all();
  });
  bool complete = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Ends early once a sample is bad; on reaching 60 s without either condition, `complete` is
    // false.
    complete = arrived.wait_for(lock, std::chrono::seconds(60), [&] { return bad || next >= count; });
  }
  connection.disconnect();
  subscriber.UnregisterSubscriber();
  std::lock_guard<std::mutex> lock(mutex);
  // "ok" needs the wait to have ended by its condition, no bad sample and exactly COUNT samples:
  // with COUNT 5, a sixth arrival gives "received 6 bad".
  std::printf("received %d %s\n", next, complete && !bad && next == count ? "ok" : "bad");
  return complete && !bad && next == count ? 0 : 1;
}
