/*
 * Builds the SOAP requests the tests post, sends them through the curl program and takes the
 * answers apart again. RequestDoc makes the inner document, InvokeEnvelope wraps it as xmlData,
 * CurlPost returns status and body, and InvokeReturn pulls the inner answer out for ParseXml. On
 * the server side, ServerThread runs a real server in the background and FakeLocalService stands
 * in for the service behind it, with a mutex guarding what it recorded.
 */
#include "tests/north/b/BTestUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "north/b/SoapConstants.h"
#include "north/b/SoapEnvelope.h"

namespace trq::test {

HttpAnswer CurlPost(int port, const std::string& path, const std::string& body, const std::string& method,
                    const std::string& source) {
    TempDir dir;
    dir.Write("body.xml", body);
    // The -w format puts a newline and the status code after the body, which is how the two are
    // told apart below. --data-binary keeps the body's line breaks, and --noproxy stops proxy
    // settings in the environment from diverting the loopback request.
    std::vector<std::string> args{"-s",
                                  "--noproxy",
                                  "*",
                                  "-m",
                                  "30",
                                  "-X",
                                  method,
                                  "-H",
                                  "Content-Type: text/xml; charset=utf-8",
                                  "-H",
                                  "SOAPAction: invoke",
                                  "--data-binary",
                                  "@" + dir.file("body.xml"),
                                  "-w",
                                  "\n%{http_code}"};
    if (!source.empty()) args.insert(args.end(), {"--interface", source});
    args.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    const ProcessResult r = RunProcess("/usr/bin/curl", args);
    HttpAnswer answer;
    answer.curl_exit = r.exited ? r.status : -1;
    // The last newline is the one -w added, so newlines inside the body survive: "<a/>\n\n200"
    // gives body "<a/>\n" and status 200. Without a connection curl writes 000, which becomes 0.
    const std::size_t cut = r.out.rfind('\n');
    if (cut == std::string::npos) return answer;
    answer.status = std::atoi(r.out.c_str() + cut + 1);
    answer.body = r.out.substr(0, cut);
    return answer;
}

std::string InvokeEnvelope(const std::string& xml_data, bool cdata, const std::string& op) {
    pugi::xml_document doc;
    pugi::xml_node env = doc.append_child("SOAP-ENV:Envelope");
    env.append_attribute("xmlns:SOAP-ENV") = trq::b::kSoapEnvelopeUrl;
    pugi::xml_node call = env.append_child("SOAP-ENV:Body").append_child(("ns1:" + op).c_str());
    call.append_attribute("xmlns:ns1") = trq::b::kOstrelServiceUrl;
    call.append_child("xmlData")
        .append_child(cdata ? pugi::node_cdata : pugi::node_pcdata)
        .set_value(xml_data.c_str());
    std::ostringstream out;
    doc.save(out, "  ");
    return out.str();
}

std::string RequestDoc(const std::string& name, const std::string& suid, const std::string& suid_tag,
                       const std::string& info_extra) {
    // The arguments are pasted in unescaped, so info_extra can carry whole elements and suid must
    // already be valid XML text.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><Request><PK_Type><Name>" + name +
           "</Name></PK_Type><Info><" + suid_tag + ">" + suid + "</" + suid_tag + ">" + info_extra +
           "</Info></Request>";
}

ServerThread::ServerThread(int workers) : server_(std::make_unique<webcc::SoapServer>(0, workers)) {
    port_ = server_->port();
}

void ServerThread::Start() {
    thread_ = std::thread([this] { server_->Run(); });
}

ServerThread::~ServerThread() {
    // Stop comes first so that Run can return and the join can end. A server that was never
    // started has no thread to join.
    server_->Stop();
    if (thread_.joinable()) thread_.join();
}

bool FakeLocalService::Handle(const webcc::SoapRequest& request, webcc::SoapResponse* response) {
    {
        std::unique_lock<std::mutex> lock(mutex_);
        last_xml_ = request.GetParameter("xmlData");
        last_operation_ = request.operation();
        ++count_;
        // The wait gives up the mutex, so a test can read the recorded request while it is held.
        // release_ stays true once set, so later requests pass straight through.
        released_.wait(lock, [this] { return !hold_ || release_; });
    }
    response->envelope_ns = {"soapenv", trq::b::kSoapEnvelopeUrl};
    response->service_ns = {"ns1", trq::b::kOstrelServiceUrl};
    response->operation = request.operation();
    response->result_name = "invokeReturn";
    response->result = answer_;
    response->result_cdata = true;
    return true;
}

void FakeLocalService::Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    release_ = true;
    released_.notify_all();
}

std::string FakeLocalService::last_xml() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_xml_;
}

std::string FakeLocalService::last_operation() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_operation_;
}

int ClosedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // Port 0 in the zeroed address lets the kernel choose; getsockname then reads the choice back.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    socklen_t len = sizeof(addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

void ParseXml(pugi::xml_document& doc, const std::string& text) {
    const pugi::xml_parse_result r = doc.load_string(text.c_str());
    // ASSERT_TRUE returns from this helper only, so the calling test runs on with whatever doc
    // holds.
    ASSERT_TRUE(r) << r.description() << " in " << text;
}

std::string InvokeReturn(const std::string& body) {
    return webcc::ParseSoapResult(body, "invokeReturn").value_or("<no invokeReturn>");
}

}  // namespace trq::test
