/*
 * Hands alarm ids from callers to sender threads through one queue guarded by mutex_. Enqueue adds
 * an id and either starts a sender or signals a waiting one; Run takes an id out, marks it in
 * sending_ and makes the request with the lock released. wake_ tells senders of work or of the
 * stop, while idle_ tells WaitIdle that nothing is left.
 */
#include "db/AlertNotifier.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/LogTopics.h"
#include "base/PrintLine.h"

namespace {

// The request of one alarm notification: GET of
// "http://127.0.0.1:<web_port>/welcome/upload_alert/id/<id>" through get.
// Returns 0. Runs on one of the notifier's sender threads.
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

std::shared_ptr<AlertNotifier> AlertNotifier::ForWebPort(int web_port, AlertUrlGet get, std::size_t capacity,
                                                         std::size_t in_flight) {
    // Checked here because the lambda below is never empty, so the constructor's own check would
    // not notice an empty get.
    if (!get) throw std::invalid_argument("alert notifier without a request");
    return std::make_shared<AlertNotifier>(
        capacity, [web_port, get = std::move(get)](int id) { return NotifyAlertUpload(get, web_port, id); },
        in_flight);
}

AlertNotifier::AlertNotifier(std::size_t capacity, std::function<int(int)> send, std::size_t in_flight)
    : capacity_(capacity), in_flight_(in_flight), send_(std::move(send)) {
    if (!send_) throw std::invalid_argument("alert notifier without a request");
    if (in_flight_ == 0) throw std::invalid_argument("alert notifier without a sender");
}

AlertNotifier::~AlertNotifier() {
    std::vector<std::thread> senders;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // The threads are moved out and joined without the lock, which each sender needs to see
        // stop_ and return. Ids still queued then are not sent.
        senders.swap(senders_);
    }
    wake_.notify_all();
    for (auto& t : senders) t.join();
}

bool AlertNotifier::Enqueue(int id) {
    bool queued = false, first_drop = false;
    std::uint64_t told = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queue_.size() >= capacity_) {
            ++dropped_;
            // True only for the first drop of a run: after five drops untold_ is 5, and the next
            // accepted id takes that count and resets it to 0.
            first_drop = untold_++ == 0;
        } else {
            queued = true;
            std::swap(told, untold_);
            queue_.push_back(id);
            // A sender of its own unless one waits for work (or all may run).
            if (waiting_ == 0 && senders_.size() < in_flight_ && !stop_) {
                senders_.emplace_back([this] { Run(); });
            } else {
                wake_.notify_one();
            }
        }
    }
    if (first_drop) {
        trq::PrintWarning("alert notification queue full, dropped id ", id,
                          "; further notifications are dropped until it has room");
    }
    if (told > 0)
        trq::PrintWarning("alert notification queue has room again: ", told, " notifications dropped");
    return queued;
}

std::uint64_t AlertNotifier::Dropped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return dropped_;
}

bool AlertNotifier::WaitIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    // An id leaves queue_ before its request is made, so an empty queue alone does not mean idle.
    return idle_.wait_for(lock, limit, [this] { return queue_.empty() && sending_.empty(); });
}

std::deque<int>::iterator AlertNotifier::NextLocked() {
    // With 7, 7, 9 queued and 7 in flight this picks 9; both 7s keep their places.
    return std::find_if(queue_.begin(), queue_.end(), [this](int id) { return sending_.count(id) == 0; });
}

void AlertNotifier::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        auto next = queue_.end();
        ++waiting_;
        // The predicate also sets next, which stays valid because the lock is held until the
        // erase.
        wake_.wait(lock, [&] { return stop_ || (next = NextLocked()) != queue_.end(); });
        --waiting_;
        if (stop_) return;
        const int id = *next;
        queue_.erase(next);
        sending_.insert(id);
        lock.unlock();
        try {
            // A std::exception leaving the thread would end the process, so it is printed; the id
            // is not queued again.
            send_(id);
        } catch (const std::exception& e) {
            trq::PrintLine("alert notification of id ", id, " failed: ", e.what());
        }
        lock.lock();
        sending_.erase(sending_.find(id));
        if (queue_.empty() && sending_.empty()) idle_.notify_all();
        // A later change of this alarm may go now, on whichever sender waits.
        if (!queue_.empty()) wake_.notify_one();
    }
}
