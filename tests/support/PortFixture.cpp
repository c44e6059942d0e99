/*
 * Runs the fixture's io_context on test threads and builds environments that point ports and
 * managers at the fixture's doubles.
 */
#include "tests/support/PortFixture.h"

#include "base/PortList.h"

namespace trq::test {

void PortFixture::RunLoop(int threads) {
    // Without the work guard, run() would return at once while nothing is queued.
    guard_.emplace(boost::asio::make_work_guard(io_));
    for (int i = 0; i < threads; ++i) loop_.emplace_back([this] { io_.run(); });
}

void PortFixture::StopLoop() {
    guard_.reset();
    // Makes run() return even with handlers pending, so the joins can finish. With no threads
    // started this does no harm.
    io_.stop();
    for (auto& t : loop_) t.join();
    loop_.clear();
}

SPDev::Env PortFixture::PortEnv(int index) {
    SPDev::Env env;
    env.ops = &ops_;
    env.board = &board_;
    env.sink = sink_;
    env.board_version = options_.board_version;
    env.sync = Listed(options_.sp_sync, index);
    env.debug = Listed(options_.sp_debug, index);
    return env;
}

DevManager::Env PortFixture::ManagerEnv() {
    DevManager::Env env = options_;
    env.ops = &ops_;
    env.board = &board_;
    env.sink = sink_;
    // The callback holds this, so the manager must not use it after the fixture is gone.
    env.set_cache_text = [this](const std::string& k, const std::string& v, unsigned e) {
        std::lock_guard<std::mutex> lk(cache_mutex_);
        cache_.push_back({k, v, e});
    };
    return env;
}

std::vector<PortFixture::CacheWrite> PortFixture::CacheWrites() const {
    std::lock_guard<std::mutex> lk(cache_mutex_);
    return cache_;
}

}  // namespace trq::test
