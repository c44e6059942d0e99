/*
 * Keeps one session to the central server going and passes upstream frames to it. A loop on a
 * single timer alternates between CheckConnection, which asks the broker for an address when the
 * session is not online, and ContinueCheck, which replaces such a session and arms the next round.
 * Both run on strand_; the upstream calls may come from other threads and meet the loop at
 * manager_mutex_, which guards session_ and offline_count_. A shared_ptr must own the manager
 * before Start, because the handlers call shared_from_this.
 */
#include "north/ConnectionManager.h"

#include <boost/asio/post.hpp>
#include <exception>
#include <stdexcept>

#include "base/PrintLine.h"
#include "north/TRQSessionFrame.h"

namespace {
// Called from the initialiser list, so a missing context throws before ssl_ is bound to a null
// pointer's target.
boost::asio::ssl::context& RequiredContext(boost::asio::ssl::context* ssl) {
    if (!ssl) throw std::invalid_argument("ConnectionManager: no TLS context");
    return *ssl;
}
}  // namespace

ConnectionManager::ConnectionManager(boost::asio::io_context& ioc, trq::ConnectionSettings settings)
    : settings_(std::move(settings)),
      ioc_(ioc),
      strand_(boost::asio::make_strand(ioc)),
      ssl_(RequiredContext(settings_.ssl)),
      check_timer_(strand_) {
    // Reads settings_, not the parameter, which has been moved from by now.
    broker_ = std::make_shared<BrokerClient>(strand_, settings_.broker_ip, settings_.broker_port,
                                             settings_.broker_key);
    broker_->StartReceive();
}

// Pending completions hold the manager, so this runs only once the loop has
// let go of it; the broker client and the session go with their own last owners.
ConnectionManager::~ConnectionManager() = default;

void ConnectionManager::Start() {
    // The first check runs on the strand as well: the broker's answer is
    // written there, and the socket is not shared with the start-up thread.
    boost::asio::post(strand_,
                      [self = shared_from_this()] { self->CheckConnection(boost::system::error_code()); });
}

void ConnectionManager::CheckConnection(const boost::system::error_code& ec) {
    trq::PrintLine("CheckConnection");
    if (ec == boost::asio::error::operation_aborted) return;
    bool ask_broker = false;
    {
        // The lock ends with this block because ContinueCheck takes the same non-recursive mutex
        // and would deadlock under it.
        std::lock_guard<std::mutex> lock(manager_mutex_);
        ask_broker = !session_ || !session_->is_online();
    }
    if (!ask_broker) {
        ContinueCheck(boost::system::error_code());
        return;
    }
    // Ask the broker, and go on once its answer had time to arrive; the
    // answer is decoded on this strand in the meantime, and no lock is held
    // across the wait.
    broker_->RegisterClient();
    // An offline round lasts broker_wait plus check_period: with the defaults 1000 ms + 10000 ms,
    // so about 11 s between checks instead of 10 s.
    check_timer_.expires_after(settings_.broker_wait);
    check_timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& e) { self->ContinueCheck(e); });
}

void ConnectionManager::ContinueCheck(const boost::system::error_code& ec) {
    // A cancelled wait returns before ArmCheck, which ends the loop.
    if (ec == boost::asio::error::operation_aborted) return;
    std::lock_guard<std::mutex> lock(manager_mutex_);
    try {
        std::string address = broker_->server_address();
        if (address.empty()) address = settings_.server_addr;
        if (!address.empty()) {
            trq::PrintLine("开始检查链接，服务器地址是:", address);
            // Counts rounds that have an address, until a session is found online: two failed
            // rounds give 1 and 2, the next online one goes to 3 and then back to 0.
            ++offline_count_;
            bool connect = false;
            if (session_) {
                trq::PrintLine("Online:", session_->is_online(), " Debug ", session_.use_count());
                if (session_->is_online()) {
                    offline_count_ = 0;
                    trq::PrintLine("第", offline_count_, "次离线");
                } else {
                    // Pending handlers own the old session too, so reset alone would leave its
                    // socket open; stop closes it, and those handlers then finish and release it.
                    session_->stop();
                    session_.reset();
                    session_ = std::make_shared<TRQSession>(ioc_, ssl_, settings_.session);
                    connect = true;
                }
            } else {
                trq::PrintLine("CheckConnection Connect first\n");
                session_ = std::make_shared<TRQSession>(ioc_, ssl_, settings_.session);
                connect = true;
            }
            if (connect) {
                try {
                    session_->Connect(address, settings_.server_port);
                    // This only starts the connect; the next check learns the outcome from
                    // is_online.
                    session_->do_connect();
                } catch (const std::exception& e) {
                    // A session that cannot resolve counts as failed; the
                    // next check replaces it.
                    trq::PrintLine("TRQSession::Connect ", e.what());
                    session_->stop();
                }
                trq::PrintLine("第", offline_count_, "次离线");
            }
        }
    } catch (const std::exception& e) {
        trq::PrintLine("CheckConnection: ", e.what());
    }
    // Placed after the try block so that a round that threw still schedules the next one.
    ArmCheck();
}

void ConnectionManager::ArmCheck() {
    check_timer_.expires_after(settings_.check_period);
    check_timer_.async_wait(
        [self = shared_from_this()](const boost::system::error_code& e) { self->CheckConnection(e); });
}

int ConnectionManager::send_data(const unsigned char* frame, int len) {
    if (frame == nullptr || len <= 0) return 1;
    std::lock_guard<std::mutex> lock(manager_mutex_);
    // The session copies the bytes, so the caller may reuse its buffer on return.
    if (session_) session_->send_data(frame, static_cast<std::size_t>(len));
    return 1;
}

int ConnectionManager::SendPortStatus(const char* di, int di_count, const unsigned short ai[8]) {
    const trq::Frame f = trq::BuildPortStatusFrame(di, di_count, ai);
    return send_data(f.data(), static_cast<int>(f.size()));
}

int ConnectionManager::SendPowerStatus(const unsigned char* data, int len) {
    // Null data with length 0 passes and gives a frame without a body.
    if (len < 0 || (data == nullptr && len > 0)) return 1;
    const trq::Frame f = trq::BuildFrame(trq::CMD_POWER_STATUS, 0, data, static_cast<std::size_t>(len));
    return send_data(f.data(), static_cast<int>(f.size()));
}

void ConnectionManager::SendSPData(int port, const unsigned char* data, int len) {
    if (port == -1) return;
    std::lock_guard<std::mutex> lock(manager_mutex_);
    if (session_) session_->SendSPData(port, data, len);
}

void ConnectionManager::ReportReading(unsigned, const unsigned char* data, unsigned len) {
    const trq::Frame frame = trq::BuildFrame(trq::CMD_DEVICE_DATA, 0, data, len);
    // manager_mutex_ is not held here, since send_data takes it itself.
    send_data(frame.data(), static_cast<int>(frame.size()));
}

std::shared_ptr<TRQSession> ConnectionManager::session() const {
    std::lock_guard<std::mutex> lock(manager_mutex_);
    // The returned copy keeps the session alive even if a check replaces it meanwhile.
    return session_;
}

int ConnectionManager::offline_count() const {
    std::lock_guard<std::mutex> lock(manager_mutex_);
    return offline_count_;
}
