#include "vdevice/ControllerSeat.h"

#include <thread>

namespace vdevice {
namespace {
thread_local ControllerSeat* seat_here = nullptr;
}  // namespace

ControllerSeat::ControllerSeat(std::weak_ptr<TRQController> controller, TRQController* raw)
    : controller_(std::move(controller)), raw_(raw) {}

// A helper that entered before the seat closed may still use the controller:
// it is waited for. One that enters later sees the seat closed (the two
// atomics order the check and the count).
void ControllerSeat::Close() {
    open_ = false;
    while (users_.load() > 0) std::this_thread::yield();
}

TRQController* ControllerSeat::Enter(const std::weak_ptr<TRQController>& controller) {
    users_.fetch_add(1);
    const bool same = !controller_.owner_before(controller) && !controller.owner_before(controller_);
    if (open_.load() && same) return raw_;
    users_.fetch_sub(1);
    return nullptr;
}

void ControllerSeat::Leave() {
    users_.fetch_sub(1);
}

ControllerSeat::Sitting::Sitting(ControllerSeat* seat) : outer_(seat_here) {
    seat_here = seat;
}

ControllerSeat::Sitting::~Sitting() {
    seat_here = outer_;
}

ControllerSeat* ControllerSeat::Here() {
    return seat_here;
}

}  // namespace vdevice
