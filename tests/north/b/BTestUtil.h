// Peers of the B-interface tests: curl as the supervision centre, a SOAP
// server run on its own thread, and a fake local SOAP service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>

#include "north/b/SoapServer.h"
#include "tests/support/ProcessRunner.h"

namespace trq::test {

struct HttpAnswer {
    int status = 0;      // 0: no HTTP answer
    int curl_exit = -1;  // curl's exit status
    std::string body;
};

// Posts body with curl to 127.0.0.1 (method other than POST when given,
// from the source address when given) and returns the status and body.
HttpAnswer CurlPost(int port, const std::string& path, const std::string& body,
                    const std::string& method = "POST", const std::string& source = "");

// The envelope a supervision centre posts: operation op in the first
// operator's namespace with one unprefixed parameter "xmlData" (CDATA or
// escaped text).
std::string InvokeEnvelope(const std::string& xml_data, bool cdata = true, const std::string& op = "invoke");

// A request document with the given name and unit id (element named suid_tag).
std::string RequestDoc(const std::string& name, const std::string& suid, const std::string& suid_tag = "SUId",
                       const std::string& info_extra = "");

// A SOAP server on a free port, serving on its own thread until destroyed.
class ServerThread {
  public:
    explicit ServerThread(int workers = 2);
    ~ServerThread();
    webcc::SoapServer& server() { return *server_; }
    int port() const { return port_; }
    void Start();

  private:
    std::unique_ptr<webcc::SoapServer> server_;
    int port_ = 0;
    std::thread thread_;
};

// The local SOAP service forwarded requests reach: records what it got and
// answers with a fixed text, or holds the request until released.
class FakeLocalService : public webcc::SoapService {
  public:
    explicit FakeLocalService(std::string answer) : answer_(std::move(answer)) {}
    bool Handle(const webcc::SoapRequest& request, webcc::SoapResponse* response) override;
    void HoldRequests() { hold_ = true; }
    void Release();
    std::string last_xml();
    std::string last_operation();
    int count() const { return count_; }

  private:
    std::string answer_;
    std::atomic<bool> hold_{false};
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::condition_variable released_;
    bool release_ = false;
    std::string last_xml_;
    std::string last_operation_;
};

// A TCP port on which nothing listens.
int ClosedPort();

// Parses text as XML; fails the test when it does not parse.
void ParseXml(pugi::xml_document& doc, const std::string& text);

// The text of invokeReturn in an answer envelope.
std::string InvokeReturn(const std::string& body);

}  // namespace trq::test
