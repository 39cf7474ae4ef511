#pragma once
// The remote-control interface's tag in request headers; client and server compare the same value.

#include <cstdint>

#include <zan/qor/rr/WsnTypeHash.h>
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

namespace zan::vyx::remotecontrol::wsn {
inline constexpr std::uint32_t kRemoteControlTypeHash = 0x52430103;
}

template <>
struct zan::qor::rr::WsnTypeHash<zan::vyx::remotecontrol::RemoteControlRegistrationAsync> {
  static constexpr std::uint32_t value = zan::vyx::remotecontrol::wsn::kRemoteControlTypeHash;
};
