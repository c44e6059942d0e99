// Carries alarm notifications to the local web front end: one thread sends
// them in the order they were queued (so the changes of one alarm arrive in
// order), from a bounded queue. When the queue is full the notification is
// dropped, counted and logged, so an alarm storm against a hung front end
// cannot pile up threads or memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// How a notification request is made: a GET of url whose answer is not read.
// The database layer knows no HTTP client; start-up hands one in with the
// notifier.
using AlertUrlGet = std::function<void(const std::string& url)>;

class AlertNotifier {
  public:
    static constexpr std::size_t kDefaultCapacity = 1000;

    // Notifies the front end at web_port through get: a GET of
    // "http://127.0.0.1:<web_port>/welcome/upload_alert/id/<id>" for each
    // alarm id, its answer not read.
    // Throws std::invalid_argument when get is empty.
    static std::shared_ptr<AlertNotifier> ForWebPort(int web_port, AlertUrlGet get,
                                                     std::size_t capacity = kDefaultCapacity);
    // send: the request for one alarm id. Throws std::invalid_argument when
    // send is empty.
    AlertNotifier(std::size_t capacity, std::function<int(int)> send);
    ~AlertNotifier();  // stops the thread after the request in progress
    AlertNotifier(const AlertNotifier&) = delete;
    AlertNotifier& operator=(const AlertNotifier&) = delete;

    // Queues the notification of alarm id; false when it was dropped.
    bool Enqueue(int id);

    std::uint64_t Dropped() const;
    // Waits until nothing is queued or being sent; false when limit passed.
    bool WaitIdle(std::chrono::milliseconds limit);

  private:
    void Run();

    const std::size_t capacity_;
    const std::function<int(int)> send_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<int> queue_;      // guarded by mutex_
    bool busy_ = false;          // guarded by mutex_: a request is running
    bool stop_ = false;          // guarded by mutex_
    std::uint64_t dropped_ = 0;  // guarded by mutex_
    std::thread thread_;         // started by the first Enqueue
};
