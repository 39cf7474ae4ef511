#pragma once
// Results of the data-transfer clients as comparable texts, and table rows that call one operation the same
// way on the synchronous and on the asynchronous client (shared by the tests of the wsn and opcua mappings).

#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <functional>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace test {

namespace dt = zan::vyx::datatransfer;

// Text of a result, the same for a plain value and for the future of one.
inline std::string show(bool value) { return value ? "true" : "false"; }
inline std::string show(std::int32_t value) { return std::to_string(value); }
inline std::string show(const std::string& value) {
    std::ostringstream text;
    text << '"';
    for (unsigned char c : value) {
        if (c >= 0x20 && c < 0x7f) {
            text << c;
        } else {
            text << "\\x" << std::hex << static_cast<int>(c) << std::dec;
        }
    }
    return text.str() + '"';
}
inline std::string show(const std::vector<std::string>& values) {
    std::string text = "[" + std::to_string(values.size()) + ":";
    for (const auto& value : values) text += show(value) + ",";
    return text + "]";
}
template <class R>
inline std::string show(boost::future<R> result) {
    if constexpr (std::is_void_v<R>) {
        result.get();
        return "void";
    } else {
        return show(result.get());
    }
}
template <class Call>
std::string run(Call&& call) {
    if constexpr (std::is_void_v<decltype(call())>) {
        call();
        return "void";
    } else {
        return show(call());
    }
}

// One operation: called the same way on the synchronous and on the asynchronous client.
struct Row {
    std::string expectedCall;
    std::string expectedResult;
    std::function<std::string(dt::DataBrokerRegistrationSync&)> sync;
    std::function<std::string(dt::DataBrokerRegistrationAsync&)> async;
};

template <class F>
Row row(std::string call, std::string result, F f) {
    return {std::move(call), std::move(result), [f](dt::DataBrokerRegistrationSync& c) { return run([&] { return f(c); }); },
            [f](dt::DataBrokerRegistrationAsync& c) { return run([&] { return f(c); }); }};
}

}  // namespace test
