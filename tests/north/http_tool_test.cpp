// HttpTool against a real HTTP listener on loopback.
#include "north/HttpTool.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/HttpListener.h"

namespace trq::test {
namespace {

using namespace std::chrono_literals;

// Initialised before main runs, so libcurl's global set-up is done before a test creates an
// HttpTool.
const bool kCurlReady = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;

std::string Base(const HttpListener& l) { return "http://127.0.0.1:" + std::to_string(l.port()); }

TEST(HttpToolTest, GetRequestsBaseFollowedByPath) {
    ASSERT_TRUE(kCurlReady);
    HttpListener listener;
    struct Case {
        std::string base;
        std::string path;
        std::string request_line;
    };
    // Base and path are joined as they stand: "/welcome" and "/x?y=1" give "/welcome/x?y=1". With
    // both parts empty the request line still names "/".
    const std::vector<Case> cases = {
        {Base(listener) + "/welcome/upload_alert/id/42", "", "GET /welcome/upload_alert/id/42 HTTP/1.1"},
        {Base(listener) + "/welcome", "/x?y=1", "GET /welcome/x?y=1 HTTP/1.1"},
        {Base(listener), "", "GET / HTTP/1.1"},
    };
    // One HttpTool serves all cases, so a buffer that kept the previous answer would show as "body
    // 0body 1" in the second.
    HttpTool http;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        listener.Answer(200, "body " + std::to_string(i));
        EXPECT_EQ(http.Get(cases[i].base, cases[i].path), CURLE_OK);
        // Requests pile up in the listener, so case i waits for i + 1 of them; stopping here on
        // failure keeps the index below in range.
        ASSERT_TRUE(listener.WaitForRequests(i + 1));
        EXPECT_EQ(listener.Requests()[i].request_line, cases[i].request_line);
        EXPECT_EQ(http.Response(), "body " + std::to_string(i));  // emptied before each request
    }
}

TEST(HttpToolTest, ErrorStatusStillCompletes) {
    HttpListener listener;
    listener.Answer(404, "not here");
    HttpTool http;
    // The result code tells whether the transfer completed, not what the server thought of it, so
    // a 404 is CURLE_OK and its body is kept.
    EXPECT_EQ(http.Get(Base(listener), "/missing"), CURLE_OK);
    EXPECT_EQ(http.Response(), "not here");
}

TEST(HttpToolTest, SilentPeerTimesOut) {
    HttpListener listener;
    listener.Hang();
    HttpTool http(std::chrono::milliseconds(300));
    EXPECT_EQ(http.Get(Base(listener), "/"), CURLE_OPERATION_TIMEDOUT);
    // The one recorded request shows that the peer was reached and the time ran out waiting for
    // its answer, with no second try.
    EXPECT_EQ(listener.Requests().size(), 1u);
}

TEST(HttpToolTest, NoListenerFails) {
    // A port that was free a moment ago: nothing accepts on it.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port makes bind pick a free one, which getsockname then writes back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    HttpTool http;
    EXPECT_EQ(http.Get("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "/"), CURLE_COULDNT_CONNECT);
}

TEST(HttpToolTest, PostSendsBodyAndTwoHeaderLinesInOrder) {
    HttpListener listener;
    listener.Answer(200, "ok");
    HttpTool http;
    EXPECT_EQ(http.Post(Base(listener) + "/p", "a=1&b=2", "Content-Type: application/x-www-form-urlencoded"),
              CURLE_OK);
    EXPECT_EQ(http.Response(), "ok");
    ASSERT_TRUE(listener.WaitForRequests(1));
    const auto req = listener.Requests().at(0);
    EXPECT_EQ(req.request_line, "POST /p HTTP/1.1");
    EXPECT_EQ(req.body, "a=1&b=2");
    // libcurl adds headers of its own, such as Host, so only the two under test are collected;
    // comparing whole vectors checks their text, number and order.
    std::vector<std::string> ours;
    for (const auto& h : req.headers) {
        if (h.rfind("Content-Type:", 0) == 0 || h.rfind("charset:", 0) == 0) ours.push_back(h);
    }
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Type: application/x-www-form-urlencoded", "charset:utf-8"}));
}

}  // namespace
}  // namespace trq::test
