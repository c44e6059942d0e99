#include "db/AlertNotifier.h"

#include <memory>
#include <stdexcept>
#include <string>

#include "base/LogTopics.h"
#include "base/PrintLine.h"

namespace {

// The request of one alarm notification: GET of
// "http://127.0.0.1:<web_port>/welcome/upload_alert/id/<id>" through get.
// Returns 0. Runs on the notifier's thread.
int NotifyAlertUpload(const AlertUrlGet& get, int web_port, int id) {
    trq::PrintLine("in AddAlert");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(web_port) + "/welcome/upload_alert/id/" + std::to_string(id);
    if (trq::LogOn(trq::LogTopic::kDatabase)) trq::PrintLine(url, " start ");
    get(url);
    trq::PrintLine(url, " done ");
    return 0;
}

}  // namespace

std::shared_ptr<AlertNotifier> AlertNotifier::ForWebPort(int web_port, AlertUrlGet get,
                                                         std::size_t capacity) {
    if (!get) throw std::invalid_argument("alert notifier without a request");
    return std::make_shared<AlertNotifier>(
        capacity, [web_port, get = std::move(get)](int id) { return NotifyAlertUpload(get, web_port, id); });
}

AlertNotifier::AlertNotifier(std::size_t capacity, std::function<int(int)> send)
    : capacity_(capacity), send_(std::move(send)) {
    if (!send_) throw std::invalid_argument("alert notifier without a request");
}

AlertNotifier::~AlertNotifier() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool AlertNotifier::Enqueue(int id) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        if (queue_.size() < capacity_) {
            queue_.push_back(id);
            wake_.notify_one();
            return true;
        }
        dropped = ++dropped_;
    }
    // One line for the first drop and then every hundredth, so a storm does
    // not flood the output.
    if (dropped == 1 || dropped % 100 == 0) {
        trq::PrintLine("alert notification queue full, dropped id ", id, " (", dropped, " dropped)");
    }
    return false;
}

std::uint64_t AlertNotifier::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool AlertNotifier::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && !busy_; });
}

void AlertNotifier::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        const int id = queue_.front();
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        try {
            send_(id);
        } catch (const std::exception& e) {
            trq::PrintLine("alert notification of id ", id, " failed: ", e.what());
        }
        lock.lock();
        busy_ = false;
        if (queue_.empty()) idle_.notify_all();
    }
}
