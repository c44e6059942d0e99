// Prints with the daemon's batched output. Without an argument: four
// threads, each its lines in order, some through printf between them, then
// returns from main. "flood": four threads print 2 MB of lines, then main
// returns. "stop": with the daemon's SIGTERM handling, prints lines in a
// burst and sends itself SIGTERM after the last one.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/PrintLine.h"

namespace {

void InFourThreads(int lines, int printf_every) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t, lines, printf_every] {
            for (int i = 0; i < lines; ++i) {
                if (i % printf_every == 0) std::printf("thread %d printf %d\n", t, i);
                trq::PrintLine("thread ", t, " line ", i, " ", std::string(i % 50, 'x'));
            }
        });
    for (auto& thread : threads) thread.join();
}

}  // namespace

int main(int argc, char** argv) {
    trq::BatchOutput();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "flood") {
        InFourThreads(20000, 100);
        trq::PrintLine("last line");
        return 0;
    }
    if (mode == "stop") {
        trq::WriteOutputOnTerm();
        for (int i = 0; i < 100; ++i) trq::PrintLine("line ", i, " before the stop");
        trq::PrintLine("last line before the stop");
        ::kill(::getpid(), SIGTERM);
        for (;;) ::pause();
    }
    InFourThreads(2000, 100);
    trq::PrintLine("last line");
    return 0;
}
