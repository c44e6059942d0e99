// The poll cycle, the receive and report paths and the I/O control of
// DriverManager: the entry points and the guards the rest of the manager
// relies on. The cycle's work itself is added here on top of them.
#include <boost/asio/post.hpp>
#include <iostream>

#include "core/DriverManager.h"

void DriverManager::RefreshDevice(const boost::system::error_code& ec) {
    if (ec || !running) return;
    ArmRefreshTimer(RefreshSeconds());
}

void DriverManager::SendSPData(int, const unsigned char*, int) {
    // Tables are complete only once devices_ready is set.
    if (!devices_ready) return;
}

int DriverManager::SendSP(unsigned, int, const unsigned char*, unsigned, bool) {
    return 0;
}

void DriverManager::CheckThresholdWork(std::function<void()> job) {
    if (!job) return;
    boost::asio::post(*work_context, [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            std::cout << ("device job failed: " + std::string(e.what()) + "\n");
        }
    });
}

int DriverManager::DeviceIoControlWait(unsigned, int, std::string, int) {
    return devices_ready ? -2 : -1;
}

int DriverManager::DeviceIoControl(unsigned, int, const void*, int, void*, int, int& ret) {
    ret = 0;
    return devices_ready ? -2 : -1;
}

void DriverManager::LockSpPort(unsigned, bool) {}
