// The daemon's wiring of the connection manager: process-wide TLS context,
// options, and the real port layer and board for the server's commands.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "base/Globals.h"
#include "base/OptionGlobals.h"
#include "north/ConnectionManager.h"
#include "north/TRQSessionPorts.h"

namespace trq {

ConnectionSettings DaemonConnectionSettings(DevManager* ports, FsuBaseHAL* board) {
    ConnectionSettings s;
    s.ssl = &gSslContext;
    s.broker_ip = broker_server_ip;
    s.session.ports = std::make_shared<TRQSessionPorts>(ports, board);
    // One strand for every session: the server's port commands run in order
    // on the work loop and never hold up the network loop.
    auto strand = std::make_shared<boost::asio::strand<boost::asio::io_context::executor_type>>(
        boost::asio::make_strand(gWorkIoContext));
    s.session.run_command = [strand](std::function<void()> job) {
        boost::asio::post(*strand, std::move(job));
    };
    return s;
}

}  // namespace trq
