// The other process of the mapping's tests. Talks to the test over standard input and output, one line
// each way:
//   publish <notifications> <packets> <packet bytes>
//       creates a NotificationSample and a DataPacket publisher on free ports, prints "ports <n> <p>",
//       waits for a line, publishes (notifications first), prints "done" and waits for end of input.
//   serve
//       serves TestBroker as "Broker1" on wsn.rr://*:PORT/broker, prints "port <PORT>" and serves until
//       end of input.

#include "TestBroker.h"
#include "TestSamples.h"

#include "../../../../transfer/broker/tests/FreePort.h"

#include <zan/qor/JexFactory.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <iostream>
#include <string>
#include <thread>

namespace dt = zan::vyx::datatransfer;
using namespace std::chrono_literals;

namespace {

int freePort() { return vyx::test::FreePort(); }

template <class T>
std::unique_ptr<zan::qor::ps::InstancePublisher<T>> instancePublisher(int port, const std::string& stream) {
    const network::uri uri("wsn.ps://*:" + std::to_string(port) + "/" + stream);
    auto publisher = zan::qor::JexFactory::getQor(uri)->createPublisher<T>(uri, zan::qor::ps::qos::QoS::DEFAULT, {});
    auto entity = publisher->createDataEntity();
    entity->setData_stream_identifier(stream);
    return publisher->createInstancePublisher(entity);
}

int publish(int notifications, int packets, std::size_t packetBytes) {
    const int notificationPort = freePort();
    auto notifier = instancePublisher<dt::NotificationSample>(notificationPort, test::stream);
    const int packetPort = freePort();
    auto packetPublisher = instancePublisher<dt::DataPacket>(packetPort, test::stream);
    std::cout << "ports " << notificationPort << " " << packetPort << std::endl;

    std::string line;
    std::getline(std::cin, line);
    auto notification = notifier->createDataEntity();
    notification->setData_stream_identifier(test::stream);
    auto packet = packetPublisher->createDataEntity();
    packet->setData_stream_identifier(test::stream);
    for (int i = 0; i < notifications; ++i) {
        test::fillNotification(*notification, i);
        notifier->publish(test::nowSeconds(), *notification, 3000ms);
    }
    for (int i = 0; i < packets; ++i) {
        test::fillPacket(*packet, i, packetBytes);
        packetPublisher->publish(test::nowSeconds(), *packet, 3000ms);
    }
    std::cout << "done" << std::endl;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

int serve() {
    const network::uri uri("wsn.rr://*:0/broker");
    auto server = zan::qor::JexFactory::getQor(uri)->createServer(uri, zan::qor::rr::qos::QoS::DEFAULT, {});
    server->registerService<dt::DataBrokerRegistration>("Broker1", std::make_shared<test::TestBroker>());
    std::thread serving([&] { server->run(); });
    std::cout << "port " << test::serverPort(*server) << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    server->stop();
    serving.join();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "publish" && argc == 5) return publish(std::stoi(argv[2]), std::stoi(argv[3]), std::stoul(argv[4]));
        if (mode == "serve") return serve();
        std::cerr << "usage: publish <notifications> <packets> <packet bytes> | serve\n";
    } catch (const std::exception& e) {
        std::cerr << "peer: " << e.what() << std::endl;
    }
    return 1;
}
