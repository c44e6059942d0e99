// WebSocket live view: the acceptor on ws_port. Kept free of Beast so
// start-up includes it cheaply; the sessions live in ws_session.h.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <memory>

#include "base/ConnectionSlots.h"
#include "base/RepeatedFailureLine.h"
#include "north/LiveViewSettings.h"

class DevManager;

// Prints what, ": " and the error's message on standard error.
void ws_fail(const boost::system::error_code& ec, const char* what);

// Opens, binds and listens at construction; a failing step is reported with
// ws_fail and leaves a listener that accepts nothing. Kept alive by its
// pending accept; accepted sockets each get a strand of their own. After a
// failed accept (out of descriptors) the next one waits a moment, so the
// network loop does not spin. At most max_clients sessions live at once; a
// connection beyond them is closed at once with one line. Sessions close a
// client that sends nothing for the settings' idle time-out and check the
// page origin as the settings say.
class ws_listener : public std::enable_shared_from_this<ws_listener> {
  public:
    static constexpr std::chrono::milliseconds kAcceptRetry{100};
    static constexpr std::chrono::seconds kAcceptFailureWindow{5};

    ws_listener(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint,
                trq::LiveViewSettings settings = {});

    // Starts accepting; the sessions watch the serial ports and the sampler
    // of ports, which outlives the listener.
    void run(DevManager& ports);
    // The bound port; 0 when set-up failed.
    unsigned short port() const;

  private:
    void do_accept();
    void on_accept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
    void Refuse(boost::asio::ip::tcp::socket& socket);

    boost::asio::io_context& ioc_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
    std::shared_ptr<trq::ConnectionSlots> slots_;
    // Shared with the sessions, which may outlive the listener.
    const std::shared_ptr<const trq::LiveViewSettings> settings_;
    // Out of descriptors, accepts fail every retry: one line, then counts.
    trq::RepeatedFailureLine accept_failures_;  // the acceptor's handlers, one at a time
    bool usable_ = false;
    DevManager* ports_ = nullptr;  // set by run, before the first accept
};
