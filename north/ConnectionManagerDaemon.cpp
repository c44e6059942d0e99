// The daemon's wiring of the connection manager: start-up's TLS context and
// first_time flag, and the real port layer and board for the server's commands.
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "north/ConnectionManager.h"
#include "north/TRQSessionPorts.h"

namespace trq {

ConnectionSettings DaemonConnectionSettings(ConnectionSettings s, boost::asio::ssl::context& ssl,
                                            boost::asio::io_context& work_loop, DevManager* ports,
                                            FsuBaseHAL* board, std::atomic<bool>* first_time) {
    s.ssl = &ssl;
    s.session.first_time = first_time;
    s.session.ports = std::make_shared<TRQSessionPorts>(ports, board);
    // One strand for every session: the server's port commands run in order
    // on the work loop and never hold up the network loop.
    auto strand = std::make_shared<boost::asio::strand<boost::asio::io_context::executor_type>>(
        boost::asio::make_strand(work_loop));
    s.session.run_command = [strand](std::function<void()> job) {
        boost::asio::post(*strand, std::move(job));
    };
    return s;
}

}  // namespace trq
