/*
 * Accepts the live view's WebSocket connections and hands those that get a slot to sessions of
 * their own. The constructor opens the port and records in usable_ whether that worked. run() then
 * starts a chain in which on_accept always leads to the next do_accept, directly after a
 * connection or through retry_ after an error. Each link holds shared_from_this(), so a shared_ptr
 * must already own the object when run() is called.
 */
#include "north/ws_listener.h"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <iostream>

#include "base/PrintLine.h"
#include "north/ws_session.h"

namespace asio = boost::asio;
using asio::ip::tcp;

void ws_fail(const boost::system::error_code& ec, const char* what) {
    std::cerr << what << ": " << ec.message() << std::endl;
}

// The client limit is read from settings before settings_ moves them away; the declaration order
// of the members guarantees that.
ws_listener::ws_listener(asio::io_context& ioc, const tcp::endpoint& endpoint, trq::LiveViewSettings settings)
    : ioc_(ioc),
      acceptor_(ioc),
      retry_(ioc),
      slots_(trq::ConnectionSlots::Make(settings.ws_max_clients)),
      settings_(std::make_shared<const trq::LiveViewSettings>(std::move(settings))),
      accept_failures_(kAcceptFailureWindow, [](const std::string& line) { std::cerr << line << std::endl; }) {
    boost::system::error_code ec;
    const auto step = [&ec](const char* what) {
        if (ec) ws_fail(ec, what);
        return !ec;
    };
    acceptor_.open(endpoint.protocol(), ec);
    if (!step("open")) return;
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!step("set_option")) return;
    acceptor_.bind(endpoint, ec);
    if (!step("bind")) return;
    acceptor_.listen(4096, ec);
    usable_ = step("listen");
}

void ws_listener::run(DevManager& ports) {
    ports_ = &ports;
    if (usable_) do_accept();
}

// With port 0 in the endpoint the system picks one, and this returns the number picked.
unsigned short ws_listener::port() const {
    boost::system::error_code ec;
    const auto ep = acceptor_.local_endpoint(ec);
    return usable_ && !ec ? ep.port() : 0;
}

void ws_listener::do_accept() {
    acceptor_.async_accept(
        asio::make_strand(ioc_),
        [self = shared_from_this()](const boost::system::error_code& ec, tcp::socket socket) {
            self->on_accept(ec, std::move(socket));
        });
}

void ws_listener::on_accept(const boost::system::error_code& ec, tcp::socket socket) {
    if (!ec) {
        accept_failures_.Recovered();
        if (auto slot = slots_->TryTake()) {
            std::make_shared<ws_session>(std::move(socket), std::move(slot), settings_, *ports_)->run();
        } else {
            Refuse(socket);
        }
        do_accept();
        return;
    }
    accept_failures_.Failed(std::string("accept: ") + ec.message());
    // Waiting 100 ms limits a lasting failure to about ten accepts a second.
    retry_.expires_after(kAcceptRetry);
    retry_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->do_accept(); });
}

void ws_listener::Refuse(tcp::socket& socket) {
    boost::system::error_code ec;
    // A peer that has already gone gives an error here, shown as "?" instead of an exception.
    const auto peer = socket.remote_endpoint(ec);
    trq::PrintLine("ws_listener refused " + (ec ? std::string("?") : peer.address().to_string()) + ": " +
                   std::to_string(slots_->cap()) + " clients already");
    socket.close(ec);
}
