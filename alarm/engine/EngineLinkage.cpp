/*
 * Gives the linkage registry a command runner that posts each device command to one strand of a
 * given loop, so that sends leave the calling thread and run in turn.
 */
#include "alarm/engine/EngineLinkage.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <utility>

#include "base/PrintLine.h"

EngineLinkage::EngineLinkage(LinkageServices::ValueLookup lookup, DatabaseHelper* database, int b_mode)
    : registry_(std::move(lookup), database, b_mode) {}

void EngineLinkage::SetCommandLoop(boost::asio::io_context& loop) {
    auto strand = std::make_shared<boost::asio::strand<boost::asio::io_context::executor_type>>(
        boost::asio::make_strand(loop));
    registry_.SetCommandRunner([strand](std::function<void()> send) {
        boost::asio::post(*strand, [send = std::move(send)] {
            // A std::exception leaving the posted handler would come out of the loop's run() call,
            // so it ends here as one printed line.
            try {
                send();
            } catch (const std::exception& e) {
                trq::PrintLine(std::string("DynamicConfig command exception: ") + e.what());
            }
        });
    });
}
