/*
 * Keeps one process-wide hook in an atomic, so installing and calling it needs no lock on any
 * thread.
 */
#include "VyxItemLifetime.h"

#include <atomic>

namespace {

std::atomic<VyxItemDestroyedHook> destroyed_hook{nullptr};

}  // namespace

VyxItemDestroyedHook VyxSetItemDestroyedHook(VyxItemDestroyedHook hook) { return destroyed_hook.exchange(hook); }

void VyxNotifyItemDestroyed(QGraphicsItem* item) {
  if (VyxItemDestroyedHook hook = destroyed_hook.load()) {
    hook(item);
  }
}
