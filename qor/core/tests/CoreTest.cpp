/*
 * Unit tests of the core library: URI parsing, the scheme-to-flavour table, plug-in naming and
 * loading, where exceptions come from and how they cross futures, shared_vector sharing and range
 * checks, the property and reply-time helpers, UUID format, release-once listener registrations,
 * and span serialization without a tracer provider. The flavour and plug-in tests set
 * QOR_PLUGIN_PATH in the process environment and need the test library built in TEST_PLUGIN_DIR.
 */
#include <zan/qor/JexFactory.h>
#include <boost/thread/future.hpp>
#include <zan/qor/QorException.h>
#include <zan/qor/plugin/Plugins.h>
#include <zan/qor/rr/ListenerRegistration.h>
#include <zan/qor/shared_vector.h>
#include <zan/qor/types/Blob.h>
#include <zan/qor/util/Util.h>
#include <zan/qor/util/tracing.h>

#include <opentelemetry/trace/default_span.h>

#include <gtest/gtest.h>
#include <link.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using namespace zan::qor;

namespace {

// Names of mapped objects whose file begins with "libqor-", found by walking the program headers
// of every object in the process; returning 0 keeps the walk going.
std::vector<std::string> loadedQorLibraries() {
  std::vector<std::string> names;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        std::string name = info->dlpi_name ? info->dlpi_name : "";
        auto slash = name.rfind('/');
        std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
        if (file.rfind("libqor-", 0) == 0) static_cast<std::vector<std::string>*>(out)->push_back(file);
        return 0;
      },
      &names);
  return names;
}

}  // namespace

TEST(Uri, AccessorsOfServerAndClientUris) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* port;
    const char* path;
    const char* fragment;
  } cases[] = {
      {"wsn.rr://*:5001/broker", "wsn.rr", "*", "5001", "/broker", ""},
      {"wsn.rr://127.0.0.1:5001/viewer/RemoteControl", "wsn.rr", "127.0.0.1", "5001", "/viewer/RemoteControl", ""},
      {"wsn.ps://host:5102", "wsn.ps", "host", "5102", "", ""},
      {"opc.tcp://host:4840/a#ns=1;i=5", "opc.tcp", "host", "4840", "/a", "ns=1;i=5"},
  };
  // Each case also checks that string() gives the text back unchanged; an absent port, path or
  // fragment reads as empty.
  for (const auto& c : cases) {
    network::uri uri(c.text);
    EXPECT_EQ(uri.scheme(), c.scheme) << c.text;
    EXPECT_EQ(uri.host(), c.host) << c.text;
    EXPECT_EQ(uri.port(), c.port) << c.text;
    EXPECT_EQ(uri.path(), c.path) << c.text;
    EXPECT_EQ(uri.fragment(), c.fragment) << c.text;
    EXPECT_EQ(uri.string(), c.text);
  }
  EXPECT_EQ(network::uri("wsn.rr://h:5001/x").port_number(), 5001);
}

TEST(Uri, TextThatIsNoUriIsRefused) {
  // A space, an unclosed IPv6 bracket and a bad percent escape each fail to parse.
  for (const char* text : {"wsn.rr://host:5001/a b", "wsn.rr://[::1/x", "a%zz"})
    EXPECT_THROW(network::uri{text}, network::uri_syntax_error) << text;
}

TEST(Flavours, OnlyShippedFlavoursServeASchemeAndNothingElseIsLoaded) {
  // A plug-in folder with a library an outside scheme could name.
  setenv("QOR_PLUGIN_PATH", TEST_PLUGIN_DIR, 1);
  EXPECT_EQ(flavourForScheme("wsn.rr"), "wsn");
  EXPECT_EQ(flavourForScheme("wsn.ps"), "wsn");
  EXPECT_EQ(flavourForScheme("opc.tcp"), "opcua");
  // Unknown schemes, an uppercase variant and a relative reference are refused by both entry
  // points, even though the plug-in folder holds a library that a scheme could otherwise lead to.
  for (const char* uri : {"http://host:80/x", "file:///tmp/libqor-wsn-qortest", "wsn-qortest://h:1/x", "qortest://h:1",
                          "WSN.RR://h:1/x", "/relative/path"}) {
    EXPECT_THROW(loadQorForUri(std::string(uri), {}), QorException) << uri;
    EXPECT_THROW(JexFactory::getQor(std::string(uri)), QorException) << uri;
  }
  // Refusal comes before any library lookup, so no libqor- library has been mapped.
  EXPECT_TRUE(loadedQorLibraries().empty());
}

TEST(Plugins, NamesAreFormedFromTheTypeNames) {
  EXPECT_EQ(plugin::pluginFileName("wsn", "vyxremotecontrolicd"), "libqor-wsn-vyxremotecontrolicd");
  EXPECT_EQ(plugin::factoryName("wsn", "Client", "zan_vyx_remotecontrol_RemoteControlRegistrationSync"),
            "generated_wsn_Client_zan_vyx_remotecontrol_RemoteControlRegistrationSync");
  EXPECT_EQ(plugin::factoryName("opcua", "Publisher", "zan_vyx_datatransfer_Sample"),
            "generated_opcua_Publisher_zan_vyx_datatransfer_Sample");
  // Each bad name breaks the identifier rule: it is empty or has a slash, a dash, a space or a
  // dot.
  for (const char* bad : {"", "../x", "a/b", "a-b", "a b", "x.so"}) {
    EXPECT_THROW(plugin::pluginFileName("wsn", bad), QorException) << bad;
    EXPECT_THROW(plugin::factoryName("wsn", "Client", bad), QorException) << bad;
  }
}

TEST(Plugins, FactoryIsFoundInTheConfiguredFolder) {
  setenv("QOR_PLUGIN_PATH", "/nonexistent:" TEST_PLUGIN_DIR, 1);
  auto folders = plugin::searchFolders();
  // Three folders: the one holding the object with searchFolders, then "/nonexistent" and the test
  // folder; a folder that does not exist stays in the list and is only passed over at lookup.
  ASSERT_EQ(folders.size(), 3u);
  EXPECT_EQ(folders[2], TEST_PLUGIN_DIR);

  using Factory = int* (*)();
  auto factory = reinterpret_cast<Factory>(plugin::findFactory("wsn", "qortest", "DataEntity", "zan_qortest_Answer"));
  std::unique_ptr<int> made(factory());
  EXPECT_EQ(*made, 42);
  // Loaded once.
  EXPECT_EQ(plugin::findFactory("wsn", "qortest", "DataEntity", "zan_qortest_Answer"), reinterpret_cast<void*>(factory));

  // A missing symbol in a library that was found, and a library that cannot be found, both raise
  // QorException.
  EXPECT_THROW(plugin::findFactory("wsn", "qortest", "DataEntity", "zan_qortest_Missing"), QorException);
  EXPECT_THROW(plugin::findFactory("wsn", "qormissing", "DataEntity", "zan_qortest_Answer"), QorException);
}

TEST(Exceptions, ThrowExceptionKeepsTheTextAndAddsTheLocation) {
  try {
    // throw_exception records where it was thrown, so file() names this test file and line() is
    // positive, while the dynamic type stays HashMismatchException.
    throw_exception(HashMismatchException("Code:9 Message:Unknown error message"));
  } catch (const QorException& e) {
    EXPECT_STREQ(e.what(), "Code:9 Message:Unknown error message");
    EXPECT_NE(std::string(e.file()).find("CoreTest.cpp"), std::string::npos);
    EXPECT_GT(e.line(), 0u);
    EXPECT_NE(dynamic_cast<const HashMismatchException*>(&e), nullptr);
  }
}

// A continuation that fails through throw_exception hands its exact exception to the future's reader.
TEST(Exceptions, ThrownFromAContinuationArriveWithTypeAndText) {
  boost::promise<int> promise;
  // The continuation runs after set_value; its exception is stored in the chained future, and get
  // rethrows it with its derived type intact.
  auto chained = promise.get_future().then([](boost::future<int> f) -> int {
    f.get();
    throw_exception(TimeoutException("Call timed out"));
  });
  promise.set_value(1);
  try {
    chained.get();
    FAIL() << "no exception";
  } catch (const TimeoutException& e) {
    EXPECT_STREQ(e.what(), "Call timed out");
  }
}

TEST(SharedVector, CopiesShareBytesAndViewsStayInRange) {
  auto bytes = shared_vector<const unsigned char>(std::vector<unsigned char>{1, 2, 3, 4});
  auto copy = bytes;
  EXPECT_EQ(copy.data(), bytes.data());
  EXPECT_EQ(copy.size(), 4u);
  EXPECT_EQ(copy[3], 4);

  std::shared_ptr<unsigned char[]> base(new unsigned char[8]{0, 1, 2, 3, 4, 5, 6, 7});
  // A view of three elements at offset 2 of an eight-element array; the conversion to const keeps
  // both the offset and the shared base.
  shared_vector<unsigned char> writable(base, 2, 3, 8);
  shared_vector<const unsigned char> frozen = writable;
  EXPECT_EQ(frozen[0], 2);
  EXPECT_EQ(frozen.data(), base.get() + 2);
  // Offset 6 plus size 3 goes past capacity 8, so the constructor throws.
  EXPECT_THROW((shared_vector<unsigned char>(base, 6, 3, 8)), std::out_of_range);

  const unsigned char raw[] = {9, 8};
  auto owned = shared_vector<const unsigned char>::copyOf(raw, 2);
  EXPECT_NE(owned.data(), raw);
  EXPECT_EQ(owned[1], 8);

  types::Blob blob("image/fits", bytes);
  auto clone = blob.clone();
  EXPECT_EQ(clone->getBlob().data(), bytes.data());
  EXPECT_EQ(clone->getMimeType(), "image/fits");
  // A blob has no key, so even its own clone never key-equals it.
  EXPECT_FALSE(blob.hasKey());
  EXPECT_FALSE(blob.keyEquals(*clone));
}

TEST(Util, PropertiesAndReplyTime) {
  Qor::Properties properties{{"a", "3"}, {"b", "-7"}, {"c", "3s"}, {"d", ""}, {"e", " 3"}};
  EXPECT_EQ(util::getLongProperty(properties, "a", 0), 3);
  EXPECT_EQ(util::getLongProperty(properties, "b", 0), -7);
  EXPECT_EQ(util::getLongProperty(properties, "missing", 11), 11);
  // "3s" has trailing text, "" is empty and " 3" starts with a space, so each fails the
  // whole-number check.
  for (const char* bad : {"c", "d", "e"}) EXPECT_THROW(util::getLongProperty(properties, bad, 0), QorException) << bad;

  // With no ReplyTime entry the result is NO_REPLY_TIME; the plain QoS entry fails the cast and is
  // skipped; zero stays a real reply time, distinct from none.
  EXPECT_EQ(util::getReplyTimeQoS({}), 2147483647);
  EXPECT_EQ(util::getReplyTimeQoS({std::make_shared<rr::qos::QoS>(), std::make_shared<rr::qos::ReplyTime>(500)}), 500);
  EXPECT_EQ(util::getReplyTimeQoS({std::make_shared<rr::qos::ReplyTime>(std::chrono::milliseconds(0))}), 0);
}

TEST(Util, UuidsAreVersion4AndDistinct) {
  auto a = util::newUUID(), b = util::newUUID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos);
}

TEST(ListenerRegistration, ReleasesOnceOnDestructionResetOrMoveAssignment) {
  int released = 0;
  {
    rr::ListenerRegistration first([&] { ++released; });
    // The move hands over the release, so only one of the two registrations runs it when the scope
    // ends.
    rr::ListenerRegistration second(std::move(first));
    EXPECT_EQ(released, 0);
  }
  EXPECT_EQ(released, 1);
  rr::ListenerRegistration a([&] { ++released; });
  // Move assignment releases the old registration first, giving 2; the first reset releases the
  // new one, giving 12, and the second reset does nothing.
  a = rr::ListenerRegistration([&] { released += 10; });
  EXPECT_EQ(released, 2);
  a.reset();
  a.reset();
  EXPECT_EQ(released, 12);
}

TEST(Tracing, SpanContextIsSerializedAsTraceparent) {
  namespace trace = opentelemetry::trace;
  const uint8_t traceBytes[16] = {0x4b, 0xf9, 0x2f, 0x35, 0x77, 0xb3, 0x4d, 0xa6,
                                  0xa3, 0xce, 0x92, 0x9d, 0x0e, 0x0e, 0x47, 0x36};
  const uint8_t spanBytes[8] = {0x00, 0xf0, 0x67, 0xaa, 0x0b, 0xa9, 0x02, 0xb7};
  trace::SpanContext context(trace::TraceId(traceBytes), trace::SpanId(spanBytes), trace::TraceFlags(1), false);
  auto span = std::make_shared<trace::DefaultSpan>(context);
  EXPECT_EQ(util::tracing::serializeSpan(span), "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");

  // Without a tracer provider spans are no-ops with nothing to carry.
  auto client = util::tracing::startSpan("S", "m", {{"rpc.system", "grpc"}}, false);
  ASSERT_TRUE(client);
  EXPECT_EQ(util::tracing::serializeSpan(client), "");
  // A malformed parent context is ignored, and the server span starts a new trace.
  auto server = util::tracing::createSpan("S", "S::m", "00-4bf9-garbage", util::tracing::SpanKind::kServer);
  ASSERT_TRUE(server);
  auto scope = util::tracing::ScopeManagerFactory::getScopeManager().activate(server);
  // createSpan wraps its span, so activate finds the Holder and returns a scope even for a no-op
  // span.
  EXPECT_TRUE(scope);
}
