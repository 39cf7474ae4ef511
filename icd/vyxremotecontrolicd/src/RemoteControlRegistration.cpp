/*
 * Holds the interface's XML description as one constant string, and the registry names of the
 * interface types. Both serviceDescription functions return that same text, so the blocking and
 * asynchronous service forms describe one interface. Each QorTypeTraits specialization pairs a
 * type with a name built from its namespace path and type name, and with the library name
 * vyxremotecontrolicd.
 */
#include <zan/vyx/remotecontrol/RemoteControlRegistration.h>

namespace zan::vyx::remotecontrol {
namespace {

// Every line ends in \n, including the closing </types>. The definition test pins the total size
// at 801 bytes, so any edit to this text must be matched there.
constexpr const char* kDescription =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!--\n"
    "File: vyxremotecontrolicd.xml\n"
    "This file is the definition of the remote-control interface RemoteControlRegistration, whose one operation\n"
    "HandleRemoteCommand sends a named command with its arguments to an image widget of a running viewer and\n"
    "returns the text of the viewer's reply to the calling client.\n"
    "-->\n"
    "<types>\n"
    "<package name=\"zan\">\n"
    "<package name=\"vyx\">\n"
    "<package name=\"remotecontrol\">\n"
    "<interface name=\"RemoteControlRegistration\">\n"
    "<method name=\"HandleRemoteCommand\" returnType=\"string\">\n"
    "<argument name=\"image_widget_name\" type=\"string\">\n"
    "</argument>\n"
    "<argument name=\"command_name\" type=\"string\">\n"
    "</argument>\n"
    "<argument name=\"command_arguments\" type=\"string\" arrayDimensions=\"(1)\">\n"
    "</argument>\n"
    "</method>\n"
    "</interface>\n"
    "</package>\n"
    "</package>\n"
    "</package>\n"
    "</types>\n";

}  // namespace

// Builds a new std::string from the constant on each call, so callers can modify what they get
// without affecting the constant.
std::string RemoteControlRegistration::serviceDescription() { return kDescription; }
std::string AsyncRemoteControlRegistration::serviceDescription() { return kDescription; }

}  // namespace zan::vyx::remotecontrol

namespace zan::qor {
using namespace zan::vyx::remotecontrol;

// Four specializations follow. Each gets a name of the form zan_vyx_remotecontrol_ plus its type
// name. The last one uses false as its second template argument, while the other three use true.
const char* QorTypeTraits<RemoteControlRegistration, true>::name =
    "zan_vyx_remotecontrol_RemoteControlRegistration";
const char* QorTypeTraits<RemoteControlRegistration, true>::libraryName = "vyxremotecontrolicd";
const char* QorTypeTraits<RemoteControlRegistrationSync, true>::name =
    "zan_vyx_remotecontrol_RemoteControlRegistrationSync";
const char* QorTypeTraits<RemoteControlRegistrationSync, true>::libraryName = "vyxremotecontrolicd";
const char* QorTypeTraits<RemoteControlRegistrationAsync, true>::name =
    "zan_vyx_remotecontrol_RemoteControlRegistrationAsync";
const char* QorTypeTraits<RemoteControlRegistrationAsync, true>::libraryName = "vyxremotecontrolicd";
const char* QorTypeTraits<AsyncRemoteControlRegistration, false>::name =
    "zan_vyx_remotecontrol_AsyncRemoteControlRegistration";
const char* QorTypeTraits<AsyncRemoteControlRegistration, false>::libraryName = "vyxremotecontrolicd";

}  // namespace zan::qor
