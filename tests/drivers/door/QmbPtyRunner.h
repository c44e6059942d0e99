// The QMB controller simulator on the master end of a pseudo-terminal: a
// thread reads what the port under test writes, hands it to the simulator and
// writes the simulator's answers back.
//
// A pty carries no ninth bit, so the runner frames the plain bytes the way a
// controller in address-detect mode would: outside a frame, its own address
// byte opens one (the mark byte on a real line); while it lists records, "26
// FA" asks for the next one and a lone "26" (nothing follows at once) ends the
// listing. Parity itself is checked at the termios layer of the port.
//
// Threads: the simulator is touched only under the runner's lock; tests reach
// it through With().
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

#include "tests/drivers/door/QmbSimulator.h"
#include "tests/support/PtyPair.h"

namespace trq::test {

class QmbPtyRunner {
  public:
    explicit QmbPtyRunner(unsigned char address);
    ~QmbPtyRunner();
    QmbPtyRunner(const QmbPtyRunner&) = delete;
    QmbPtyRunner& operator=(const QmbPtyRunner&) = delete;

    // The port the daemon opens.
    const std::string& SlavePath() const { return pty_.slavePath(); }

    // Runs f(simulator) under the runner's lock and returns its result.
    template <typename F>
    auto With(F&& f) {
        std::lock_guard<std::mutex> lk(mutex_);
        return f(sim_);
    }

  private:
    void Run();
    void Feed(unsigned char b);
    void EndPendingAck();
    void Write(unsigned char b, int parity);

    PtyPair pty_;
    std::mutex mutex_;
    QmbSimulator sim_;          // mutex_
    bool pending_ack_ = false;  // mutex_: a 0x26 that may be the start of "26 FA"
    std::atomic<bool> stop_{false};
    std::thread thread_;  // last: started once the rest exists
};

}  // namespace trq::test
