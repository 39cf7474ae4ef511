// Behaviour of the client library that needs no broker: URI rule, configuration, statistics list,
// heartbeat start/stop, the thread helpers and the calls that must refuse before any broker contact.
#include "TestSupport.h"

#include "ClientThreads.h"
#include "SegmentName.h"

#include "vyx/VyxDataTransferFactory.h"
#include "vyx/VyxStatisticsClient.h"

#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <regex>
#include <set>

namespace {

using vyx::test::CapturedLog;
using vyx::test::ConfigDir;

// Levels as CapturedLog reports them, the log4cplus level divided by 10000; on the same scale the
// literals 1 and 2 used below are DEBUG and INFO.
constexpr int WARN = 3;
constexpr int ERROR = 4;

// Inherits the constructors and makes the protected reply_time public, so the tests can read what
// the constructor took from datatransferlib.ini.
class PublisherProbe : public vyx::VyxDataPublisher {
public:
  using VyxDataPublisher::VyxDataPublisher;
  using VyxDataPublisher::reply_time;
};

// Like PublisherProbe, but also exposes max_age_data_sample; the constructor fills both fields
// from the ini file.
class SubscriberProbe : public vyx::VyxDataSubscriber {
public:
  using VyxDataSubscriber::VyxDataSubscriber;
  using VyxDataSubscriber::max_age_data_sample;
  using VyxDataSubscriber::reply_time;
};

// Exposes heartbeat_running so the heartbeat tests can see whether a heartbeat thread was left
// running.
class BaseProbe : public vyx::VyxDataTransferLib {
public:
  using VyxDataTransferLib::VyxDataTransferLib;
  using VyxDataTransferLib::heartbeat_running;
};

// Each row pairs an input URI with the completed form VerifyPathInBrokerUri should return. An
// empty expectation means the URI is refused. Every accepted form ends in /broker/Broker1, and
// even an empty port after the colon is accepted.
TEST(BrokerUriRule, CompletesOrRefusesThePathAfterThePort) {
  const struct {
    std::string uri;
    std::string expected;
  } table[] = {
      {"wsn.rr://127.0.0.1:5001", "wsn.rr://127.0.0.1:5001/broker/Broker1"},
      {"wsn.rr://127.0.0.1:5001/broker/Broker1", "wsn.rr://127.0.0.1:5001/broker/Broker1"},
      // What the broker prints ("Server URI: wsn.rr://*:5001/broker"), with a host in place of '*'.
      {"wsn.rr://127.0.0.1:5001/broker", "wsn.rr://127.0.0.1:5001/broker/Broker1"},
      {"wsn.rr://[::1]:5001/broker", "wsn.rr://[::1]:5001/broker/Broker1"},
      {"wsn.rr://127.0.0.1:", "wsn.rr://127.0.0.1:/broker/Broker1"},
      {"", ""},
      {"wsn.rr://127.0.0.1:5001/broker/", ""},
      {"wsn.rr://127.0.0.1:5001/broker/Broker1/x", ""},
      {"wsn.rr://127.0.0.1:5001/other", ""},
      {"wsn.rr://127.0.0.1:5001/broker?x=1", ""},
      {"wsn.rr://127.0.0.1:5001#broker", ""},
      {"wsn.rr://127.0.0.1", ""},  // no port
      {"localhost:5001", ""},      // no scheme
      {"wsn.rr://a b:5001", ""},   // no URI at all
  };
  // A fresh log and library for each row stop one row's error line from satisfying another row's
  // check.
  for (const auto& row : table) {
    CapturedLog log;
    vyx::VyxDataTransferLib lib(log.get());
    // The error line is expected exactly when the row is refused and the URI is not empty, so an
    // empty URI comes back empty without any log line.
    EXPECT_EQ(lib.VerifyPathInBrokerUri(row.uri), row.expected) << row.uri;
    // A refusal names the URI and the forms that are taken.
    EXPECT_EQ(log.Has(ERROR, "Invalid URI! " + row.uri +
                                 " is no broker URI; taken are SCHEME://HOST:PORT, SCHEME://HOST:PORT/broker "
                                 "(as the broker prints it) and SCHEME://HOST:PORT/broker/Broker1, for example "
                                 "wsn.rr://localhost:5001"),
              row.expected.empty() && !row.uri.empty())
        << row.uri;
  }
}

// A URI of the right form whose scheme no middleware flavour serves is refused by the rule, with a line that
// says so, at every entry that takes a broker URI: none raises the middleware's exception to its caller.
TEST(BrokerUriRule, RefusesSchemesNoMiddlewareFlavourServesAtEveryEntry) {
  // The publisher and subscriber constructors read datatransferlib.ini. An empty folder lets them
  // fall back to defaults.
  ConfigDir dir;
  using Entry = std::function<int(vyx::VyxLogger*, const std::string&)>;
  // Each entry reduces its outcome to -1 for a refusal so that one loop can check them all.
  // VerifyPathInBrokerUri and the statistics client turn an empty answer into -1.
  const std::pair<std::string, Entry> entries[] = {
      {"VerifyPathInBrokerUri",
       [](vyx::VyxLogger* logger, const std::string& uri) {
         vyx::VyxDataTransferLib lib(logger);
         return lib.VerifyPathInBrokerUri(uri).empty() ? -1 : 1;
       }},
      {"RegisterPublisher",
       [](vyx::VyxLogger* logger, const std::string& uri) {
         vyx::VyxDataPublisher publisher(logger);
         publisher.SetBufferSize(1024, 4);
         return publisher.RegisterPublisher(uri, "stream", false);
       }},
      {"RegisterSubscriber",
       [](vyx::VyxLogger* logger, const std::string& uri) {
         vyx::VyxDataSubscriber subscriber(logger);
         return subscriber.RegisterSubscriber(uri, "stream", "", 10);
       }},
      {"RegisterSubscriber, remote broker",
       [](vyx::VyxLogger* logger, const std::string& uri) {
         vyx::VyxDataSubscriber subscriber(logger);
         // The local broker URI here is well formed, and the URI under test goes in the
         // remote-broker argument, so the refusal must come from checking that second URI.
         return subscriber.RegisterSubscriber("wsn.rr://127.0.0.1:1", "stream", uri, 10);
       }},
      {"VyxStatisticsClient",
       [](vyx::VyxLogger* logger, const std::string& uri) {
         vyx::VyxStatisticsClient statistics(logger, uri);
         return statistics.GetRegisteredStreams().empty() ? -1 : 1;
       }},
  };
  // The upper-case WSN.RR row expects the scheme comparison to be case-sensitive.
  for (const std::string uri : {"tcp://127.0.0.1:5001", "http://127.0.0.1:80/broker", "WSN.RR://127.0.0.1:5001",
                                "file://127.0.0.1:5001"}) {
    for (const auto& [entry, call] : entries) {
      CapturedLog log;
      // Because result starts at 0, a call that throws also fails the -1 check below.
      int result = 0;
      EXPECT_NO_THROW(result = call(log.get(), uri)) << entry << " " << uri;
      EXPECT_EQ(result, -1) << entry << " " << uri;
      EXPECT_TRUE(log.HasPrefix(ERROR, "Invalid URI! " + uri + " names a scheme that no middleware flavour serves"))
          << entry << " " << uri;
    }
  }
}

TEST(ConfigFile, PathFollowsTheEnvironment) {
  CapturedLog log;
  vyx::VyxDataTransferLib lib(log.get());
  {
    // The folder exists only inside this block. Its destructor unsets VYX_TRANSFERCONFIG_PATH, so
    // the second call sees no variable and returns an empty path with a warning.
    ConfigDir dir;
    EXPECT_EQ(lib.GetConfigFilePath(), dir.path.string() + "/datatransferlib.ini");
  }
  EXPECT_EQ(lib.GetConfigFilePath(), "");
  EXPECT_TRUE(log.Has(WARN, "VYX_TRANSFERCONFIG_PATH not initialized!"));
}

TEST(ConfigFile, PublisherReplyTimeDefaultsAndResets) {
  // Unparsable text is not fatal: the constructor logs this warning and keeps the defaults.
  const std::string parse_error = "Error parsing ini file. Using default values!";
  // "@" in a warning stands for the path of datatransferlib.ini in the test's folder.
  const struct {
    std::optional<std::string> file;
    int reply_time;
    std::string warning;
  } table[] = {
      {std::nullopt, 6, "No ini file found at @. Using default values!"},
      {"[datatransferlib]\nreply_time=1\n", 6, "reply_time should be at least 2s! Reset to default value (6s)."},
      {"[datatransferlib]\nreply_time=4\n", 4, ""},
      {"not an ini file [", 6, parse_error},
  };
  // The rows trace the 2-second minimum. No file, or reply_time=1, gives the default 6;
  // reply_time=4 is kept; unparsable text also falls back to 6.
  for (const auto& row : table) {
    ConfigDir dir;
    if (row.file) {
      dir.Write("datatransferlib.ini", *row.file);
    }
    CapturedLog log;
    PublisherProbe publisher(log.get());
    EXPECT_EQ(publisher.reply_time, row.reply_time) << row.file.value_or("<none>");
    std::string warning = row.warning;
    if (const auto at = warning.find('@'); at != std::string::npos) {
      warning.replace(at, 1, (dir.path / "datatransferlib.ini").string());
    }
    if (!warning.empty()) {
      EXPECT_TRUE(log.Has(WARN, warning)) << row.file.value_or("<none>");
    }
    // The parse-error warning must appear only for the malformed row, never when the file is
    // missing or merely out of range.
    EXPECT_EQ(log.Has(WARN, parse_error), warning == parse_error) << row.file.value_or("<none>");
  }
  // Without the variable there is no folder to look in.
  CapturedLog log;
  // The loop's last ConfigDir has been destroyed, so the variable is unset and the warning carries
  // no path.
  PublisherProbe publisher(log.get());
  EXPECT_EQ(publisher.reply_time, 6);
  EXPECT_TRUE(log.Has(WARN, "No ini file found. Using default values!"));
  EXPECT_FALSE(log.Has(WARN, parse_error));
}

// Both lower bounds are inclusive. A max_age of 500 is below 2000 and becomes 10000, while 2000
// and 4000 are kept. A reply_time of 1 becomes 6, while 2 and 3 are kept.
TEST(ConfigFile, SubscriberAgeAndReplyTimeDefaultsAndResets) {
  const struct {
    std::string file;
    int max_age;
    int reply_time;
  } table[] = {
      {"[datatransferlib]\nmax_age_data_sample=500\nreply_time=3\n", 10000, 3},
      {"[datatransferlib]\nmax_age_data_sample=2000\nreply_time=1\n", 2000, 6},
      {"[datatransferlib]\nmax_age_data_sample=4000\nreply_time=2\n", 4000, 2},
  };
  for (const auto& row : table) {
    ConfigDir dir;
    dir.Write("datatransferlib.ini", row.file);
    CapturedLog log;
    SubscriberProbe subscriber(log.get());
    EXPECT_EQ(subscriber.max_age_data_sample, row.max_age) << row.file;
    EXPECT_EQ(subscriber.reply_time, row.reply_time) << row.file;
    // Only the first row is reset, and only that row should log the age warning.
    EXPECT_EQ(log.Has(WARN, "max_age_data_sample should be at least 2000ms! Reset to default value (10000ms)."),
              row.max_age == 10000);
  }
}

// A file that parses but lacks reply_time under [datatransferlib], or holds a non-number there,
// makes the constructor throw the property-tree error. An unparsable file, by contrast, falls back
// to defaults.
TEST(ConfigFile, AMissingKeyOrABadValueFailsConstruction) {
  const std::string files[] = {
      "[datatransferlib]\nmax_age_data_sample=3000\n",
      "[datatransferlib]\nreply_time=abc\nmax_age_data_sample=3000\n",
      "[other]\nreply_time=3\n",
  };
  for (const auto& file : files) {
    ConfigDir dir;
    dir.Write("datatransferlib.ini", file);
    // The constructor accepts a null logger. The braces build a temporary whose construction alone
    // must throw.
    EXPECT_THROW(vyx::VyxDataSubscriber{nullptr}, boost::property_tree::ptree_error) << file;
  }
  ConfigDir dir;
  dir.Write("datatransferlib.ini", "[datatransferlib]\nmax_age_data_sample=3000\n");
  // The factory lets the same exception through. The cast selects the VyxLogger* overload rather
  // than the log4cplus::Logger one used in the factory test.
  EXPECT_THROW(vyx::VyxDataTransferFactory::CreatePublisher(static_cast<vyx::VyxLogger*>(nullptr)),
               boost::property_tree::ptree_error);
}

TEST(StatisticsList, ConvertsEveryEntryLikeTheCLibrary) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // TZ is pinned to UTC above so the formatted time text does not depend on the host's zone.
  vyx::VyxStatistics s;
  // Entries are read in this order: milliseconds since the epoch, subscribers, samples, bytes,
  // latency, queue capacity and originating broker.
  vyx::VyxStatisticsClient::ParseStatistics({"1700000000123", "2", "10", "640", "500", "8", "wsn.rr://h:5001/broker"}, s);
  // Milliseconds become nanoseconds, so 1700000000123 is multiplied by 1000000.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(s.last_received.time_since_epoch()).count(),
            1700000000123LL * 1000000);
  // The text keeps the trailing newline that ctime-style formatting appends.
  EXPECT_EQ(s.last_received_str, "Tue Nov 14 22:13:20 2023\n");
  EXPECT_EQ(s.num_subscribers, 2);
  EXPECT_EQ(s.total_samples, 10u);
  EXPECT_EQ(s.total_bytes, 640u);
  EXPECT_EQ(s.total_latency, 500u);
  EXPECT_EQ(s.queue_capacity, 8);
  EXPECT_EQ(s.originating_broker, "wsn.rr://h:5001/broker");

  vyx::VyxStatistics lenient;
  // Numbers are parsed leniently: "x" and "y" give 0, "12z" keeps its leading digits as 12, and
  // "-3" stays negative.
  vyx::VyxStatisticsClient::ParseStatistics({"x", "-3", "y", "12z", "", "4294967297", ""}, lenient);
  EXPECT_EQ(lenient.last_received.time_since_epoch().count(), 0);
  EXPECT_EQ(lenient.num_subscribers, -3);
  EXPECT_EQ(lenient.total_samples, 0u);
  EXPECT_EQ(lenient.total_bytes, 12u);
  // 4294967297 is 2^32 + 1, so keeping its low 32 bits leaves 1.
  EXPECT_EQ(lenient.queue_capacity, 1);  // truncated to 32 bits

  vyx::VyxStatistics huge;  // milliseconds beyond the clock's range must not wrap into the past
  // 18446744073709551615 is the largest 64-bit unsigned value and cannot fit once converted to
  // nanoseconds; the resulting time must still lie after the epoch.
  vyx::VyxStatisticsClient::ParseStatistics({"18446744073709551615", "0", "0", "0", "0", "0", ""}, huge);
  EXPECT_GT(huge.last_received, std::chrono::system_clock::time_point{});
}

TEST(StatisticsList, AShortListFillsWhatItHas) {
  vyx::VyxStatistics s;
  // Fields are filled in list order until a missing entry throws std::out_of_range. Entries
  // already parsed keep their values, and the later fields keep their defaults.
  EXPECT_THROW(vyx::VyxStatisticsClient::ParseStatistics({"1000", "2", "10"}, s), std::out_of_range);
  EXPECT_EQ(s.num_subscribers, 2);
  EXPECT_EQ(s.total_samples, 10u);
  EXPECT_EQ(s.total_bytes, 0u);
  EXPECT_EQ(s.originating_broker, "");

  vyx::VyxStatistics empty;
  // With no entries the first lookup throws, so the time and its text stay untouched.
  EXPECT_THROW(vyx::VyxStatisticsClient::ParseStatistics({}, empty), std::out_of_range);
  EXPECT_EQ(empty.last_received_str, "");
  EXPECT_EQ(empty.last_received.time_since_epoch().count(), 0);
}

TEST(Factory, CreatesObjectsWhosePlainOperationsDoNothing) {
  ConfigDir dir;
  CapturedLog log;
  // With an empty config folder, the base object from CreateTransferLib answers 0 to the
  // registration calls and nullptr to ReadData, and PublishData has no visible effect.
  auto plain = vyx::VyxDataTransferFactory::CreateTransferLib(log.get());
  EXPECT_EQ(plain->RegisterPublisher("wsn.rr://127.0.0.1:1", "s", false), 0);
  EXPECT_EQ(plain->RegisterSubscriber("wsn.rr://127.0.0.1:1", "s", "", 10), 0);
  EXPECT_EQ(plain->UnregisterPublisher(), 0);
  EXPECT_EQ(plain->UnregisterSubscriber(), 0);
  EXPECT_EQ(plain->ReadData(), nullptr);
  plain->PublishData();

  log4cplus::Logger wrapped = log4cplus::Logger::getInstance("factory-test");
  // Both overloads, log4cplus::Logger and VyxLogger*, yield the right derived type. Operations a
  // type does not override give the base answers checked above.
  std::unique_ptr<vyx::VyxDataTransferLib> publisher = vyx::VyxDataTransferFactory::CreatePublisher(wrapped);
  std::unique_ptr<vyx::VyxDataTransferLib> subscriber = vyx::VyxDataTransferFactory::CreateSubscriber(log.get());
  EXPECT_NE(dynamic_cast<vyx::VyxDataPublisher*>(publisher.get()), nullptr);
  EXPECT_NE(dynamic_cast<vyx::VyxDataSubscriber*>(subscriber.get()), nullptr);
  EXPECT_EQ(subscriber->RegisterPublisher("wsn.rr://127.0.0.1:1", "s", false), 0);
  EXPECT_EQ(publisher->ReadData(), nullptr);
}

TEST(Publisher, RefusesWithoutBufferSizeOrWithABadUriBeforeAnyBrokerContact) {
  ConfigDir dir;
  CapturedLog log;
  vyx::VyxDataPublisher publisher(log.get());
  // Without a call to SetBufferSize, registration fails with -1 and logs an error.
  EXPECT_EQ(publisher.RegisterPublisher("wsn.rr://127.0.0.1:1", "stream", false), -1);
  EXPECT_TRUE(log.Has(ERROR, "VyxDataPublisher: Error: Buffer size not set correctly"));
  // A zero second argument counts as not set, so registration is refused again.
  publisher.SetBufferSize(1024, 0);
  EXPECT_EQ(publisher.RegisterPublisher("wsn.rr://127.0.0.1:1", "stream", false), -1);
  publisher.SetBufferSize(1024, 4);
  EXPECT_EQ(publisher.RegisterPublisher("wsn.rr://127.0.0.1:1/other", "stream", false), -1);
  EXPECT_TRUE(log.HasPrefix(ERROR, "Invalid URI! wsn.rr://127.0.0.1:1/other is no broker URI"));
  // The INFO line "Broker URI:" never appears, which shows the URI was refused before any
  // connection attempt.
  EXPECT_FALSE(log.HasPrefix(2, "VyxDataPublisher: Broker URI: "));

  const std::vector<unsigned char> data(16, 1);
  publisher.WriteData(1, data, {});  // not registered: nothing happens
  publisher.PublishData();
  // Publishing while unregistered leaves the object unconnected.
  EXPECT_FALSE(publisher.get_connected_to_broker());
  // Unregistering without a registration returns -1 every time, so repeated calls are harmless.
  EXPECT_EQ(publisher.UnregisterPublisher(), -1);
  EXPECT_EQ(publisher.UnregisterPublisher(), -1);
}

TEST(Subscriber, AnswersEmptyBeforeRegistration) {
  ConfigDir dir;
  CapturedLog log;
  vyx::VyxDataSubscriber subscriber(log.get());
  EXPECT_EQ(subscriber.ReadData(), nullptr);
  const vyx::VyxStatistics s = subscriber.get_statistics();
  EXPECT_EQ(s.total_samples, 0u);
  EXPECT_EQ(s.last_received_str, "");
  EXPECT_FALSE(subscriber.connect([] {}).connected());
  // Before registration the subscriber answers 1 to unregistering, including on a repeat call.
  EXPECT_EQ(subscriber.UnregisterSubscriber(), 1);
  EXPECT_EQ(subscriber.UnregisterSubscriber(), 1);
  // Stopping a subscription that never started only logs at DEBUG.
  subscriber.StopNotificationSubscription();
  EXPECT_TRUE(log.Has(1, "VyxDataSubscriber: NotificationSubscription already stopped"));
  // A remote broker URI that breaks the rule is refused before the statistics client connects anywhere.
  EXPECT_EQ(subscriber.RegisterSubscriber("wsn.rr://127.0.0.1:1", "s", "wsn.rr://127.0.0.1:2/x", 10), -1);
  EXPECT_TRUE(log.HasPrefix(ERROR, "Invalid URI! wsn.rr://127.0.0.1:2/x is no broker URI"));
  EXPECT_FALSE(log.HasPrefix(2, "VyxDataSubscriber: Broker URI: "));
}

TEST(Subscriber, IdentifiersAreRandomVersion4Uuids) {
  ConfigDir dir;
  // The pattern requires lower-case hex, version digit 4 and a variant digit of 8, 9, a or b.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 5; ++i) {
    vyx::VyxDataSubscriber subscriber(nullptr);
    EXPECT_TRUE(std::regex_match(subscriber.get_subscriber_uuid(), form)) << subscriber.get_subscriber_uuid();
    seen.insert(subscriber.get_subscriber_uuid());
  }
  // Five constructions must yield five different identifiers.
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Heartbeat, ZeroIntervalStartsNothing) {
  CapturedLog log;
  BaseProbe lib(log.get());
  // An interval of 0 logs a warning and starts no thread. The two stops that follow must be
  // harmless when nothing is running.
  lib.StartHeartbeat(0, "name");
  EXPECT_TRUE(log.Has(WARN, "VyxDataTransferLib: Heartbeat not activated!"));
  EXPECT_FALSE(lib.heartbeat_running);
  lib.StopHeartbeat();
  lib.StopHeartbeat();
}

TEST(Heartbeat, StopRightAfterStartAlwaysEndsTheThread) {
  // Stoppers racing each other and the thread's start must neither throw nor leave a thread behind.
  for (int i = 0; i < 100; ++i) {
    auto lib = std::make_unique<BaseProbe>(nullptr);
    // In each round, two threads stop the heartbeat at once while its thread may still be
    // starting. After both return, nothing may still be running.
    lib->StartHeartbeat(1, "name");
    EXPECT_TRUE(lib->heartbeat_running);
    std::thread other([&] { lib->StopHeartbeat(); });
    lib->StopHeartbeat();
    other.join();
    EXPECT_FALSE(lib->heartbeat_running);
  }
  auto running = std::make_unique<BaseProbe>(nullptr);
  running->StartHeartbeat(1, "name");
  running->StartHeartbeat(1, "again");  // a second start replaces the first thread
  running.reset();  // the destructor stops what runs
}

TEST(ClientThreads, WorkerRunsOnceMoreForATriggerWhileRunningAndStopsPromptly) {
  vyx::detail::SingleFlightWorker worker;
  std::atomic<int> runs{0};
  std::atomic<bool> release{false};
  // The body blocks until release is set, keeping the worker busy while further triggers arrive.
  auto body = [&] {
    ++runs;
    while (!release) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  worker.Trigger(body);
  ASSERT_TRUE(vyx::test::WaitUntil([&] { return runs == 1; }));
  // Two triggers during a run collapse into one further run, so runs reaches 2 and stays there
  // through the 50ms wait.
  worker.Trigger(body);
  worker.Trigger(body);
  release = true;
  ASSERT_TRUE(vyx::test::WaitUntil([&] { return runs == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(runs, 2);

  std::atomic<bool> gave_up{false};
  // Pause must return false when Stop interrupts it, so gave_up becomes true instead of the body
  // waiting an hour.
  worker.Trigger([&] { gave_up = !worker.Pause(std::chrono::hours(1)); });
  worker.Stop();  // wakes the pause and waits for the body
  EXPECT_TRUE(gave_up);
  worker.Trigger(body);
  EXPECT_EQ(runs, 2);  // refused after Stop
  // Restart lifts the refusal, and the next trigger runs the body a third time.
  worker.Restart();
  worker.Trigger(body);
  ASSERT_TRUE(vyx::test::WaitUntil([&] { return runs == 3; }));
}

TEST(ClientThreads, GateCloseWaitsForARunningCallbackAndRefusesLaterOnes) {
  vyx::detail::CallbackGate gate;
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::thread caller([&] {
    // The callback sleeps 100ms so that Close is called while it is still inside Run.
    gate.Run([&] {
      inside = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      finished = true;
    });
  });
  ASSERT_TRUE(vyx::test::WaitUntil([&] { return inside.load(); }));
  // Close must block until the running callback returns, so finished is already true right after
  // it.
  gate.Close();
  EXPECT_TRUE(finished);
  caller.join();
  bool ran = false;
  // After Close, Run returns without calling its callback.
  gate.Run([&] { ran = true; });
  EXPECT_FALSE(ran);
}

TEST(SegmentName, AcceptsOnlyNamesOfOneSharedMemoryObject) {
  // Accepted names have at most one slash, and only as the first character. Empty names, "/",
  // "..", spaces, an embedded NUL and names over 255 characters are refused; exactly 255
  // characters is allowed.
  const std::pair<std::string, bool> table[] = {
      {"vyx-5001_stream", true}, {"/vyx-5001_stream", true}, {"", false},         {"/", false},
      {"a/b", false},            {"..", false},              {"x y", false},      {std::string(256, 'a'), false},
      {std::string(255, 'a'), true}, {std::string("a\0b", 3), false}, {"//a", false},
  };
  for (const auto& [name, valid] : table) {
    EXPECT_EQ(vyx::detail::IsValidSegmentName(name), valid) << name;
  }
}

}  // namespace
