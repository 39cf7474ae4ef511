/*
 * Runs the soak-test child roles. One publishes at a fixed rate for a set time once enough
 * subscribers are registered. One checks each sample id for gaps, repeats and empty reads until it
 * is signalled. One waits until the broker answers. The stopping flag, set by SIGTERM or SIGINT,
 * ends the publisher's and subscriber's loops. Each role prints its result as one stdout line, and
 * the exit status carries the outcome.
 */
#include "Soak.h"

#include "BenchSupport.h"
#include "DataPath.h"

#include "vyx/VyxDataPublisher.h"
#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxLogger.h"
#include "vyx/VyxStatisticsClient.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace vyx::bench {

namespace {

// Set by the signal handler and read by the roles' loops without a lock.
std::atomic<bool> stopping{false};
void OnSignal(int) { stopping = true; }

/// A role ends its work on SIGTERM or SIGINT and logs warnings and above.
std::unique_ptr<VyxLogger> StartRole() {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  return ProgramLogger();
}

}  // namespace

int RunSoakPublisher(int argc, char** argv) {
  const Arguments args(argc, argv);
  const std::unique_ptr<VyxLogger> own_logger = StartRole();
  VyxLogger& logger = *own_logger;
  const std::string broker = args.Text("broker");
  const std::string stream = args.Text("stream");
  const auto size = static_cast<std::size_t>(args.Number("size", 1 << 20));
  const double rate = args.Real("rate", 100);
  const double seconds = args.Real("seconds", 600);
  VyxDataPublisher publisher(&logger);
  publisher.SetBufferSize(static_cast<int>(size), static_cast<int>(args.Number("slots", 8)));
  publisher.set_topic_id(2);
  if (publisher.RegisterPublisher(broker, stream, args.Has("checksum")) != 1) {
    std::printf("register failed\n");
    return 3;
  }
  std::printf("registered\n");
  std::fflush(stdout);
  const int wanted = static_cast<int>(args.Number("subscribers", 0));
  {
    // The subscriber count comes from the broker's statistics, polled every 50 ms. After 120 s
    // without enough subscribers the role exits with 4. Without --subscribers, wanted is 0, which
    // any count of zero or more already meets.
    VyxStatisticsClient statistics(&logger, broker);
    const std::int64_t give_up = NowNs() + 120'000'000'000;
    while (!stopping && statistics.GetStatistics(stream).num_subscribers < wanted) {
      if (NowNs() > give_up) {
        std::printf("subscribers missing\n");
        return 4;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  // Let the subscribers' notification subscriptions settle before the first sample they must see.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("publishing\n");
  std::fflush(stdout);

  std::vector<unsigned char> data(size);
  const std::vector<unsigned char> meta(64, 0x4D);
  // Example: rate 100 gives a 10 ms period and, over 600 s, 60000 samples. Sample id is due id
  // periods after start.
  const auto period = static_cast<std::int64_t>(1e9 / rate);
  const auto total = static_cast<long>(seconds * rate);
  std::int64_t start = NowNs();
  long late = 0;
  long id = 0;
  for (; id < total && !stopping; ++id) {
    const std::int64_t due = start + id * period;
    const std::int64_t now = NowNs();
    if (now < due) {
      std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
    } else if (now > due + period) {
      // Behind by more than a period: the schedule moves on instead of catching up in a burst, so the
      // rate never exceeds the one asked for.
      ++late;
      // Example: with a 10 ms period, id 50 is due at 500 ms but now is 520 ms. start moves 20 ms
      // later, so id 50 is due now and id 51 at 530 ms.
      start = now - id * period;
    }
    // One byte changes per sample, at id modulo size, so successive payloads differ.
    data[static_cast<std::size_t>(id) % size] = static_cast<unsigned char>(id);
    publisher.WriteData(static_cast<int>(id), data.data(), static_cast<int>(size), meta.data(),
                        static_cast<int>(meta.size()));
    publisher.PublishData();
  }
  // id is the number of samples written, which is below total when a signal ended the loop.
  std::printf("published %ld late %ld\n", id, late);
  std::fflush(stdout);
  // The subscribers read the last samples before the stream goes.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  publisher.UnregisterPublisher();
  return 0;
}

int RunSoakSubscriber(int argc, char** argv) {
  const Arguments args(argc, argv);
  const std::unique_ptr<VyxLogger> own_logger = StartRole();
  VyxLogger& logger = *own_logger;
  VyxDataSubscriber subscriber(&logger);
  if (subscriber.RegisterSubscriber(args.Text("broker"), args.Text("stream"), "",
                                    static_cast<int>(args.Number("reading-ms", 1))) != 1) {
    std::printf("register failed\n");
    return 3;
  }
  // The counters are shared by the callback and the final print, so both take the mutex.
  std::mutex mutex;
  long received = 0, first = -1, last = -1, lost = 0, backwards = 0, empty = 0;
  auto connection = subscriber.connect([&] {
    std::unique_ptr<DataSample> sample(subscriber.ReadData());
    std::lock_guard<std::mutex> lock(mutex);
    // A callback that finds no sample to read counts as empty.
    if (!sample) {
      ++empty;
      return;
    }
    const long id = sample->sample_id;
    // The first sample read only sets first. A gap adds the missing ids to lost: with last 7 and
    // id 10, ids 8 and 9 are counted. An id at or below last counts as backwards but still as
    // received, and last never goes down.
    if (first < 0) {
      first = id;
    } else if (id > last + 1) {
      lost += id - last - 1;
    } else if (id <= last) {
      ++backwards;
    }
    last = std::max(last, id);
    ++received;
  });
  std::printf("registered\n");
  std::fflush(stdout);
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  connection.disconnect();
  subscriber.UnregisterSubscriber();
  std::lock_guard<std::mutex> lock(mutex);
  std::printf("received %ld first %ld last %ld lost %ld backwards %ld empty %ld\n", received, first, last, lost,
              backwards, empty);
  // Status 0 only when no id was skipped or went backwards and no read came back empty.
  return lost == 0 && backwards == 0 && empty == 0 ? 0 : 1;
}

int RunWaitBroker(int argc, char** argv) {
  const Arguments args(argc, argv);
  const std::unique_ptr<VyxLogger> logger = ProgramLogger();  // configures the middleware's loggers too
  // Each attempt builds a new client and asks for the registered streams. A throw means no answer
  // yet, so it retries every 100 ms until --seconds (default 30) have passed, then returns status
  // 1.
  const std::int64_t give_up = NowNs() + static_cast<std::int64_t>(args.Real("seconds", 30) * 1e9);
  while (NowNs() < give_up) {
    try {
      VyxStatisticsClient client(logger.get(), args.Text("broker"));
      client.GetRegisteredStreams();
      return 0;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  return 1;
}

}  // namespace vyx::bench
