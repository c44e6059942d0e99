/*
 * Polls socket devices on one background thread per port. Start launches the threads, each runs
 * PollSocketPort until running_ goes false, and the destructor stops them before it joins.
 */
#include "core/SocketPollers.h"

#include <chrono>
#include <vector>

#include "base/PrintLine.h"
#include "core/DeviceTables.h"

SocketPollers::SocketPollers(std::shared_ptr<const DeviceTables> devices, int rest_seconds)
    : devices_(std::move(devices)), rest_seconds_(rest_seconds) {}

SocketPollers::~SocketPollers() {
    Stop();
    for (auto& [port, thread] : threads_)
        if (thread.joinable()) thread.join();
}

void SocketPollers::Start() {
    // Set before a thread exists, because a poller that read false would return at once.
    running_ = true;
    for (int port : devices_->SocketPorts())
        threads_.emplace(port, std::thread([this, port] { PollSocketPort(port); }));
}

void SocketPollers::Stop() {
    {
        // Holding mu_ keeps the change from falling between a poller's test and its sleep, where
        // the notification would be lost.
        std::lock_guard<std::mutex> lk(mu_);
        running_ = false;
    }
    cv_.notify_all();
}

void SocketPollers::PollSocketPort(int socket_port) {
    std::vector<std::shared_ptr<TRQSocketDevice>> devices;
    auto range = devices_->SocketPortDevices().equal_range(socket_port);
    for (auto it = range.first; it != range.second; ++it) devices.push_back(it->second);
    // Tested between rounds, so a Stop during a round still lets the remaining devices be polled.
    while (running_) {
        for (const auto& d : devices) {
            devices_->CallDevice(*d, "Poll", 0, [&d] { return d->Poll(); });
        }
        std::unique_lock<std::mutex> lk(mu_);
        cv_.wait_for(lk, std::chrono::seconds(rest_seconds_), [this] { return !running_; });
    }
}
