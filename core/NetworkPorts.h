// NetworkPorts: the network serial ports (rows of network_sp). Every 60 s,
// on the work loop (the rows are read from the database, which another
// writer may hold for long), each row without a live session gets a new
// one; a connected session registers itself here, and the devices' requests
// to a port above 10000 go to its session.
//
// Threads and locks: the sessions and the timer are guarded by one mutex;
// Start and Stop come from the manager's start and stop.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <map>
#include <memory>
#include <mutex>

#include "base/MonoTimer.h"

class ActivePlainTRQSession;
class DeviceTables;
class DeviceServices;
class NetworkPortSink;
struct network_sp;

class NetworkPorts : public std::enable_shared_from_this<NetworkPorts> {
  public:
    NetworkPorts(DeviceServices& services, std::shared_ptr<const DeviceTables> devices,
                 boost::asio::io_context& sample, boost::asio::io_context& work);
    NetworkPorts(const NetworkPorts&) = delete;
    NetworkPorts& operator=(const NetworkPorts&) = delete;

    // The first refresh goes to the work loop; the sessions deliver to sink.
    // Stop ends the refreshes.
    void Start(std::shared_ptr<NetworkPortSink> sink);
    void Stop();
    // Connects every row without a live session, then arms the next refresh.
    void UpdateNetworkPorts();
    // A connected session replaces (and closes) an older one of its port.
    void RegisterNetworkSession(const std::shared_ptr<ActivePlainTRQSession>& session);
    // The live session of a network port key; null when none.
    std::shared_ptr<ActivePlainTRQSession> NetworkSession(int port_key) const;
    // A network serial port sends what the device queued.
    void FlushNetworkPort(unsigned data_id);

    // The next refresh is armed for later; when it falls due, on the
    // monotonic clock; the timer's cancel (tests).
    bool RefreshArmed() const;
    trq::MonoClock::time_point RefreshDue() const;
    void CancelTimer();

  private:
    void ArmNetworkTimer();
    void ConnectNetworkPort(const network_sp& row);

    DeviceServices& services_;
    const std::shared_ptr<const DeviceTables> devices_;
    boost::asio::io_context& sample_;
    boost::asio::io_context& work_;
    std::atomic<bool> running_{false};
    mutable std::mutex mu_;
    std::shared_ptr<NetworkPortSink> sink_;                         // mu_
    trq::MonoTimer timer_;                                          // mu_
    std::map<int, std::weak_ptr<ActivePlainTRQSession>> sessions_;  // mu_; by port key
};
