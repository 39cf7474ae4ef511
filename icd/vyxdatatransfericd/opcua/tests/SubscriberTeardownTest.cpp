// Closing and deleting OPC UA subscribers of every mode while samples arrive every millisecond: nothing of a
// subscriber runs once its close (or the deletion of its last owner) has returned. Run it under the address
// and thread sanitizers too.

#include "SubscriberSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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
      // Now and then make sure this one receives before it goes.
      ++waited;
      const int before = delivered.load();
      for (int wait = 0; wait < 500 && delivered.load() == before; ++wait) std::this_thread::sleep_for(2ms);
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

}  // namespace
