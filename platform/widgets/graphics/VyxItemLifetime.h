#pragma once

// Lets a language binding learn that the library is deleting one of its graphics items (an element, or a
// handle of one), whoever deletes it: an overlay removing or replacing elements, a scene being destroyed, a
// reference line taking its handles with it. A binding invalidates the wrapper it handed out for the item,
// so that using the wrapper afterwards fails instead of reading freed memory.

class QGraphicsItem;

using VyxItemDestroyedHook = void (*)(QGraphicsItem* item);

/// Installs the hook (null: none) and returns the previous one. It is called at the start of the destructor
/// of every VyxGraphicalElement and PointGrabber, on the deleting thread, with the item's address; it must
/// not throw. Set it before items exist (a module's start-up).
VyxItemDestroyedHook VyxSetItemDestroyedHook(VyxItemDestroyedHook hook);

/// Calls the installed hook for `item` (library use).
void VyxNotifyItemDestroyed(QGraphicsItem* item);
