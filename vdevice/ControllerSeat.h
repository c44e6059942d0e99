// ControllerSeat: the controller a serial line's device calls use without
// holding it. A helper of the device library holds no reference to the
// controller inside a device call on a line: the last one let go there would
// end the device manager inside the call. The manager seats every call its
// lines make on its seat, and the helpers there use the seat's controller
// while the seat is open. The manager closes the seat before it goes,
// waiting for a helper that uses it at that moment, so a call its line gave
// up, whose code runs on past the manager, finds the controller gone (the
// helper's failure value) and never a freed one.
//
// Threads: any; the seat a thread sits on is the thread's own.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

class TRQController;

namespace vdevice {

class ControllerSeat {
  public:
    // raw is the object controller refers to; it outlives the seat's Close.
    ControllerSeat(std::weak_ptr<TRQController> controller, TRQController* raw);
    ControllerSeat(const ControllerSeat&) = delete;
    ControllerSeat& operator=(const ControllerSeat&) = delete;

    // No helper uses the controller from now on; returns once none does.
    void Close();

    // This thread sits on seat (null: none) for the scope's life.
    class Sitting {
      public:
        explicit Sitting(ControllerSeat* seat);
        ~Sitting();
        Sitting(const Sitting&) = delete;
        Sitting& operator=(const Sitting&) = delete;

      private:
        ControllerSeat* const outer_;
    };

    // The seat this thread sits on, or null.
    static ControllerSeat* Here();
    // The seat's controller while it is open and `controller` refers to it
    // (then Leave once done), else null.
    TRQController* Enter(const std::weak_ptr<TRQController>& controller);
    void Leave();

  private:
    const std::weak_ptr<TRQController> controller_;
    TRQController* const raw_;
    std::atomic<int> users_{0};
    std::atomic<bool> open_{true};
};

// f(controller) for a device helper; missing() when the controller is gone.
// On a seated thread no reference is held across f.
template <typename F, typename M>
auto WithControllerOr(const std::weak_ptr<TRQController>& controller, F&& f, M&& missing) {
    if (ControllerSeat* seat = ControllerSeat::Here()) {
        if (TRQController* seated = seat->Enter(controller)) {
            struct Leave {
                ControllerSeat* seat;
                ~Leave() { seat->Leave(); }
            } leave{seat};
            return f(*seated);
        }
    }
    auto held = controller.lock();
    return held ? f(*held) : missing();
}

// The same with a plain failure value.
template <typename R, typename F>
R WithController(const std::weak_ptr<TRQController>& controller, R fail, F&& f) {
    return WithControllerOr(controller, std::forward<F>(f), [&fail] { return fail; });
}

}  // namespace vdevice
