#pragma once
// The 32-bit tag of an interface in every request header of the ZeroMQ/protobuf flavour. The mapping of each
// interface specialises WsnTypeHash for its client interface type, with a fixed value other than 0 that its
// server side compares:
//
//   template <> struct zan::qor::rr::WsnTypeHash<MyInterfaceAsync> {
//     static constexpr std::uint32_t value = 0x1234abcd;
//   };

#include <cstdint>

namespace zan::qor::rr {

template <typename Intf>
struct WsnTypeHash;

}  // namespace zan::qor::rr
