// The controller a thread's device calls may use without holding it. A
// serial line makes its device calls on threads of its own, and the manager
// that owns the line ends those calls and joins the threads before it goes:
// on such a thread a device helper needs no reference to the manager, and
// must hold none, since the last one let go inside a call would end the
// manager in that call.
#pragma once

#include <memory>

class TRQController;

namespace vdevice {

// On the line's thread, before each device call: controller outlives every
// call made on this thread. `raw` is the object `controller` refers to.
void SetOwnedController(std::weak_ptr<TRQController> controller, TRQController* raw);
// The thread's owned controller when `controller` refers to it, else null.
TRQController* OwnedController(const std::weak_ptr<TRQController>& controller);

// f(controller) for a device helper; `fail` when the controller is gone. On
// a thread that owns it no reference is held across f.
template <typename R, typename F>
R WithController(const std::weak_ptr<TRQController>& controller, R fail, F&& f) {
    if (TRQController* owned = OwnedController(controller)) return f(*owned);
    auto held = controller.lock();
    return held ? f(*held) : fail;
}

}  // namespace vdevice
