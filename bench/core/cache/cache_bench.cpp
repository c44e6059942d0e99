// SetCacheValue calls per second against real servers. Run through
// scripts/bench-cache.sh, which starts the servers and prints redis-benchmark
// figures from the same machine beside these.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "core/cache/CacheHelper.h"

namespace {

CacheHelper& Cache(const char* driver) {
    const char* mc = std::getenv("BENCH_MEMCACHED_IP");
    const char* rd = std::getenv("BENCH_REDIS_IP");
    static CacheHelper memcached({"memcached", mc ? mc : "127.0.0.31"});
    static CacheHelper redis({"redis", rd ? rd : "127.0.0.32"});
    return std::string(driver) == "redis" ? redis : memcached;
}

void SetCacheValue(benchmark::State& state, const char* driver) {
    CacheHelper& cache = Cache(driver);
    const std::string key = "bench_" + std::to_string(state.thread_index());
    const std::string value(64, 'v');
    for (auto _ : state) {
        if (!cache.SetCacheValue(key, value.data(), static_cast<unsigned>(value.size()), 0)) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK_CAPTURE(SetCacheValue, memcached, "memcached")->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK_CAPTURE(SetCacheValue, redis, "redis")->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
