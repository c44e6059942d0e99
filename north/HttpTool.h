// A small blocking HTTP client on libcurl's easy interface. One object serves
// one request at a time (its mutex is held for the whole transfer); callers
// make one per request. The process calls curl_global_init once at start-up,
// before any thread uses this class.
#pragma once

#include <boost/noncopyable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstddef>
#include <string>

class HttpTool : private boost::noncopyable {
public:
    // Long enough for a front end that does real work on a notification
    // (forwards it upstream), bounded so a hung peer frees its caller: the
    // whole transfer by timeout, the connect by the smaller of timeout and 2 s.
    static constexpr std::chrono::milliseconds kDefaultTimeout{30000};

    explicit HttpTool(std::chrono::milliseconds timeout = kDefaultTimeout);
    ~HttpTool();

    // GET of base + path; libcurl's result code (CURLE_OK, 0, when the
    // transfer completed, whatever the HTTP status).
    int Get(const std::string& base, std::string path);
    // POST of body to url with two added header lines: header, then
    // "charset:utf-8". Result as for Get.
    int Post(const std::string& url, const std::string& body, const std::string& header);

    // libcurl's write callback: appends the bytes to the response.
    static std::size_t WriteCallback(void* data, std::size_t size, std::size_t nmemb, void* user);

    // The body received by the last request (read after it returned).
    std::string Response();

private:
    const std::chrono::milliseconds timeout_;
    std::string response_;  // guarded by mutex_
    boost::mutex mutex_;
};

namespace trq {
// The alarm notifier's request (an AlertUrlGet) through this client: a GET
// of url whose answer is not read. Start-up hands it to the notifier, and so
// do the tests that watch the notifications arrive.
void GetAlertUrlOverHttp(const std::string& url);
}  // namespace trq
