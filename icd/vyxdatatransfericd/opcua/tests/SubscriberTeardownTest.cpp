// Closing and deleting OPC UA subscribers of every mode while samples arrive every millisecond: nothing of a
// subscriber runs once its close (or the deletion of its last owner) has returned, a listener may close or
// delete its own subscriber on every thread it runs on, and nothing of a deleted subscriber stays behind. Run
// it under the address and thread sanitizers too.

#include "SubscriberSupport.h"

#include <zan/qor/ps/OpcUaSubscriber.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace ua = generated::opcua::zan::vyx::datatransfer;
using namespace std::chrono_literals;
using namespace test::opcua;

namespace {

TEST(OpcUaSubscriberTeardown, ClosingOrDeletingAThousandSubscribersWhileWritesArriveLeavesNoCallbackBehind) {
  ServerProcess server;
  const std::string uri = publisherUri(server.port(), topicNodes("NotificationSample"));
  auto publisher = publisherOf<dt::NotificationSample>(uri);
  auto n = publisher->createDataEntity();
  make(*n, 0, "start");
  publisher->publish(*n, 30000ms);

  std::atomic<bool> writing{true};
  std::thread writer([&] {
    auto own = publisher->createDataEntity();
    for (int i = 0; writing.load() && i < 600000; ++i) {
      make(*own, i, "w" + std::to_string(i % 7));
      publisher->publish(*own, 0ms);
      std::this_thread::sleep_for(1ms);
    }
  });

  std::atomic<int> delivered{0};
  std::atomic<int> late{0};
  int waited = 0;
  int withData = 0;
  for (int i = 0; i < 1000; ++i) {
    const int kind = i % 4;
    const bool pollMode = kind == 2;
    if (kind == 3) {
      auto mrv = mrvSubscriberFor<dt::NotificationSample>(uri, modeProps(i % 8 == 7, 5));
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
      if (i % 2) mrv->close();
      continue;  // deleted here
    }
    auto subscriber = subscriberFor<dt::NotificationSample>(uri, modeProps(pollMode, 5));
    auto gone = std::make_shared<std::atomic<bool>>(false);
    auto subscription = subscriber->subscribeAsync(
        zan::qor::ps::DataEventFilter<dt::NotificationSample>(),
        [&, gone](zan::qor::ps::Subscriber<dt::NotificationSample>&, const zan::qor::ps::DataEvent<dt::NotificationSample>&) {
          if (gone->load()) ++late;
          ++delivered;
        });
    if (i % 50 == 0) {
      // Now and then make sure this one receives before it goes (within 10 s: a sanitized build beside a
      // whole suite can take more than a second to set up a subscription).
      ++waited;
      const int before = delivered.load();
      for (int wait = 0; wait < 5000 && delivered.load() == before; ++wait) std::this_thread::sleep_for(2ms);
      withData += delivered.load() > before;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    }
    if (kind == 0) {
      subscriber->close();
      gone->store(true);
      subscription.reset();
    } else {
      subscriber.reset();  // the last owner: closes on destruction
      gone->store(true);
    }
  }
  writing = false;
  writer.join();
  // Answered after every unwaited write before it: none of them keeps the publisher past the test.
  publisher->publish(*n, 30000ms);
  EXPECT_EQ(late.load(), 0);
  EXPECT_EQ(withData, waited);  // every subscriber that waited for data got some
}

TEST(OpcUaSubscriberTeardown, AListenerClosesOrDeletesItsOwnSubscriberOnTheThreadThatDeliversToIt) {
  ServerProcess server;
  const std::string uri = publisherUri(server.port(), topicNodes("NotificationSample"));
  auto publisher = publisherOf<dt::NotificationSample>(uri);
  auto n = publisher->createDataEntity();
  for (bool pollMode : {false, true}) {
    for (bool del : {false, true}) {
      SCOPED_TRACE(std::string(pollMode ? "poll mode, " : "triggered mode, ") + (del ? "delete" : "close"));
      std::unique_ptr<zan::qor::ps::Subscriber<dt::NotificationSample>> subscriber =
          subscriberFor<dt::NotificationSample>(uri, modeProps(pollMode, 20));
      std::mutex mutex;
      std::condition_variable ended;
      int calls = 0;
      bool done = false;
      std::unique_ptr<zan::qor::ps::Subscription> subscription = subscriber->subscribeAsync(
          zan::qor::ps::DataEventFilter<dt::NotificationSample>(),
          [&](zan::qor::ps::Subscriber<dt::NotificationSample>&, const zan::qor::ps::DataEvent<dt::NotificationSample>&) {
            std::lock_guard lock(mutex);
            ++calls;
            if (done) return;
            if (del) {
              subscriber.reset();
            } else {
              subscriber->close();
            }
            done = true;
            ended.notify_all();
          });
      make(*n, 1, pollMode ? "p" : "t");
      publisher->publish(nowSeconds(), *n, 5000ms);
      std::unique_lock lock(mutex);
      ASSERT_TRUE(ended.wait_for(lock, 20s, [&] { return done; }));
      EXPECT_EQ(calls, 1);
      lock.unlock();
      subscription.reset();
      lock.lock();
      EXPECT_EQ(calls, 1);  // nothing more after the close
      if (!del) {
        EXPECT_EQ(errorOf([&] { subscriber->close(); }), "Entity closed. Uri:" + uri);
      }
    }
  }
}

// A queued subscriber that shows its queue.
class QueueProbe : public zan::qor::ps::OpcUaSubscriber<dt::NotificationSample, ua::NotificationSample> {
 public:
  using OpcUaSubscriber::OpcUaSubscriber;
  std::weak_ptr<Impl> queue() const { return this->impl; }
};

// Once a subscriber is deleted, nothing keeps its queue (with up to a thousand samples) alive: not the
// registrations it ended with its client, whether or not the client has a session.
TEST(OpcUaSubscriberTeardown, DeletedSubscribersLeaveNoQueueBehindWithOrWithoutASession) {
  for (const bool serving : {true, false}) {
    std::unique_ptr<ServerProcess> server;
    std::uint16_t port = freePort();
    if (serving) {
      server = std::make_unique<ServerProcess>();
      port = server->port();
    }
    const std::string uri = publisherUri(port, topicNodes("NotificationSample"));
    auto qor = std::dynamic_pointer_cast<zan::qor::OpcUaQor>(zan::qor::JexFactory::getQor(network::uri(uri)));
    for (const bool pollMode : {false, true}) {
      SCOPED_TRACE(std::string(serving ? "server up, " : "no server, ") + (pollMode ? "poll mode" : "triggered mode"));
      std::vector<std::weak_ptr<QueueProbe::Impl>> queues;
      for (int i = 0; i < 20; ++i) {
        auto subscriber = std::make_shared<QueueProbe>(network::uri(uri), zan::qor::ps::qos::QosList{},
                                                       modeProps(pollMode, 20), qor);
        subscriber->setInitialized();
        queues.push_back(subscriber->queue());
        if (serving && i == 0) {  // registered with the server before it goes
          auto n = publisherOf<dt::NotificationSample>(uri);
          auto sample = n->createDataEntity();
          make(*sample, 0, "q");
          n->publish(nowSeconds(), *sample, 30000ms);
          ASSERT_NE(eventsUntil(*subscriber, "q", zan::qor::ps::InstanceEvent::CREATED).back(), nullptr);
        }
      }
      auto alive = [&] {
        int n = 0;
        for (const auto& q : queues) n += !q.expired();
        return n;
      };
      for (int wait = 0; wait < 1000 && alive() > 0; ++wait) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(alive(), 0);
    }
  }
}

// A topic type of two Int32 values (key, value), so that its subscribers run in triggered mode, whose
// conversion from a Read tells the test: the poller hands the sample over right after it.
class Pair : public zan::qor::ps::DataEntity<Pair> {
 public:
  virtual std::int32_t key() const = 0;
};

struct Conversions {
  std::mutex mutex;
  std::condition_variable done;
  int count = 0;
  void note() {
    std::lock_guard lock(mutex);
    ++count;
    done.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mutex);
    return done.wait_for(lock, 30s, [&] { return count >= n; });
  }
  int current() {
    std::lock_guard lock(mutex);
    return count;
  }
};
Conversions conversions;

class OpcUaPair : public Pair, public zan::qor::ps::OpcUaDataEntity<Pair> {
 public:
  explicit OpcUaPair(std::int32_t key = 0, std::int32_t value = 0) : values_{key, value} {}
  OpcUaPair(const OpcUaPair& other) : Pair(), values_{other.values_[0], other.values_[1]} {}
  OpcUaPair& operator=(const OpcUaPair& other) {
    values_[0] = other.values_[0];
    values_[1] = other.values_[1];
    return *this;
  }
  std::unique_ptr<Pair> clone() const override { return std::make_unique<OpcUaPair>(*this); }
  bool keyEquals(const Pair& other) const override { return key() == other.key(); }
  std::unique_ptr<Pair> cloneKey() const override { return std::make_unique<OpcUaPair>(values_[0]); }
  bool hasKey() const override { return true; }
  std::size_t keyHash() const { return zan::qor::ps::queue::hashKey(values_[0]); }
  std::int32_t key() const override { return values_[0]; }
  std::size_t getDataValueCount() const override { return 2; }
  void setOpcUaDataValues(const UA_DataValue* values, std::size_t) override {
    for (int i = 0; i < 2; ++i) {
      zan::qor::icd::opcua::ensureCorrectScalar("Pair", values[i].value, &UA_TYPES[UA_TYPES_INT32]);
      values_[i] = *static_cast<const UA_Int32*>(values[i].value.data);
    }
    conversions.note();
  }
  const UA_DataValue* getOpcUaDataValues() const override {
    for (int i = 0; i < 2; ++i) {
      UA_DataValue_init(&out_[i]);
      UA_Variant_setScalar(&out_[i].value, &values_[i], &UA_TYPES[UA_TYPES_INT32]);
      out_[i].hasValue = true;
    }
    return out_;
  }
  void copy(const Pair& other) override { values_[0] = other.key(); }

 private:
  mutable UA_Int32 values_[2];
  mutable UA_DataValue out_[2]{};
};

std::vector<UaCpp<UA_Variant>> pairValues(std::int32_t key, std::int32_t value) {
  std::vector<UaCpp<UA_Variant>> values(2);
  UA_Variant_setScalarCopy(values[0].get(), &key, &UA_TYPES[UA_TYPES_INT32]);
  UA_Variant_setScalarCopy(values[1].get(), &value, &UA_TYPES[UA_TYPES_INT32]);
  return values;
}

zan::qor::ps::DataEventFilter<Pair> instanceFilter(std::int32_t key) {
  zan::qor::ps::DataEventFilter<Pair> filter;
  filter.setInstance(std::make_shared<OpcUaPair>(key));
  return filter;
}

// A deadlock cannot be undone: it is reported and ends the test program instead of hanging until ctest's
// time-out.
void endsWithin(std::future<void>& done, std::chrono::seconds limit, const std::string& what) {
  if (done.wait_for(limit) == std::future_status::ready) return done.get();
  ADD_FAILURE() << what << " did not end within " << limit.count() << " s: deadlocked";
  std::fflush(nullptr);
  std::_Exit(1);
}

// Listeners run under the queue lock on the thread that reports a lost connection (an asynchronous listener
// of the removed event) and on the application's thread (the listener that poll runs for a queued event).
// One that closes or deletes its subscriber there while the poller hands over a sample, which then waits for
// that lock, ends; and the sample does not reach the closed subscriber.
TEST(OpcUaSubscriberTeardown, AListenerUnderTheQueueLockClosesOrDeletesItsSubscriberWhileThePollerHandsOver) {
  using zan::qor::ps::DataEvent;
  using zan::qor::ps::Subscriber;
  using Listener = Subscriber<Pair>::Listener;
  for (const bool onLoss : {true, false}) {
    for (const bool del : {false, true}) {
      const std::string name = std::string(onLoss ? "listener of the removed event" : "listener run by poll") +
                               (del ? ", delete" : ", close");
      SCOPED_TRACE(name);
      std::shared_ptr<FakeOpcUaClient> client;
      auto qor = fakeQor(client);
      const std::string uri = publisherUri(freePort(), {"ns=1;s=Pair.key", "ns=1;s=Pair.value"});
      auto props = modeProps(false, 20);
      props["opc.ps.triggeredReadTimeoutMs"] = "600000";  // the second Read waits for the test, not for this
      std::unique_ptr<Subscriber<Pair>> subscriber(
          zan::qor::ps::createOpcUaSubscriber<Pair, OpcUaPair>(network::uri(uri), {}, props, qor));
      const int converted = conversions.current();
      const double t0 = nowSeconds();

      std::atomic<int> late{0};  // events of instance 2, whose sample comes while the subscriber closes
      auto lateSubscription = subscriber->subscribeAsync(
          instanceFilter(2), Listener([&](Subscriber<Pair>&, const DataEvent<Pair>&) { ++late; }));

      std::atomic<bool> closedInListener{false};
      // In the listener, under the queue lock: the poller's sample of instance 2 now waits for that lock.
      auto closeWhileHandedOver = [&] {
        client->answerRead(pairValues(2, 20), t0 + 1);
        ASSERT_TRUE(conversions.waitFor(converted + 2));
        std::this_thread::sleep_for(50ms);  // from the conversion to the lock: a few instructions
        if (del) {
          subscriber.reset();
        } else {
          subscriber->close();
        }
        closedInListener = true;
      };
      std::promise<void> createdOne;
      std::unique_ptr<zan::qor::ps::Subscription> subscription;
      if (onLoss) {
        subscription = subscriber->subscribeAsync(
            instanceFilter(1), Listener([&](Subscriber<Pair>&, const DataEvent<Pair>& event) {
              if (event.getInstanceEvent() == zan::qor::ps::REMOVED) {
                closeWhileHandedOver();
              } else {
                createdOne.set_value();
              }
            }));
      } else {
        subscription = subscriber->subscribe(instanceFilter(1), [&](Subscriber<Pair>&, const DataEvent<Pair>&) {
          closeWhileHandedOver();
        });
      }

      // Instance 1 arrives through a triggered Read; a second Read then waits for its answer.
      client->nodesChanged();
      ASSERT_TRUE(client->waitForReads(1));
      client->answerRead(pairValues(1, 10), t0);
      ASSERT_TRUE(conversions.waitFor(converted + 1));
      if (onLoss) {
        ASSERT_EQ(createdOne.get_future().wait_for(30s), std::future_status::ready);
      }
      client->nodesChanged();
      ASSERT_TRUE(client->waitForReads(1));

      auto done = std::async(std::launch::async, [&] {
        if (onLoss) {
          client->connectionChanged(false);  // this thread plays the OPC UA client's
        } else {
          // poll runs its listener under the queue lock only for an event already queued
          for (int i = 0; i < 3000 && !closedInListener.load(); ++i) {
            if (subscriber->poll(1, 0ms) == 0) std::this_thread::sleep_for(10ms);
          }
        }
      });
      endsWithin(done, 30s, name);
      EXPECT_TRUE(closedInListener.load());
      std::this_thread::sleep_for(200ms);  // the sample of instance 2 would have arrived by now
      EXPECT_EQ(late.load(), 0);
      if (!del) {
        EXPECT_EQ(errorOf([&] { subscriber->close(); }), "Entity closed. Uri:" + uri);
      }
    }
  }
}

}  // namespace
