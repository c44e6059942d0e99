/*
 * Counts the process's accept() calls and judges from them how a listener bears a lack of
 * descriptors. The accept defined here stands in for the C library's, adds to an atomic counter
 * and passes the call on. StarveWhileConnecting reads that counter around a timed window, and
 * RunStarvedListener turns its report into an exit status. The client socket must exist before
 * starvation begins, because making it takes a descriptor too.
 */
#include "tests/support/DescriptorStarvation.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "tests/support/DescriptorsTaken.h"

namespace {
std::atomic<long> gAcceptCalls{0};
}

extern "C" int accept(int fd, sockaddr* addr, socklen_t* len) {
    using Fn = int (*)(int, sockaddr*, socklen_t*);
    // RTLD_NEXT looks past this definition to the C library's; calling accept by name here would
    // recurse without end.
    static const Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "accept"));
    gAcceptCalls.fetch_add(1);
    return real(fd, addr, len);
}

namespace trq::test {

using Clock = std::chrono::steady_clock;

long AcceptCalls() {
    return gAcceptCalls.load();
}

int NewClientSocket() {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

namespace {

bool Connect(int client, unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    return ::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Waits (bounding only a hung listener) until accept() has been called `calls` times.
bool WaitForAccepts(long calls) {
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (AcceptCalls() < calls) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace

StarvationReport StarveWhileConnecting(int client, unsigned short port, std::chrono::milliseconds window) {
    DescriptorsTaken taken(client);
    StarvationReport r;
    const long before = AcceptCalls();
    // The count was read after the descriptors were taken, so both awaited calls start under
    // starvation.
    if (Connect(client, port) && WaitForAccepts(before + 2)) {
        r.failing = true;
        const long a0 = AcceptCalls();
        const auto t0 = Clock::now();
        std::this_thread::sleep_for(window);
        r.accepts_in_window = AcceptCalls() - a0;
        r.window_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
    }
    return r;
}

void RunStarvedListener(const std::function<unsigned short()>& start,
                        const std::function<bool(int client, std::string& why)>& served) {
    const unsigned short port = start();
    const int client = NewClientSocket();
    const StarvationReport r = StarveWhileConnecting(client, port);
    if (!r.failing) {
        std::fprintf(stderr, "the listener did not try to accept while starved\n");
        ::_exit(2);
    }
    std::fprintf(stderr, "%ld accepts in %ld ms while starved\n", r.accepts_in_window, r.window_ms);
    // The bound grows with the measured time, as a sleep may overrun: 1000 ms allows 5 + 50 = 55
    // calls, 1040 ms allows 57.
    if (r.accepts_in_window > 5 + r.window_ms / 20) ::_exit(3);
    std::string why;
    // The descriptors came back when StarveWhileConnecting returned, so the waiting client can be
    // accepted now.
    if (!served(client, why)) {
        std::fprintf(stderr, "not served again: %s\n", why.c_str());
        ::_exit(4);
    }
    std::fprintf(stderr, "served again\n");
    ::_exit(0);
}

}  // namespace trq::test
