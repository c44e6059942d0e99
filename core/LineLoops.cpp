#include "core/LineLoops.h"

#include "core/PortKeys.h"

LineLoops::~LineLoops() {
    std::map<int, std::shared_ptr<Loop>> loops;
    {
        std::lock_guard<std::mutex> lk(mu_);
        loops.swap(loops_);
    }
    for (auto& [key, loop] : loops) loop->thread.Join();
}

std::shared_ptr<LineLoops::Loop> LineLoops::LoopOf(int port_key) {
    if (port_key < 0 || port_key >= trq::kMaxLocalPort) return nullptr;
    std::lock_guard<std::mutex> lk(mu_);
    auto& loop = loops_[port_key];
    if (!loop) loop = std::make_shared<Loop>();
    return loop;
}

std::shared_ptr<CallThread> LineLoops::ThreadOf(int port_key) {
    auto loop = LoopOf(port_key);
    return loop ? std::shared_ptr<CallThread>(loop, &loop->thread) : nullptr;
}

std::shared_ptr<boost::asio::io_context> LineLoops::LoopOfPortIndex(int index) {
    auto loop = LoopOf(index);
    return loop ? std::shared_ptr<boost::asio::io_context>(loop, &loop->context) : nullptr;
}
