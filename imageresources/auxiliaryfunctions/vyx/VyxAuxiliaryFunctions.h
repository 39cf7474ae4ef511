#pragma once

namespace vyx {

/// Registers the value types that the display libraries pass through Qt signals and QVariant with Qt's
/// meta-type system, each under its fixed name. Call once before connecting such signals; calling again
/// changes nothing.
void vyxRegisterMetaTypes();

}  // namespace vyx
