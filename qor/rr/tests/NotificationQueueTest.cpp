/*
 * Exercises NotificationQueue with bool listeners: the window of notifications a listener sees,
 * freeing on early unregistration, throwing listeners, changes made from inside a call, and
 * registrations outliving their queue.
 */
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include <zan/qor/rr/details/NotificationQueue.h>

using zan::qor::rr::ListenerRegistration;
using Queue = zan::qor::rr::details::NotificationQueue<std::function<void(bool)>>;

TEST(NotificationQueue, ListenersAreCalledOnNotificationsOnlyUntilTheirRegistrationEnds) {
  Queue queue;
  std::vector<bool> first, second;
  auto r1 = queue.add([&](bool v) { first.push_back(v); });
  std::optional<ListenerRegistration> r2 = queue.add([&](bool v) { second.push_back(v); });
  // add only puts the listener in the added map; a visit merges it into active before calling it.
  EXPECT_TRUE(first.empty());  // nothing at registration

  queue.visit(true);
  // r2's listener is in active by now, so its key goes to removed, and the next visit drops it
  // before calling anyone.
  r2.reset();
  queue.visit(false);
  EXPECT_EQ(first, (std::vector<bool>{true, false}));
  EXPECT_EQ(second, (std::vector<bool>{true}));
}

TEST(NotificationQueue, RegistrationEndedBeforeAnyNotificationFreesTheListener) {
  Queue queue;
  auto token = std::make_shared<int>(0);
  bool called = false;
  {
    auto r = queue.add([token, &called](bool) { called = true; });
  }
  // Ending before any visit finds the listener still in added and destroys it at once, releasing
  // its copy of token.
  EXPECT_EQ(token.use_count(), 1);
  queue.visit(true);
  EXPECT_FALSE(called);
}

TEST(NotificationQueue, ThrowingListenerDoesNotStopTheOthers) {
  Queue queue;
  int calls = 0;
  std::vector<ListenerRegistration> registrations;
  registrations.push_back(queue.add([&](bool) {
    ++calls;
    throw std::runtime_error("listener");
  }));
  registrations.push_back(queue.add([&](bool) { ++calls; }));
  registrations.push_back(queue.add([&](bool) {
    ++calls;
    throw 1;
  }));
  queue.visit(true);
  EXPECT_EQ(calls, 3);
}

TEST(NotificationQueue, ListenerMayChangeRegistrationsWhileBeingCalled) {
  Queue queue;
  std::vector<bool> late;
  std::optional<ListenerRegistration> lateRegistration;
  std::optional<ListenerRegistration> self;
  int selfCalls = 0;
  self = queue.add([&](bool) {
    ++selfCalls;
    // The late listener lands in added during the first visit and is merged only by the second
    // one, so it sees false but never true.
    if (!lateRegistration) lateRegistration = queue.add([&](bool v) { late.push_back(v); });
    // This only queues the key in removed, so the running listener is not destroyed during its own
    // call.
    self.reset();  // ends its own registration from inside the call
  });
  queue.visit(true);
  queue.visit(false);
  EXPECT_EQ(selfCalls, 1);
  EXPECT_EQ(late, (std::vector<bool>{false}));
}

// The registration holds the queue weakly: the queue's end frees its listeners at once, and ending the
// registration afterwards calls nothing and touches nothing.
TEST(NotificationQueue, RegistrationOutlivingTheQueueDoesNothing) {
  auto token = std::make_shared<int>(0);
  int calls = 0;
  std::optional<ListenerRegistration> visited, neverVisited;
  {
    Queue queue;
    visited = queue.add([token, &calls](bool) { ++calls; });
    queue.visit(true);
    neverVisited = queue.add([token, &calls](bool) { ++calls; });
    EXPECT_EQ(token.use_count(), 3);
  }
  EXPECT_EQ(token.use_count(), 1);
  visited.reset();
  neverVisited.reset();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(token.use_count(), 1);
}
