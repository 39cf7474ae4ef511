#pragma once
// What client and server of the data-transfer interface share on the wsn flavour: the generated messages
// and the interface's tag in request headers.

#include "Vyxdatatransfericd.pb.h"

#include <zan/qor/rr/WsnTypeHash.h>
#include <zan/vyx/datatransfer/DataBrokerRegistration.h>

#include <cstdint>

namespace zan::vyx::datatransfer::wsn {

namespace pb {
using namespace generated::wsn::zan::vyx::datatransfer;
using Request = DataBrokerRegistration_Request;
using Reply = DataBrokerRegistration_Reply;
using Call = DataBrokerRegistration_Call;
using Return = DataBrokerRegistration_Return;
}  // namespace pb

inline constexpr std::uint32_t kDataTransferTypeHash = 0x56445452;

}  // namespace zan::vyx::datatransfer::wsn

template <>
struct zan::qor::rr::WsnTypeHash<zan::vyx::datatransfer::DataBrokerRegistrationAsync> {
    static constexpr std::uint32_t value = zan::vyx::datatransfer::wsn::kDataTransferTypeHash;
};
