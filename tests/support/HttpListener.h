// A tiny blocking HTTP server on 127.0.0.1 for tests of the alarm
// notification and HttpTool: it accepts one connection at a time on its own
// thread, records each request, and answers with a set status and body, or
// holds the connection without answering, or (Delay) answers each request
// after a while on a thread of the connection's own, as a front end that
// does real work on each.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace trq::test {

struct HttpRequest {
    std::string request_line;          // e.g. "GET /path HTTP/1.1"
    std::vector<std::string> headers;  // each "Name: value", in order
    std::string body;
    // With Delay: requests held unanswered when it came, itself included,
    // and whether its client still waited when the answer went out.
    int overlapping = 0;
    bool answered = false;
    std::chrono::steady_clock::time_point arrived;
};

class HttpListener {
public:
    HttpListener();  // binds an ephemeral port on 127.0.0.1 and starts serving
    ~HttpListener();
    HttpListener(const HttpListener&) = delete;
    HttpListener& operator=(const HttpListener&) = delete;

    int port() const { return port_; }

    // How later requests are answered (default 200 with an empty body).
    void Answer(int status, const std::string& body);
    // Later requests are recorded but never answered (until destruction).
    void Hang();
    // Later requests are each answered after delay, several at once.
    void Delay(std::chrono::milliseconds delay);

    std::vector<HttpRequest> Requests() const;
    // Waits until at least n requests were recorded; false after limit.
    bool WaitForRequests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

private:
    void Serve();
    void Handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<HttpRequest> requests_;  // guarded by mutex_
    int status_ = 200;                   // guarded by mutex_
    std::string body_;                   // guarded by mutex_
    bool hang_ = false;                  // guarded by mutex_
    std::chrono::milliseconds delay_{0};  // guarded by mutex_
    int held_now_ = 0;                    // guarded by mutex_: delayed requests not answered yet
    std::vector<std::thread> delayed_;    // Serve's only
    std::vector<int> held_;              // connections left unanswered; guarded by mutex_
    std::thread thread_;
};

}  // namespace trq::test
