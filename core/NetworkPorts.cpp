/*
 * Keeps outgoing sessions alive for the network_sp rows. A refresh on the work loop connects the
 * rows that have no live session and then arms a 60 s timer on the sample loop, whose callback
 * only posts the next refresh back to the work loop. The session map holds weak pointers, so a
 * session that is gone reads as absent and its row is connected again.
 */
#include "core/NetworkPorts.h"

#include <boost/asio/post.hpp>

#include "base/PrintLine.h"
#include "core/DeviceServices.h"
#include "core/DeviceTables.h"
#include "db/DatabaseHelper.h"
#include "ports/ActivePlainTRQSession.h"

NetworkPorts::NetworkPorts(DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                           boost::asio::io_context& sample, boost::asio::io_context& work)
    : services_(services), devices_(std::move(devices)), sample_(sample), work_(work), timer_(sample) {}

void NetworkPorts::Start(std::shared_ptr<NetworkPortSink> sink) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        sink_ = std::move(sink);
    }
    running_ = true;
    boost::asio::post(work_, [self = shared_from_this()] { self->UpdateNetworkPorts(); });
}

void NetworkPorts::Stop() {
    // An armed timer is left to run; its refresh finds the flag cleared and returns without arming
    // another.
    running_ = false;
}

void NetworkPorts::UpdateNetworkPorts() {
    if (!running_) return;  // stopped: no new sessions, no re-arm
    for (const auto& row : services_.Db().GetAllObjects<network_sp>(0, -1)) {
        if (row->ip.empty() || row->port == 0) continue;
        ConnectNetworkPort(*row);
    }
    ArmNetworkTimer();
}

void NetworkPorts::ConnectNetworkPort(const network_sp& row) {
    // Row ids are shifted past the local ports, which end at 10000: row 3 gets key 10003, so
    // FlushNetworkPort can tell the two kinds apart.
    const int key = static_cast<int>(row.id) + trq::kMaxLocalPort;
    if (row.port < 1 || row.port > 65535) {
        trq::PrintLine("network_sp ", row.id, ": port ", row.port, " out of range, skipped");
        return;
    }
    std::shared_ptr<NetworkPortSink> sink;
    {
        std::lock_guard<std::mutex> lk(mu_);
        // A key seen for the first time gets an empty entry here, which counts as expired, so the
        // row goes on to connect.
        if (!sessions_[key].expired()) return;
        sink = sink_;
    }
    auto session = std::make_shared<ActivePlainTRQSession>(work_, key, std::move(sink));
    // A standard exception ends here, so the remaining rows are still tried and the timer is still
    // armed.
    try {
        session->Connect(row.ip, static_cast<unsigned short>(row.port));
    } catch (const std::exception& e) {
        trq::PrintLine("network_sp ", row.id, ": address \"", row.ip, "\" is not numeric, skipped");
    }
}

// Under mu_: a refresh may run on the work loop while a reader looks at the
// timer.
void NetworkPorts::ArmNetworkTimer() {
    std::lock_guard<std::mutex> lk(mu_);
    timer_.Arm(sample_.get_executor(), std::chrono::seconds(60), [self = shared_from_this()] {
        boost::asio::post(self->work_, [self] { self->UpdateNetworkPorts(); });
    });
}

void NetworkPorts::RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session) {
    std::shared_ptr<ActivePlainTRQSession> older;
    {
        std::lock_guard<std::mutex> lk(mu_);
        auto& entry = sessions_[session->Id()];
        older = entry.lock();
        entry = session;
    }
    // Closed after mu_ is released, so a Close that comes back into this class does not deadlock
    // on it; registering the same session twice closes nothing.
    if (older && older != session) older->Close();
}

std::shared_ptr<ActivePlainTRQSession> NetworkPorts::NetworkSession(int port_key) const {
    std::lock_guard<std::mutex> lk(mu_);
    auto it = sessions_.find(port_key);
    return it == sessions_.end() ? nullptr : it->second.lock();
}

void NetworkPorts::FlushNetworkPort(unsigned data_id) {
    const auto* row = devices_->FindRow(data_id);
    if (!row || (*row)->port <= trq::kMaxLocalPort) return;
    if (auto session = NetworkSession((*row)->port)) session->Flush();
}

bool NetworkPorts::RefreshArmed() const {
    std::lock_guard<std::mutex> lk(mu_);
    return timer_.Due() > trq::MonotonicNow();
}

trq::MonoClock::time_point NetworkPorts::RefreshDue() const {
    std::lock_guard<std::mutex> lk(mu_);
    return timer_.Due();
}

void NetworkPorts::CancelTimer() {
    std::lock_guard<std::mutex> lk(mu_);
    timer_.Cancel();
}
