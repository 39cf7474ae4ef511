/*
 * Checks the interface library's fixed strings. One test compares every QorTypeTraits name and
 * libraryName with the expected package-qualified text, and it checks that qorTypeName of the
 * async interface gives that same name. The other test checks the service description: it is
 * identical for both interfaces, it has the XML header and a closing types element, it contains no
 * carriage returns, it lists the 25 method names in interface order, and every element it opens is
 * closed.
 */
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>
#include <zan/vyx/datatransfer/TopicTypes.h>

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

namespace dt = zan::vyx::datatransfer;
using zan::qor::QorTypeTraits;

TEST(DataTransferInterface, TypeNamesSelectTheMappingAndItsFactories) {
    struct Row {
        const char* name;
        const char* libraryName;
        const char* expected;
    };
    // Each row pairs the trait values with the text expected for that type, so adding a type means
    // adding one row.
    const Row rows[] = {
        {QorTypeTraits<dt::DataBrokerRegistration, true>::name,
         QorTypeTraits<dt::DataBrokerRegistration, true>::libraryName, "zan_vyx_datatransfer_DataBrokerRegistration"},
        {QorTypeTraits<dt::DataBrokerRegistrationSync, true>::name,
         QorTypeTraits<dt::DataBrokerRegistrationSync, true>::libraryName,
         "zan_vyx_datatransfer_DataBrokerRegistrationSync"},
        {QorTypeTraits<dt::DataBrokerRegistrationAsync, true>::name,
         QorTypeTraits<dt::DataBrokerRegistrationAsync, true>::libraryName,
         "zan_vyx_datatransfer_DataBrokerRegistrationAsync"},
        {QorTypeTraits<dt::AsyncDataBrokerRegistration, false>::name,
         QorTypeTraits<dt::AsyncDataBrokerRegistration, false>::libraryName,
         "zan_vyx_datatransfer_AsyncDataBrokerRegistration"},
        {QorTypeTraits<dt::NotificationSample, true>::name, QorTypeTraits<dt::NotificationSample, true>::libraryName,
         "zan_vyx_datatransfer_NotificationSample"},
        {QorTypeTraits<dt::Sample, true>::name, QorTypeTraits<dt::Sample, true>::libraryName,
         "zan_vyx_datatransfer_Sample"},
        {QorTypeTraits<dt::DataPacket, true>::name, QorTypeTraits<dt::DataPacket, true>::libraryName,
         "zan_vyx_datatransfer_DataPacket"},
    };
    for (const auto& row : rows) {
        EXPECT_STREQ(row.name, row.expected);
        // Streaming the expected name into the failure message shows which type has the wrong
        // library.
        EXPECT_STREQ(row.libraryName, "vyxdatatransfericd") << row.expected;
    }
    // The qorTypeName lookup must give the same name as the trait for the false specialization.
    EXPECT_STREQ(zan::qor::qorTypeName<dt::AsyncDataBrokerRegistration>(),
                 "zan_vyx_datatransfer_AsyncDataBrokerRegistration");
}

TEST(DataTransferInterface, DescriptionListsEveryOperationInInterfaceOrder) {
    const std::string text = dt::DataBrokerRegistration::serviceDescription();
    // Both interfaces must return byte-identical text.
    EXPECT_EQ(text, dt::AsyncDataBrokerRegistration::serviceDescription());
    // An rfind at position 0 is a starts-with test: it returns 0 only if the header begins the
    // text.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", 0), 0u);
    // ASSERT stops the test here, so that substr below does not throw std::out_of_range on a text
    // shorter than the nine characters of "</types>\n".
    ASSERT_GE(text.size(), 9u);
    EXPECT_EQ(text.substr(text.size() - 9), "</types>\n");
    // The generator joins lines with '\n' only, so any '\r' fails the test.
    EXPECT_EQ(text.find('\r'), std::string::npos);

    const std::vector<std::string> expected = {
        "UpdateHeartbeat", "RegisterPublisher", "UnregisterPublisher", "PublishData", "RegisterSubscriber",
        "RegisterRemoteSubscriber", "UnregisterSubscriber", "get_max_data_sample_size", "get_number_of_samples",
        "get_publishing_uri", "get_notification_port", "get_statistics", "get_heartbeat_interval",
        "get_heartbeat_timeout", "get_compute_checksum", "get_shm_id", "get_shm_full_path", "get_broker_uri",
        "CheckPubRegistrationPermitted", "CheckPublisherExists", "CheckRemotePublisherExists", "UpdateStatistics",
        "GetMaxPossibleBufferSize", "GetRegisteredStreams", "GetConnectedBrokers"};
    std::vector<std::string> methods;
    // The capture takes a method name made of letters and underscores only; a name with a digit
    // would not match and would fail the comparison.
    const std::regex method("<method name=\"([A-Za-z_]+)\"");
    // The iterator visits matches in text order, so the comparison below checks the order as well
    // as the set of names.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), method); it != std::sregex_iterator(); ++it) {
        methods.push_back((*it)[1]);
    }
    EXPECT_EQ(methods, expected);
    // Every opened element is closed.
    for (const char* tag : {"package", "method", "argument", "interface"}) {
        const auto count = [&](const std::string& s) {
            std::size_t n = 0;
            // Counts every occurrence by resuming the search one character past each hit.
            for (auto p = text.find(s); p != std::string::npos; p = text.find(s, p + 1)) ++n;
            return n;
        };
        // The opening pattern ends in a space, so it matches only opening tags, never closing
        // ones; for example 25 "<method " and 25 "</method>", and 3 of each for package.
        EXPECT_EQ(count(std::string("<") + tag + " "), count(std::string("</") + tag + ">")) << tag;
    }
}
