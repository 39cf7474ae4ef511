/*
 * Measures the reference rows in two ways. The first is an in-process ring where one writer thread
 * and reader threads pass memcpy copies, handing over only through atomic counters. The second is
 * ZeroMQ round trips and bulk transfer against a child process started with the zmq-echo or
 * zmq-send role arguments, which RunZmqEcho and RunZmqSend serve. The public functions turn
 * measured nanoseconds into MB/s or microseconds. Each ZeroMQ measurement makes its own context,
 * socket and child, and calls Wait on the child before returning.
 */
#include "References.h"

#include "BenchSupport.h"

#include <sched.h>

#include <zmq.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <numeric>
#include <thread>
#include <vector>

namespace vyx::bench {

namespace {

// Waiting without a lock: spinning, then yielding the processor. With fewer processors than threads the
// thread waited for may need this one, so the spin is short there.
int SpinLimit(int threads) {
  // sched_getaffinity counts the processors this process may run on, and one is assumed if the
  // call fails. Example: 8 allowed processors and 3 threads give 20000 spins; 2 processors and 3
  // threads give 100.
  cpu_set_t set;
  CPU_ZERO(&set);
  const int processors = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  return processors > threads ? 20000 : 100;
}

template <class Done>
void WaitFor(Done done, int spin_limit) {
  // Each failed check of done is one spin. Up to spin_limit spins use the pause hint and keep the
  // core; after that each check first yields the processor.
  for (int spins = 0; !done(); ++spins) {
    if (spins > spin_limit) {
      std::this_thread::yield();
    } else {
      __builtin_ia32_pause();
    }
  }
}

double MemcpyRingOnce(std::size_t size, int readers, int samples, int slots) {
  const std::vector<unsigned char> source(size, 0x5A);
  std::vector<std::vector<unsigned char>> ring(static_cast<std::size_t>(slots), std::vector<unsigned char>(size, 1));
  std::vector<std::vector<unsigned char>> targets(static_cast<std::size_t>(readers),
                                                  std::vector<unsigned char>(size, 2));
  // written counts samples put in the ring, so sample i may be read once written > i. copied[r]
  // counts the samples reader r has copied out. The release stores paired with acquire loads make
  // the bytes copied before a count visible to the thread that sees that count.
  std::atomic<int> written{0};
  std::unique_ptr<std::atomic<int>[]> copied(new std::atomic<int>[static_cast<std::size_t>(readers)]);
  for (int r = 0; r < readers; ++r) {
    copied[r] = 0;
  }
  std::atomic<std::int64_t> end{0};
  const int spin_limit = SpinLimit(readers + 1);
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      for (int i = 0; i < samples; ++i) {
        WaitFor([&] { return written.load(std::memory_order_acquire) > i; }, spin_limit);
        std::memcpy(targets[r].data(), ring[static_cast<std::size_t>(i % slots)].data(), size);
        copied[r].store(i + 1, std::memory_order_release);
      }
      std::int64_t now = NowNs();
      // Each reader raises end to its own finish time if that is later, so after the joins end is
      // the finish of the last reader. compare_exchange_weak reloads seen on failure, and the loop
      // stops once end is already at least now.
      std::int64_t seen = end.load();
      while (now > seen && !end.compare_exchange_weak(seen, now)) {
      }
    });
  }
  const std::int64_t start = NowNs();
  for (int i = 0; i < samples; ++i) {
    WaitFor([&] {
      for (int r = 0; r < readers; ++r) {
        // Slot i % slots last held sample i - slots, so every reader must have copied that one,
        // which means copied[r] >= i - slots + 1. Example: with slots 4 and i 6, samples 0 to 2
        // must be copied. For i < slots the bound is at most zero and nothing waits.
        if (copied[r].load(std::memory_order_acquire) < i - slots + 1) {
          return false;
        }
      }
      return true;
    }, spin_limit);
    std::memcpy(ring[static_cast<std::size_t>(i % slots)].data(), source.data(), size);
    written.store(i + 1, std::memory_order_release);
  }
  for (auto& t : threads) {
    t.join();
  }
  // Counts the bytes of one copy per sample, not per reader. Example: size 1e6, 1000 samples and
  // 0.5 s from start to the last reader's end give 1e9 / 1e6 / 0.5 = 2000 MB/s.
  return static_cast<double>(size) * samples / 1e6 / (static_cast<double>(end - start) / 1e9);
}

}  // namespace

double MemcpyRingMBps(std::size_t size, int readers, int samples, int slots) {
  double best = 0;
  // The fastest of three full runs is kept.
  for (int i = 0; i < 3; ++i) {
    best = std::max(best, MemcpyRingOnce(size, readers, samples, slots));
  }
  return best;
}

namespace {

// Request/reply round trips of 40-byte messages to an echo in another process, after 200 to warm up;
// `pause` runs before each timed one. Nanoseconds of each.
std::vector<std::int64_t> ZmqRoundTrips(const std::string& self, const std::string& log, int calls,
                                        const std::function<void(int)>& pause) {
  const std::string endpoint = "tcp://127.0.0.1:" + std::to_string(FreePort());
  Child echo(self, {"--role", "zmq-echo", "--endpoint", endpoint}, log);
  zmq::context_t context;
  zmq::socket_t request(context, zmq::socket_type::req);
  request.connect(endpoint);
  const std::string body(40, 'r');
  // A REQ socket must alternate send and receive, so each call takes its reply before the next
  // send.
  auto once = [&](const std::string& text) {
    request.send(zmq::buffer(text), zmq::send_flags::none);
    zmq::message_t reply;
    (void)request.recv(reply);
  };
  for (int i = 0; i < 200; ++i) {
    once(body);
  }
  std::vector<std::int64_t> ns;
  ns.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < calls; ++i) {
    // pause runs before start is taken, so any sleep it does is not part of the measured round
    // trip.
    pause(i);
    const std::int64_t start = NowNs();
    once(body);
    ns.push_back(NowNs() - start);
  }
  // The echo replies to "quit" and then returns, so this last receive completes and the child can
  // end before Wait.
  once("quit");
  echo.Wait(2000);
  return ns;
}

}  // namespace

double ZmqRoundTripUs(const std::string& self, const std::string& log, int calls) {
  const auto ns = ZmqRoundTrips(self, log, calls, [](int) {});
  // Mean of the round trips: the sum in ns, divided by 1e3 to get microseconds, then by calls.
  return static_cast<double>(std::accumulate(ns.begin(), ns.end(), std::int64_t{0})) / 1e3 / calls;
}

std::vector<std::int64_t> ZmqPacedRoundTripsNs(const std::string& self, const std::string& log, int calls,
                                               double rate) {
  // Call i waits until begin plus (i + 1) periods, an absolute schedule, so one slow round trip
  // does not push back the later ones. Example: rate 1000 gives 1 ms, and call 9 starts no earlier
  // than 10 ms after begin. begin is taken before the echo starts and warms up, so the first
  // deadlines may already be past and those calls go at once.
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
  const auto begin = std::chrono::steady_clock::now();
  return ZmqRoundTrips(self, log, calls, [&](int i) { std::this_thread::sleep_until(begin + period * (i + 1)); });
}

double ZmqBulkMBps(const std::string& self, const std::string& log, std::size_t size, int count, int warmup) {
  zmq::context_t context;
  zmq::socket_t pull(context, zmq::socket_type::pull);
  // A receive high-water mark of 4, together with the sender's send mark of 4, keeps only a few
  // messages queued on each side.
  pull.set(zmq::sockopt::rcvhwm, 4);
  // The system picks the port, and last_endpoint gives the address passed to the sender.
  pull.bind("tcp://127.0.0.1:*");
  const std::string endpoint = pull.get(zmq::sockopt::last_endpoint);
  Child sender(self,
               {"--role", "zmq-send", "--endpoint", endpoint, "--size", std::to_string(size), "--count",
                std::to_string(count + warmup)},
               log);
  std::int64_t start = 0;
  for (int i = 0; i < count + warmup; ++i) {
    zmq::message_t message;
    (void)pull.recv(message);
    // The clock starts when the last warm-up message arrives, so exactly count messages are timed.
    // Example: with warmup 10 and count 100, timing starts at the 10th message and covers the next
    // 100. Setting start needs warmup of at least 1.
    if (i == warmup - 1) {
      start = NowNs();
    }
  }
  const double seconds = static_cast<double>(NowNs() - start) / 1e9;
  sender.Wait(5000);
  return static_cast<double>(size) * count / 1e6 / seconds;
}

int RunZmqEcho(const std::string& endpoint) {
  zmq::context_t context;
  zmq::socket_t reply(context, zmq::socket_type::rep);
  reply.bind(endpoint);
  for (;;) {
    zmq::message_t message;
    (void)reply.recv(message);
    const bool quit = message.to_string_view() == "quit";
    // The reply goes out before the quit check ends the loop, so the requester's last receive
    // completes.
    reply.send(message, zmq::send_flags::none);
    if (quit) {
      return 0;
    }
  }
}

int RunZmqSend(const std::string& endpoint, std::size_t size, int count) {
  zmq::context_t context;
  zmq::socket_t push(context, zmq::socket_type::push);
  push.set(zmq::sockopt::sndhwm, 4);
  // A linger of 5000 ms lets queued messages still leave when the socket closes at return, rather
  // than being dropped at once.
  push.set(zmq::sockopt::linger, 5000);
  push.connect(endpoint);
  // Sent without copying: the buffer never changes and outlives every message that refers to it.
  static std::vector<unsigned char> buffer;
  buffer.assign(size, 0x3C);
  for (int i = 0; i < count; ++i) {
    // The no-op free function leaves the buffer alone when ZeroMQ releases each message.
    zmq::message_t message(buffer.data(), buffer.size(), [](void*, void*) {}, nullptr);
    push.send(message, zmq::send_flags::none);
  }
  return 0;
}

}  // namespace vyx::bench
