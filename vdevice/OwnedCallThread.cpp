/*
 * Remembers, per thread, the controller its calls may use bare. SetOwnedController has to run on
 * that same thread first; OwnedController then compares ownership without taking a reference.
 */
#include "vdevice/OwnedCallThread.h"

namespace vdevice {
namespace {

struct Owned {
    std::weak_ptr<TRQController> weak;
    TRQController* raw = nullptr;
};
thread_local Owned owned;

}  // namespace

void SetOwnedController(std::weak_ptr<TRQController> controller, TRQController* raw) {
    owned.weak = std::move(controller);
    owned.raw = raw;
}

TRQController* OwnedController(const std::weak_ptr<TRQController>& controller) {
    // Needed before the comparison, since two empty weak pointers count as the same owner.
    if (!owned.raw) return nullptr;
    const bool same = !owned.weak.owner_before(controller) && !controller.owner_before(owned.weak);
    return same ? owned.raw : nullptr;
}

}  // namespace vdevice
