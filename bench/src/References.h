#pragma once

// What the data path is judged against, measured in the same run: plain memory copies of the same bytes,
// and bare ZeroMQ doing the same message work over loopback TCP.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vyx::bench {

/// MB/s of an ideal ring in one process: a writer thread copies each sample into the next of `slots`
/// buffers, `readers` threads each copy it out, and a slot is reused once every reader has copied it.
/// Only memcpy and the hand-over through atomics: the memory-copy limit of the same bytes.
double MemcpyRingMBps(std::size_t size, int readers, int samples, int slots);

/// Microseconds per request/reply round trip of 40-byte messages to an echo in another process.
double ZmqRoundTripUs(const std::string& self, const std::string& log, int calls);

/// Nanoseconds of each of `calls` such round trips started at `rate` per second, as the latency run paces
/// its samples (threads that sleep between messages wake more slowly than busy ones).
std::vector<std::int64_t> ZmqPacedRoundTripsNs(const std::string& self, const std::string& log, int calls,
                                               double rate);

/// MB/s of messages of `size` bytes from a sender process to this one (PUSH/PULL, sent without copying).
double ZmqBulkMBps(const std::string& self, const std::string& log, std::size_t size, int count, int warmup);

/// Child roles of the two above.
int RunZmqEcho(const std::string& endpoint);
int RunZmqSend(const std::string& endpoint, std::size_t size, int count);

}  // namespace vyx::bench
