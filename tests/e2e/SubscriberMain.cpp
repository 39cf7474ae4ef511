// Test subscriber: registers for a stream and checks every sample it reads (order, bytes, metadata).
//   --broker URI --stream S [--remote URI] [--count N (0: until SIGTERM)] [--reading-ms F] [--stall]
//   [--timeout-s T] [--gaps (samples may be skipped, never go back)] [--unordered (bytes checked only)]
// Prints "registered" and "uuid <subscriber identifier>", then "sample <id> <length> ok" or
// "sample <id> BAD <why>" per sample, then statistics and "done ok|bad".
#include "Args.h"
#include "SamplePattern.h"

#include "vyx/VyxDataSubscriber.h"
#include "vyx/VyxStatisticsClient.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <iostream>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace {
std::atomic<bool> stop{false};
void OnSignal(int) { stop = true; }

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}
}  // namespace

int main(int argc, char** argv) {
  const vyx::e2e::Args args(argc, argv);
  // The library's log lines go to standard output too: each at once, as the tests follow them there.
  std::cout.setf(std::ios::unitbuf);
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  const std::string broker = args.Get("broker");
  const std::string stream = args.Get("stream");
  const int count = args.GetInt("count", 0);
  const bool stall = args.Has("stall");

  vyx::VyxLogger logger("e2e-subscriber");
  logger.SetLogLevel(args.Has("debug") ? 1 : 3);
  vyx::VyxDataSubscriber subscriber(&logger);
  const int rc = subscriber.RegisterSubscriber(broker, stream, args.Get("remote"), args.GetInt("reading-ms", 2));
  if (rc != 1) {
    Say("register failed " + std::to_string(rc));
    return 3;
  }
  Say("registered");
  Say("uuid " + subscriber.get_subscriber_uuid());

  std::mutex mutex;
  std::condition_variable changed;
  int received = 0;
  int last_id = -1;
  bool bad = false;
  auto connection = subscriber.connect([&] {
    if (stall) {
      Say("stalled");
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return;
    }
    std::unique_ptr<vyx::DataSample> sample(subscriber.ReadData());
    if (!sample) {
      return;
    }
    const auto header = vyx::e2e::ParseMeta(sample->meta_data, sample->meta_data_length);
    std::string verdict = "ok";
    if (!header) {
      verdict = "BAD metadata";
    } else if (header->id != sample->sample_id) {
      verdict = "BAD sample_id " + std::to_string(sample->sample_id);
    } else if (last_id >= 0 && !args.Has("unordered") &&
               (args.Has("gaps") ? header->id < last_id : header->id != last_id + 1)) {
      verdict = "BAD order after " + std::to_string(last_id);
    } else if (sample->topic_id != 2) {
      verdict = "BAD topic_id " + std::to_string(sample->topic_id);
    } else if (header->length < 0 || static_cast<std::size_t>(header->length) > sample->data.size() ||
               !std::equal(sample->data.begin(), sample->data.begin() + header->length,
                           vyx::e2e::SampleData(header->id, header->length).begin())) {
      verdict = "BAD data";
    }
    const int id = header ? header->id : -1;
    Say("sample " + std::to_string(id) + " " + std::to_string(header ? header->length : -1) + " " + verdict);
    std::lock_guard<std::mutex> lock(mutex);
    bad = bad || verdict != "ok";
    last_id = id;
    ++received;
    changed.notify_all();
  });

  {
    std::unique_lock<std::mutex> lock(mutex);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.GetInt("timeout-s", 60));
    while (!stop && (count == 0 || received < count) && std::chrono::steady_clock::now() < deadline) {
      changed.wait_for(lock, std::chrono::milliseconds(20));
    }
  }
  stop = true;  // a stalled slot returns
  const vyx::VyxStatistics statistics = subscriber.get_statistics();
  Say("statistics samples=" + std::to_string(statistics.total_samples) +
      " bytes=" + std::to_string(statistics.total_bytes) +
      " subscribers=" + std::to_string(statistics.num_subscribers) +
      " capacity=" + std::to_string(statistics.queue_capacity) + " broker=" + statistics.originating_broker);
  {
    vyx::VyxStatisticsClient client(&logger, broker);
    std::string streams;
    for (const auto& s : client.GetRegisteredStreams()) {
      streams += s + ",";
    }
    Say("streams " + streams);
  }
  connection.disconnect();
  subscriber.UnregisterSubscriber();
  std::lock_guard<std::mutex> lock(mutex);
  const bool complete = count == 0 || received >= count;
  Say(std::string("done ") + (bad || !complete ? "bad" : "ok") + " " + std::to_string(received));
  return bad || !complete ? 1 : 0;
}
