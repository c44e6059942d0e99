/*
 * Runs one blocking libcurl transfer per call and collects the answer in response_. Get and Post
 * hold mutex_ from clearing response_ to the end of the transfer, while libcurl calls
 * WriteCallback on the same thread to fill it. Response takes the same mutex, so it waits for a
 * running transfer.
 */
#include "north/HttpTool.h"

#include <curl/curl.h>

#include <algorithm>

namespace {

constexpr long kMaxConnectTimeoutMs = 2000;

// Connect limit by example: a timeout of 30000 ms gives 2000 ms, one of 500 ms gives 500 ms.
// NOSIGNAL keeps libcurl from using signals for timeouts, which suits a threaded process.
void SetCommon(CURL* curl, const std::string& url, long timeout_ms, HttpTool* self) {
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout_ms, kMaxConnectTimeoutMs));
    // The local front end is reached directly even when a proxy is configured.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &HttpTool::WriteCallback);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, self);
}

}  // namespace

HttpTool::HttpTool(std::chrono::milliseconds timeout) : timeout_(timeout) {}

HttpTool::~HttpTool() = default;

int HttpTool::Get(const std::string& base, std::string path) {
    boost::mutex::scoped_lock lock(mutex_);
    response_.clear();
    CURL* curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
    // The joined URL is a temporary; libcurl keeps its own copy.
    SetCommon(curl, base + path, static_cast<long>(timeout_.count()), this);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    return rc;
}

int HttpTool::Post(const std::string& url, const std::string& body, const std::string& header) {
    boost::mutex::scoped_lock lock(mutex_);
    response_.clear();
    CURL* curl = curl_easy_init();
    if (!curl) return CURLE_FAILED_INIT;
    SetCommon(curl, url, static_cast<long>(timeout_.count()), this);
    curl_slist* headers = curl_slist_append(nullptr, header.c_str());
    headers = curl_slist_append(headers, "charset:utf-8");
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    // The body's bytes up to its terminating zero, copied by the library.
    curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, body.c_str());
    const CURLcode rc = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    // libcurl does not copy the header list, so it is freed only after the transfer.
    curl_slist_free_all(headers);
    return rc;
}

std::size_t HttpTool::WriteCallback(void* data, std::size_t size, std::size_t nmemb, void* user) {
    const std::size_t n = size * nmemb;
    // No lock here: the requesting method already holds mutex_.
    static_cast<HttpTool*>(user)->response_.append(static_cast<const char*>(data), n);
    // Any other count would make libcurl abort the transfer with a write error.
    return n;
}

std::string HttpTool::Response() {
    boost::mutex::scoped_lock lock(mutex_);
    return response_;
}

void trq::GetAlertUrlOverHttp(const std::string& url) {
    HttpTool http;
    http.Get(url, "");
}
