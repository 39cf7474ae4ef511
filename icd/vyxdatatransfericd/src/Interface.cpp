/*
 * Gives the interface and topic types defaulted destructors defined out of line, and defines the
 * static name and libraryName strings of each QorTypeTraits specialization. Every name is the
 * type's namespace path joined with underscores. Every libraryName points at the one shared
 * library constant. InterfaceTest checks these values against fixed strings.
 */
#include "zan/vyx/datatransfer/DataBrokerRegistration.h"
#include "zan/vyx/datatransfer/TopicTypes.h"

namespace zan::vyx::datatransfer {

NotificationSample::~NotificationSample() = default;
Sample::~Sample() = default;
DataPacket::~DataPacket() = default;
DataBrokerRegistration::~DataBrokerRegistration() = default;
AsyncDataBrokerRegistration::~AsyncDataBrokerRegistration() = default;
DataBrokerRegistrationSync::~DataBrokerRegistrationSync() = default;
DataBrokerRegistrationAsync::~DataBrokerRegistrationAsync() = default;

}  // namespace zan::vyx::datatransfer

namespace zan::qor {

namespace dt = zan::vyx::datatransfer;
namespace {
// This one constant backs every libraryName below, so a change here renames the library for all
// seven types at once.
constexpr const char* library = "vyxdatatransfericd";
}

const char* QorTypeTraits<dt::DataBrokerRegistration, true>::name = "zan_vyx_datatransfer_DataBrokerRegistration";
const char* QorTypeTraits<dt::DataBrokerRegistration, true>::libraryName = library;
const char* QorTypeTraits<dt::DataBrokerRegistrationSync, true>::name =
    "zan_vyx_datatransfer_DataBrokerRegistrationSync";
const char* QorTypeTraits<dt::DataBrokerRegistrationSync, true>::libraryName = library;
const char* QorTypeTraits<dt::DataBrokerRegistrationAsync, true>::name =
    "zan_vyx_datatransfer_DataBrokerRegistrationAsync";
const char* QorTypeTraits<dt::DataBrokerRegistrationAsync, true>::libraryName = library;
// This is the only specialization here whose second argument is false; its name still follows the
// same underscore pattern.
const char* QorTypeTraits<dt::AsyncDataBrokerRegistration, false>::name =
    "zan_vyx_datatransfer_AsyncDataBrokerRegistration";
const char* QorTypeTraits<dt::AsyncDataBrokerRegistration, false>::libraryName = library;
const char* QorTypeTraits<dt::NotificationSample, true>::name = "zan_vyx_datatransfer_NotificationSample";
const char* QorTypeTraits<dt::NotificationSample, true>::libraryName = library;
const char* QorTypeTraits<dt::Sample, true>::name = "zan_vyx_datatransfer_Sample";
const char* QorTypeTraits<dt::Sample, true>::libraryName = library;
const char* QorTypeTraits<dt::DataPacket, true>::name = "zan_vyx_datatransfer_DataPacket";
const char* QorTypeTraits<dt::DataPacket, true>::libraryName = library;

}  // namespace zan::qor
