// Prints with the daemon's batched output: four threads, each its lines in
// order, some through printf between them, then returns from main.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/PrintLine.h"

int main() {
    trq::BatchOutput();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; ++i) {
                if (i % 100 == 0) std::printf("thread %d printf %d\n", t, i);
                trq::PrintLine("thread ", t, " line ", i, " ", std::string(i % 50, 'x'));
            }
        });
    for (auto& thread : threads) thread.join();
    trq::PrintLine("last line");
    return 0;
}
