/*
 * Checks the wsn request/reply transport of DataBrokerRegistration end to end. A fixture serves a
 * test broker on a free port. operations() lists each call with the call text the broker should
 * record and the printed result the client should get. The tests run that table through
 * synchronous and asynchronous clients and through a service that answers from other threads. They
 * also check remote exceptions, one client shared by several threads, a server in another process,
 * and closing a client while a call is waiting.
 */
#include "DataBrokerRegistrationServer.h"
#include "Peer.h"
#include "TestBroker.h"
#include "ResultText.h"
#include "TestSamples.h"

#include <zan/qor/JexFactory.h>
#include <zan/qor/QorException.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <gtest/gtest.h>

#include <zmq.hpp>

#include <functional>
#include <future>
#include <sstream>
#include <thread>

namespace dt = zan::vyx::datatransfer;
using namespace std::chrono_literals;
using test::Row;
using test::row;
using test::run;
using test::show;

namespace {

// The explicit length keeps the leading NUL byte, where the C-string constructor would stop, so
// this argument checks that strings cross byte for byte.
const std::string odd("\0a\xff", 3);

// Each row holds the call text the test broker should record, the expected printed result and the
// call itself. The arguments include type limits, negative numbers and a NUL byte, so any value
// changed in transit shows up.
std::vector<Row> operations() {
    const auto i32min = std::numeric_limits<std::int32_t>::min();
    return {
        row("UpdateHeartbeat(uuid-1)", "void", [](auto& c) { return c.UpdateHeartbeat("uuid-1"); }),
        row("RegisterPublisher(cam,10000,10,1048576,-8,1,)", "1",
            [](auto& c) { return c.RegisterPublisher("cam", 10000, 10, 1048576, -8, true, ""); }),
        row("UnregisterPublisher(cam)", "-1", [](auto& c) { return c.UnregisterPublisher("cam"); }),
        row("PublishData(cam)", "void", [](auto& c) { return c.PublishData("cam"); }),
        row("RegisterSubscriber(u,cam,wsn.rr://h:5001," + std::to_string(i32min) + ",0)", "-2",
            [=](auto& c) { return c.RegisterSubscriber("u", "cam", "wsn.rr://h:5001", i32min, 0); }),
        row("RegisterRemoteSubscriber(b,u,cam,1,2)", "-3",
            [](auto& c) { return c.RegisterRemoteSubscriber("b", "u", "cam", 1, 2); }),
        row("UnregisterSubscriber(cam,u)", "-4", [](auto& c) { return c.UnregisterSubscriber("cam", "u"); }),
        row("get_max_data_sample_size(cam)", "2147483647", [](auto& c) { return c.get_max_data_sample_size("cam"); }),
        row("get_number_of_samples(" + odd + ")", "0", [](auto& c) { return c.get_number_of_samples(odd); }),
        row("get_publishing_uri(cam)", "\"wsn.ps://*:5102/cam\"", [](auto& c) { return c.get_publishing_uri("cam"); }),
        row("get_notification_port(cam)", "5103", [](auto& c) { return c.get_notification_port("cam"); }),
        row("get_statistics(cam)",
            "[7:\"1734150000123\",\"2\",\"\",\"\\x0\\xff\",\"18446744073709551615\",\"4\",\"wsn.rr://h:5001\",]",
            [](auto& c) { return c.get_statistics("cam"); }),
        row("get_heartbeat_interval()", "1", [](auto& c) { return c.get_heartbeat_interval(); }),
        row("get_heartbeat_timeout()", std::to_string(i32min), [](auto& c) { return c.get_heartbeat_timeout(); }),
        row("get_compute_checksum(cam)", "true", [](auto& c) { return c.get_compute_checksum("cam"); }),
        row("get_shm_id(cam)", "\"vyx-5001_cam\"", [](auto& c) { return c.get_shm_id("cam"); }),
        row("get_shm_full_path(cam)", "\"\"", [](auto& c) { return c.get_shm_full_path("cam"); }),
        row("get_broker_uri()", "\"wsn.rr://host:5001\"", [](auto& c) { return c.get_broker_uri(); }),
        row("CheckPubRegistrationPermitted(cam)", "false",
            [](auto& c) { return c.CheckPubRegistrationPermitted("cam"); }),
        row("CheckPublisherExists(cam)", "true", [](auto& c) { return c.CheckPublisherExists("cam"); }),
        row("CheckRemotePublisherExists(wsn.rr://r:1,cam)", "false",
            [](auto& c) { return c.CheckRemotePublisherExists("wsn.rr://r:1", "cam"); }),
        row("UpdateStatistics(cam,-5,18446744073709551615)", "void",
            [](auto& c) { return c.UpdateStatistics("cam", -5, std::numeric_limits<std::uint64_t>::max()); }),
        row("GetMaxPossibleBufferSize(-1500)", "-750", [](auto& c) { return c.GetMaxPossibleBufferSize(-1500); }),
        row("GetRegisteredStreams()", "[0:]", [](auto& c) { return c.GetRegisteredStreams(); }),
        row("GetConnectedBrokers()", "[1000:" + [] {
                // Builds the 1000 entries the broker's list is expected to hold. A list prints as
                // its size, a colon, and each item followed by a comma.
                std::string s;
                for (int i = 0; i < 1000; ++i) s += "\"wsn.rr://other:5001\",";
                return s;
            }() + "]",
            [](auto& c) { return c.GetConnectedBrokers(); }),
    };
}

// A service that answers later: each result of the test broker is handed over from another thread.
class LaterBroker : public dt::AsyncDataBrokerRegistration {
public:
    using S = const std::string&;
    using I = std::int32_t;
    // Adapts the synchronous test broker to the asynchronous interface with wrapSynchronous. Every
    // operation forwards to it and passes its already-ready future through later.
    explicit LaterBroker(std::shared_ptr<dt::DataBrokerRegistration> broker)
        : now_(zan::vyx::datatransfer::wsn::wrapSynchronous(std::move(broker))) {}
    // Waits for every handover thread, each of which sleeps 5 ms, before the object goes away.
    ~LaterBroker() override {
        for (auto& thread : threads_) thread.join();
    }

    boost::future<void> UpdateHeartbeat(S a) override { return later(now_->UpdateHeartbeat(a)); }
    boost::future<I> RegisterPublisher(S a, I b, I c, I d, I e, bool f, S g) override {
        return later(now_->RegisterPublisher(a, b, c, d, e, f, g));
    }
    boost::future<I> UnregisterPublisher(S a) override { return later(now_->UnregisterPublisher(a)); }
    boost::future<void> PublishData(S a) override { return later(now_->PublishData(a)); }
    boost::future<I> RegisterSubscriber(S a, S b, S c, I d, I e) override {
        return later(now_->RegisterSubscriber(a, b, c, d, e));
    }
    boost::future<I> RegisterRemoteSubscriber(S a, S b, S c, I d, I e) override {
        return later(now_->RegisterRemoteSubscriber(a, b, c, d, e));
    }
    boost::future<I> UnregisterSubscriber(S a, S b) override { return later(now_->UnregisterSubscriber(a, b)); }
    boost::future<I> get_max_data_sample_size(S a) override { return later(now_->get_max_data_sample_size(a)); }
    boost::future<I> get_number_of_samples(S a) override { return later(now_->get_number_of_samples(a)); }
    boost::future<std::string> get_publishing_uri(S a) override { return later(now_->get_publishing_uri(a)); }
    boost::future<I> get_notification_port(S a) override { return later(now_->get_notification_port(a)); }
    boost::future<std::vector<std::string>> get_statistics(S a) override { return later(now_->get_statistics(a)); }
    boost::future<I> get_heartbeat_interval() override { return later(now_->get_heartbeat_interval()); }
    boost::future<I> get_heartbeat_timeout() override { return later(now_->get_heartbeat_timeout()); }
    boost::future<bool> get_compute_checksum(S a) override { return later(now_->get_compute_checksum(a)); }
    boost::future<std::string> get_shm_id(S a) override { return later(now_->get_shm_id(a)); }
    boost::future<std::string> get_shm_full_path(S a) override { return later(now_->get_shm_full_path(a)); }
    boost::future<std::string> get_broker_uri() override { return later(now_->get_broker_uri()); }
    boost::future<bool> CheckPubRegistrationPermitted(S a) override {
        return later(now_->CheckPubRegistrationPermitted(a));
    }
    boost::future<bool> CheckPublisherExists(S a) override { return later(now_->CheckPublisherExists(a)); }
    boost::future<bool> CheckRemotePublisherExists(S a, S b) override {
        return later(now_->CheckRemotePublisherExists(a, b));
    }
    boost::future<void> UpdateStatistics(S a, I b, std::uint64_t c) override {
        return later(now_->UpdateStatistics(a, b, c));
    }
    boost::future<I> GetMaxPossibleBufferSize(I a) override { return later(now_->GetMaxPossibleBufferSize(a)); }
    boost::future<std::vector<std::string>> GetRegisteredStreams() override {
        return later(now_->GetRegisteredStreams());
    }
    boost::future<std::vector<std::string>> GetConnectedBrokers() override { return later(now_->GetConnectedBrokers()); }

private:
    template <class R>
    boost::future<R> later(boost::future<R> ready) {
        auto promise = std::make_shared<boost::promise<R>>();
        auto result = promise->get_future();
        auto shared = std::make_shared<boost::future<R>>(std::move(ready));
        // The lock keeps concurrent calls from appending to threads_ at the same time.
        std::lock_guard lock(mutex_);
        threads_.emplace_back([promise, shared] {
            std::this_thread::sleep_for(5ms);
            try {
                if constexpr (std::is_void_v<R>) {
                    // get is called even for void so that a stored exception is rethrown into the
                    // catch below.
                    shared->get();
                    promise->set_value();
                } else {
                    promise->set_value(shared->get());
                }
            } catch (const std::exception& e) {
                promise->set_exception(boost::copy_exception(std::runtime_error(e.what())));
            }
        });
        return result;
    }

    std::shared_ptr<dt::AsyncDataBrokerRegistration> now_;
    std::mutex mutex_;  // guards threads_
    std::vector<std::thread> threads_;
};

class WsnRequestReply : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, which serverPort then reads back for the client
        // URI.
        const network::uri uri("wsn.rr://*:0/broker");
        server = zan::qor::JexFactory::getQor(uri)->createServer(uri, zan::qor::rr::qos::QoS::DEFAULT, {});
        server->registerService<dt::DataBrokerRegistration>("Broker1", broker);
        // run blocks, so it gets its own thread; TearDown stops the server before joining that
        // thread.
        serving = std::thread([this] { server->run(); });
        clientUri = "wsn.rr://127.0.0.1:" + std::to_string(test::serverPort(*server)) + "/broker/Broker1";
    }
    void TearDown() override {
        server->stop();
        serving.join();
    }

    template <class Client>
    std::unique_ptr<Client> connect(std::int64_t replyTimeMs = 5000) {
        auto client = zan::qor::JexFactory::getClient<Client>(
            clientUri, {std::make_shared<zan::qor::rr::qos::ReplyTime>(replyTimeMs)}, {});
        auto connected = client->asyncConnect();
        EXPECT_EQ(connected.wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
        return client;
    }

    std::shared_ptr<test::TestBroker> broker = std::make_shared<test::TestBroker>();
    std::unique_ptr<zan::qor::rr::Server> server;
    std::thread serving;
    std::string clientUri;
};

}  // namespace

TEST_F(WsnRequestReply, EveryOperationCrossesExactlySynchronouslyAndAsynchronously) {
    auto sync = connect<dt::DataBrokerRegistrationSync>();
    auto async = connect<dt::DataBrokerRegistrationAsync>();
    const auto rows = operations();
    // A row lost from operations() fails here instead of passing unnoticed.
    ASSERT_EQ(rows.size(), 25u);
    for (const auto& op : rows) {
        // Each operation runs synchronously and then asynchronously. The broker's last call is
        // checked after each run, so both paths must deliver the same arguments.
        EXPECT_EQ(op.sync(*sync), op.expectedResult) << op.expectedCall;
        EXPECT_EQ(broker->lastCall(), op.expectedCall);
        EXPECT_EQ(op.async(*async), op.expectedResult) << op.expectedCall;
        EXPECT_EQ(broker->lastCall(), op.expectedCall);
    }
}

TEST_F(WsnRequestReply, AServiceThatAnswersLaterIsServedAsWell) {
    auto later = std::make_shared<LaterBroker>(broker);
    server->registerService<dt::AsyncDataBrokerRegistration>("Later", later);
    // Same server, other service: the path's /Broker1 is replaced by /Later.
    clientUri = clientUri.substr(0, clientUri.rfind("/Broker1")) + "/Later";
    auto async = connect<dt::DataBrokerRegistrationAsync>();
    for (const auto& op : operations()) {
        EXPECT_EQ(op.async(*async), op.expectedResult) << op.expectedCall;
        EXPECT_EQ(broker->lastCall(), op.expectedCall);
    }
    // Even through LaterBroker's rethrow, the client sees the same text as from the direct service
    // in the next test.
    auto failed = async->UnregisterPublisher("boom");
    try {
        failed.get();
        ADD_FAILURE() << "no exception";
    } catch (const zan::qor::UnhandledRemoteException& e) {
        EXPECT_EQ(std::string(e.what()), "Code:7 Message:UnregisterPublisher refused boom");
    }
}

TEST_F(WsnRequestReply, AnOperationThatThrowsRaisesItsTextInTheClient) {
    auto sync = connect<dt::DataBrokerRegistrationSync>();
    auto async = connect<dt::DataBrokerRegistrationAsync>();
    const std::string text = "Code:7 Message:UnregisterPublisher refused boom";
    try {
        sync->UnregisterPublisher("boom");
        ADD_FAILURE() << "no exception";
    } catch (const zan::qor::UnhandledRemoteException& e) {
        EXPECT_EQ(e.what(), text);
    }
    auto failed = async->UnregisterPublisher("boom");
    // The asynchronous failure shows up only on get, not when the call is made.
    EXPECT_THROW(failed.get(), zan::qor::UnhandledRemoteException);
    // A void operation fails the same way.
    EXPECT_THROW(sync->UpdateHeartbeat("boom"), zan::qor::UnhandledRemoteException);
    // The client goes on working.
    EXPECT_EQ(sync->UnregisterPublisher("cam"), -1);
}

TEST_F(WsnRequestReply, SeveralThreadsShareOneClient) {
    auto sync = connect<dt::DataBrokerRegistrationSync>();
    std::vector<std::thread> threads;
    // Atomic because all four threads count into it.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                // Each thread sends its own arguments, so a reply handed to the wrong thread gives
                // the wrong half. For example, t = 2 and i = 5 send 2005 and expect 1002, because
                // the test broker halves its argument (-1500 gives -750 in the table).
                if (sync->GetMaxPossibleBufferSize(t * 1000 + i) != (t * 1000 + i) / 2) ++wrong;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(wrong, 0);
}

TEST(WsnRequestReplyAcrossProcesses, ClientCallsAServiceInAnotherProcess) {
    test::Peer peer({"serve"});
    // The peer's first line is the word port and the port it serves on.
    std::istringstream line(peer.receive());
    std::string word;
    int port = 0;
    line >> word >> port;
    ASSERT_EQ(word, "port");
    auto client = zan::qor::JexFactory::getClient<dt::DataBrokerRegistrationSync>(
        "wsn.rr://127.0.0.1:" + std::to_string(port) + "/broker/Broker1",
        {std::make_shared<zan::qor::rr::qos::ReplyTime>(5000)}, {});
    ASSERT_EQ(client->asyncConnect().wait_for(boost::chrono::seconds(10)), boost::future_status::ready);
    // The sizes alone show that the 7-element statistics and the 1000-element broker list crossed
    // the process boundary whole.
    EXPECT_EQ(client->get_statistics("cam").size(), 7u);
    EXPECT_EQ(client->GetConnectedBrokers().size(), 1000u);
    EXPECT_THROW(client->CheckPublisherExists("boom"), zan::qor::UnhandledRemoteException);
    client->close();
    // finish closes the peer's input and expects the peer to exit with status 0.
    EXPECT_EQ(peer.finish(), 0);
}

// The caller of a synchronous call reads its own reply from the socket while it waits: a close from another
// thread must still end its call, with the error of a call the close failed.
TEST(WsnRequestReplyWaiting, ACallWaitingForItsReplyEndsWhenItsClientIsClosed) {
    zmq::context_t context;
    zmq::socket_t silent(context, zmq::socket_type::router);  // takes requests, never answers
    // With no linger, closing the socket does not wait on unsent data. The receive timeout makes
    // the receive below give up after 10 s instead of hanging the test.
    silent.set(zmq::sockopt::linger, 0);
    silent.set(zmq::sockopt::rcvtimeo, 10000);
    silent.bind("tcp://127.0.0.1:*");
    // The endpoint ends in the port the system chose, which the client URI takes from after the
    // last colon.
    const std::string endpoint = silent.get(zmq::sockopt::last_endpoint);
    // The 60 s reply time exceeds the 30 s wait below, so within that wait the call can only end
    // through close.
    auto client = zan::qor::JexFactory::getClient<dt::DataBrokerRegistrationSync>(
        "wsn.rr://127.0.0.1:" + endpoint.substr(endpoint.rfind(':') + 1) + "/broker/Broker1",
        {std::make_shared<zan::qor::rr::qos::ReplyTime>(60000)}, {});
    auto call = std::async(std::launch::async, [&] { return client->get_broker_uri(); });
    zmq::message_t identity;
    // A router socket's first frame is the sender's identity, so receiving it shows the request
    // went out and the call is now waiting.
    ASSERT_TRUE(silent.recv(identity)) << "the request never arrived";
    client->close();
    ASSERT_EQ(call.wait_for(30s), std::future_status::ready) << "the call did not end";
    try {
        call.get();
        ADD_FAILURE() << "no exception";
    } catch (const zan::qor::QorException& e) {
        EXPECT_EQ(std::string(e.what()), "Client disconnected");
    }
}
