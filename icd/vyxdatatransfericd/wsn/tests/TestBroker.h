/*
 * Implements every DataBrokerRegistration operation as a recorder. Each override hands its name
 * and arguments to record, which formats them as one text, throws if any text argument equals
 * "boom", and otherwise stores the text for lastCall. Results are fixed per operation and lean on
 * edge values: the int32 extremes, zero, negatives, empty strings and vectors, and a
 * thousand-element list. A mapping that loses range or content therefore shows up in the
 * comparison. The mutex lets calls recorded on a serving thread be read from another thread.
 */
#pragma once
// A broker stand-in for the mapping's tests: records each call with its arguments and answers with values
// that are easy to tell apart; a client id or stream "boom" makes the operation throw.

#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <limits>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

class TestBroker : public zan::vyx::datatransfer::DataBrokerRegistration {
public:
    using S = const std::string&;

    // "Operation(arg,arg,...)" of the last call.
    std::string lastCall() {
        // Locked because record may write last_ from the thread that serves requests while the
        // test reads it.
        std::lock_guard lock(mutex_);
        return last_;
    }

    void UpdateHeartbeat(S client_id) override { record("UpdateHeartbeat", client_id); }
    std::int32_t RegisterPublisher(S stream, std::int32_t latency, std::int32_t deadline, std::int32_t size,
                                   std::int32_t samples, bool checksum, S uri) override {
        record("RegisterPublisher", stream, latency, deadline, size, samples, checksum, uri);
        return 1;
    }
    // The comma operator runs record first, so a refused "boom" call throws before any result is
    // returned.
    std::int32_t UnregisterPublisher(S stream) override { return record("UnregisterPublisher", stream), -1; }
    void PublishData(S stream) override { record("PublishData", stream); }
    std::int32_t RegisterSubscriber(S uuid, S stream, S remote, std::int32_t latency, std::int32_t deadline) override {
        return record("RegisterSubscriber", uuid, stream, remote, latency, deadline), -2;
    }
    std::int32_t RegisterRemoteSubscriber(S broker, S uuid, S stream, std::int32_t latency,
                                          std::int32_t deadline) override {
        return record("RegisterRemoteSubscriber", broker, uuid, stream, latency, deadline), -3;
    }
    std::int32_t UnregisterSubscriber(S stream, S uuid) override {
        return record("UnregisterSubscriber", stream, uuid), -4;
    }
    std::int32_t get_max_data_sample_size(S stream) override {
        // The int32 maximum here and the minimum from get_heartbeat_timeout check that both ends
        // of the range cross the wire.
        return record("get_max_data_sample_size", stream), std::numeric_limits<std::int32_t>::max();
    }
    std::int32_t get_number_of_samples(S stream) override { return record("get_number_of_samples", stream), 0; }
    std::string get_publishing_uri(S stream) override {
        return record("get_publishing_uri", stream), "wsn.ps://*:5102/" + stream;
    }
    std::int32_t get_notification_port(S stream) override { return record("get_notification_port", stream), 5103; }
    std::vector<std::string> get_statistics(S stream) override {
        record("get_statistics", stream);
        // The fourth entry is built with an explicit length of 2 so its leading NUL stays in the
        // string; with the empty entry and the uint64 maximum text, it checks that strings are
        // carried byte for byte.
        return {"1734150000123", "2", "", std::string("\0\xff", 2), "18446744073709551615", "4", "wsn.rr://h:5001"};
    }
    std::int32_t get_heartbeat_interval() override { return record("get_heartbeat_interval"), 1; }
    std::int32_t get_heartbeat_timeout() override {
        return record("get_heartbeat_timeout"), std::numeric_limits<std::int32_t>::min();
    }
    bool get_compute_checksum(S stream) override { return record("get_compute_checksum", stream), true; }
    std::string get_shm_id(S stream) override { return record("get_shm_id", stream), "vyx-5001_" + stream; }
    std::string get_shm_full_path(S stream) override { return record("get_shm_full_path", stream), ""; }
    std::string get_broker_uri() override { return record("get_broker_uri"), "wsn.rr://host:5001"; }
    bool CheckPubRegistrationPermitted(S stream) override {
        return record("CheckPubRegistrationPermitted", stream), false;
    }
    bool CheckPublisherExists(S stream) override { return record("CheckPublisherExists", stream), true; }
    bool CheckRemotePublisherExists(S remote, S stream) override {
        return record("CheckRemotePublisherExists", remote, stream), false;
    }
    void UpdateStatistics(S stream, std::int32_t length, std::uint64_t timestamp) override {
        record("UpdateStatistics", stream, length, timestamp);
    }
    std::int32_t GetMaxPossibleBufferSize(std::int32_t size) override {
        // Integer division truncates toward zero: 10 gives 5 and -3 gives -1.
        return record("GetMaxPossibleBufferSize", size), size / 2;
    }
    std::vector<std::string> GetRegisteredStreams() override {
        record("GetRegisteredStreams");
        return {};
    }
    std::vector<std::string> GetConnectedBrokers() override {
        record("GetConnectedBrokers");
        return std::vector<std::string>(1000, "wsn.rr://other:5001");
    }

private:
    template <class A>
    static bool isBoom(const A& argument) {
        // Only text arguments can trip the refusal; ints, bools and the uint64 timestamp never do.
        if constexpr (std::is_convertible_v<A, std::string>) {
            return std::string(argument) == "boom";
        } else {
            return false;
        }
    }

    template <class... A>
    void record(const char* operation, const A&... arguments) {
        std::ostringstream text;
        text << operation << "(";
        // Empty before the first argument and a comma after it, so record("UnregisterSubscriber",
        // "s", "u") gives "UnregisterSubscriber(s,u)". With no arguments the fold is empty and the
        // separator goes unused. Bools print as 1 or 0.
        [[maybe_unused]] const char* separator = "";
        ((text << separator << arguments, separator = ","), ...);
        text << ")";
        // The check runs after formatting but before the store, so a refused call leaves last_
        // holding the previous call.
        if ((isBoom(arguments) || ...)) {
            throw std::runtime_error(std::string(operation) + " refused boom");
        }
        std::lock_guard lock(mutex_);
        last_ = text.str();
    }

    std::mutex mutex_;  // guards last_
    std::string last_;
};

}  // namespace test
