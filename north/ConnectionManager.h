// Owner of the unit's link to the central server: holds the current
// TRQSession, checks it every 10 s and replaces it when it is not online (the
// broker names the server, the settings' server_addr otherwise), and is the
// one entry point for frames going upstream: the device core's reports reach it through the
// core's ReportSink, which start-up wires to it.
//
// Threads: the check and the broker client run on one strand of the given
// io_context (the network loop in the daemon). The upstream calls come from
// any thread; they take manager_mutex only for the hand-over to the session,
// never across a wait. Lock order: manager_mutex, then the session's locks.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/ReportSink.h"
#include "north/BrokerClient.h"
#include "north/TRQSession.h"

namespace boost::asio::ssl {
class context;
}
class DevManager;
class FsuBaseHAL;

namespace trq {

struct ConnectionSettings {
    // The sessions' TLS client context; required, outlives the manager and
    // its sessions.
    boost::asio::ssl::context* ssl = nullptr;
    // The option broker_server_ip: the broker's dotted IPv4 address.
    std::string broker_ip = "127.0.0.1";
    unsigned short broker_port = kBrokerPort;
    std::string broker_key = kDefaultBrokerKey;  // the option broker_key
    // The options server_addr and server_port: the central server a check
    // connects to when the broker names none (an empty address: none).
    std::string server_addr = "127.0.0.1";
    std::string server_port = "12001";
    std::chrono::milliseconds check_period{10000};
    // How long a check waits for the broker's answer before it picks the address.
    std::chrono::milliseconds broker_wait{1000};
    TRQSessionSettings session;
};

// The daemon's settings: `from_options` (the fields start-up fills from the
// options) with start-up's TLS context, its port layer and board for the
// server's port and DO commands (both outlive the manager), port commands run
// in order on the work loop. first_time: start-up's switch first_time, shared
// with the device core.
ConnectionSettings DaemonConnectionSettings(ConnectionSettings from_options, boost::asio::ssl::context& ssl,
                                            boost::asio::io_context& work_loop, DevManager* ports,
                                            FsuBaseHAL* board, std::atomic<bool>* first_time);

}  // namespace trq

class ConnectionManager : public std::enable_shared_from_this<ConnectionManager>, public ReportSink {
  public:
    // The daemon's settings come from DaemonConnectionSettings. Throws
    // boost::system::system_error when the broker address is not dotted IPv4,
    // std::invalid_argument without a TLS context.
    ConnectionManager(boost::asio::io_context& ioc, trq::ConnectionSettings settings);
    ~ConnectionManager() override;
    ConnectionManager(const ConnectionManager&) = delete;
    ConnectionManager& operator=(const ConnectionManager&) = delete;

    // Starts the broker client's receive and the check loop: the first check
    // runs at once on the manager's strand, then every check_period.
    void Start();
    // One connection check (error: the timer's completion).
    void CheckConnection(const boost::system::error_code& ec);

    // Hands a complete frame to the current session (dropped when there is
    // none or it is not online). Returns 1.
    int send_data(const unsigned char* frame, int len);
    // The 40-byte DI/AI status frame (command 4) of 12 DI bytes and 8 AIs.
    int SendPortStatus(const char* di, int di_count, const unsigned short ai[8]) override;
    // Power-meter data as a command-13 frame.
    int SendPowerStatus(const unsigned char* data, int len) override;
    // Bytes received on a serial port without a configured device, as a
    // command-2 frame; port -1 is ignored.
    void SendSPData(int port, const unsigned char* data, int len) override;
    // A device's reading as a command-30 frame (param 0, the bytes as body).
    void ReportReading(unsigned data_id, const unsigned char* data, unsigned len) override;

    // For tests and the lead's diagnostics.
    std::shared_ptr<TRQSession> session() const;
    std::shared_ptr<BrokerClient> broker() const { return broker_; }
    int offline_count() const;

  private:
    void ContinueCheck(const boost::system::error_code& ec);
    void ArmCheck();  // strand, under manager_mutex_

    trq::ConnectionSettings settings_;
    boost::asio::io_context& ioc_;
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ssl::context& ssl_;
    mutable std::mutex manager_mutex_;
    std::shared_ptr<TRQSession> session_;  // guarded by manager_mutex_
    std::shared_ptr<BrokerClient> broker_;
    boost::asio::steady_timer check_timer_;  // strand only
    int offline_count_ = 0;                  // guarded by manager_mutex_
};
