#pragma once
// Front of the asynchronous request/reply client of the ZeroMQ/protobuf flavour. The client mapping of an
// interface derives from it (and from the interface's asynchronous client form), builds the request message,
// calls sendRequest and attaches its reply conversion to the reply future with continuationExecutor(), so
// that every conversion runs on the client's own executor thread.
//
//   class MyInterfaceAsyncImpl : public virtual ClientAsyncImpl<MyInterfaceAsync, MyRequest, MyReply>,
//                                public virtual MyInterfaceAsync { ... };
//
// Thread safety: every operation may be called from any thread, a continuation of the client's own replies
// included (close() and the release of the client as well); close() runs once.

#include <atomic>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/executors/loop_executor.hpp>
#include <boost/thread/executors/work.hpp>
#include <boost/thread/future.hpp>

#include <zan/qor/rr/detail/ClientAsyncImpl.h>

namespace zan::qor::rr {

// The loop executor on which reply conversions run. Once it is closed, a conversion handed to it runs at
// once on the thread that hands it over: that only happens to a reply future already completed by close(),
// whose conversion must still complete the caller's future.
class ContinuationExecutor {
public:
  ContinuationExecutor() = default;
  ContinuationExecutor(const ContinuationExecutor&) = delete;
  ContinuationExecutor& operator=(const ContinuationExecutor&) = delete;

  template <typename Closure>
  void submit(Closure&& closure) {
    boost::executors::work task(std::forward<Closure>(closure));
    try {
      loop_.submit(boost::move(task));
    } catch (const boost::sync_queue_is_closed&) {
      task();
    }
  }
  void close() { loop_.close(); }
  bool closed() { return loop_.closed(); }
  bool try_executing_one() { return loop_.try_executing_one(); }
  template <typename Pred>
  bool reschedule_until(const Pred& pred) {
    return loop_.reschedule_until(pred);
  }
  // Runs tasks until the executor is closed, then the tasks still queued.
  void loop() { loop_.loop(); }

private:
  boost::executors::loop_executor loop_;
};

template <typename Intf, typename TReq, typename TRep>
class ClientAsyncImpl : public virtual ClientRrEntity,
                        public std::enable_shared_from_this<ClientAsyncImpl<Intf, TReq, TRep>> {
public:
  using Inner = detail::ClientAsyncImpl<Intf, TReq, TRep>;
  using QoSList = qos::QosList;

  // Registers the client with the flavour (waiting at most 5000 ms for it) and starts the executor thread.
  // Throws when the URI is refused or the registration does not come; no client is made then.
  ClientAsyncImpl(const network::uri& uri, const QoSList& qos, const Qor::Properties& properties,
                  const std::shared_ptr<WsnQor>& qor)
      : inner_(std::make_shared<Inner>(uri, qos, properties, qor)) {
    try {
      inner_->init();
      // The thread shares the executor: when the client is released from a continuation, the thread
      // outlives it and still leaves the executor's loop.
      thread_ = std::thread([executor = executor_] { executor->loop(); });
    } catch (...) {
      executor_->close();
      throw;
    }
  }

  ClientAsyncImpl(const ClientAsyncImpl&) = delete;
  ClientAsyncImpl& operator=(const ClientAsyncImpl&) = delete;

  // Pending calls are failed with "Client disconnected" while the executor still runs, so that every caller's
  // future completes; the flavour's UNREGISTERED is not waited for.
  ~ClientAsyncImpl() override {
    closing_ = true;
    if (!closed_.exchange(true)) {
      try {
        inner_->closeWithoutWaiting();
      } catch (...) {
      }
      stopExecutor();
    }
    inner_.reset();
  }

  std::shared_ptr<Qor> getQor() const override { return inner_->getQor(); }

  // Unregisters (waiting at most 5000 ms), fails every pending call with "Client disconnected" and returns
  // once their futures are completed. A second call returns at once.
  void close() override {
    if (closed_.exchange(true)) return;
    try {
      if (!closing_) inner_->close();
    } catch (...) {
      stopExecutor();
      throw;
    }
    stopExecutor();
  }

  boost::future<void> asyncConnect() override { return inner_->asyncConnect(); }

  ListenerRegistration registerConnectionListener(std::function<void(bool)> listener) override {
    return inner_->registerConnectionListener(std::move(listener));
  }

  // Waits until ready() or the deadline, reading the replies on the calling thread while no other thread
  // does (see the inner object's awaitReplies); for a synchronous client whose conversions run on the
  // thread that reads the reply. The caller still waits on its future afterwards.
  template <typename Ready>
  void awaitReplies(const Ready& ready, std::chrono::steady_clock::time_point deadline) {
    inner_->awaitReplies(ready, deadline);
  }

protected:
  boost::future<TRep> sendRequest(TReq& request, std::shared_ptr<opentelemetry::trace::Span> span) {
    return inner_->sendRequest(request, std::move(span));
  }

  ContinuationExecutor& continuationExecutor() { return *executor_; }

  Inner& inner() { return *inner_; }

private:
  void stopExecutor() {
    executor_->close();
    if (!thread_.joinable()) return;
    if (thread_.get_id() != std::this_thread::get_id()) {
      thread_.join();
      return;
    }
    // Closed or released from a continuation of this client, on the executor thread itself, which cannot
    // join itself: what is queued runs here, so that the calls failed by the close are complete on return,
    // and the thread ends by itself once that continuation returns.
    while (executor_->try_executing_one()) {
    }
    thread_.detach();
  }

  std::shared_ptr<Inner> inner_;
  bool closing_ = false;
  std::atomic<bool> closed_{false};
  std::shared_ptr<ContinuationExecutor> executor_ = std::make_shared<ContinuationExecutor>();
  std::thread thread_;
};

}  // namespace zan::qor::rr
