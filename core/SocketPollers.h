// SocketPollers: one thread per socket port, which polls the port's socket
// devices in turn, each under its own lock, and then rests for the refresh
// interval or until Stop.
//
// Threads: the pollers' own; Stop wakes them, the destructor joins them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class DeviceTables;

class SocketPollers {
  public:
    // rest_seconds: the pause after each round of a port's devices.
    SocketPollers(std::shared_ptr<const DeviceTables> devices, int rest_seconds);
    ~SocketPollers();
    SocketPollers(const SocketPollers&) = delete;
    SocketPollers& operator=(const SocketPollers&) = delete;

    // One poller for each socket port of the tables.
    void Start();
    void Stop();
    std::size_t Count() const { return threads_.size(); }
    // The poller of one socket port; returns once stopped.
    void PollSocketPort(int socket_port);

  private:
    const std::shared_ptr<const DeviceTables> devices_;
    const int rest_seconds_;
    std::mutex mu_;  // with cv_: wakes the pollers on Stop
    std::condition_variable cv_;
    std::atomic<bool> running_{false};    // Stop writes it under mu_, so a poller's wait sees it
    std::map<int, std::thread> threads_;  // started and joined by the manager's thread
};
