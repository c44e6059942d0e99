// Our SOAP kit: envelope decoding and encoding, the HTTP server's statuses
// and limits, the peer allow-list, and the client.
#include <gtest/gtest.h>

#include <atomic>
#include <pugixml.hpp>
#include <stdexcept>
#include <thread>

#include "north/b/SoapClient.h"
#include "north/b/SoapConstants.h"
#include "north/b/SoapEnvelope.h"
#include "tests/north/b/BTestUtil.h"
#include "tests/support/OutputCapture.h"

namespace {

using trq::test::CurlPost;
using trq::test::InvokeEnvelope;
using trq::test::ServerThread;

TEST(SoapEnvelope, DecodesOperationAndParametersByLocalName) {
    // The prefixes and namespace addresses are made up on purpose: only the part after the colon
    // counts, so a:Status is read as Status. CDATA and escaped text both come out decoded, and an
    // absent parameter reads as empty text.
    const auto req = webcc::ParseSoapRequest(
        "<e:Envelope xmlns:e='x'><e:Body><a:Status xmlns:a='y'><a:xmlData><![CDATA[<R/>]]></a:xmlData>"
        "<other>t&amp;u</other></a:Status></e:Body></e:Envelope>");
    ASSERT_TRUE(req);
    EXPECT_EQ(req->operation(), "Status");
    EXPECT_EQ(req->GetParameter("xmlData"), "<R/>");
    EXPECT_EQ(req->GetParameter("other"), "t&u");
    EXPECT_EQ(req->GetParameter("missing"), "");
}

TEST(SoapEnvelope, RefusesWhatIsNoEnvelope) {
    // Besides text that is no XML, this covers a missing body, a body without an operation, a
    // header alone and a wrong root element.
    for (const char* body :
         {"", "not xml", "<Envelope/>", "<Envelope><Body/></Envelope>",
          "<Envelope><Header><x/></Header></Envelope>", "<Other><Body><invoke/></Body></Other>"})
        EXPECT_FALSE(webcc::ParseSoapRequest(body)) << body;
}

// Lays a response out as the first operator edition does. The service prefix ns1 has to be among
// the declared namespaces, or the response element would carry an undeclared prefix. The encoding
// style is given without a prefix and comes out as SOAP-ENV:encodingStyle.
webcc::SoapResponse FirstEditionShape(const std::string& result, bool cdata) {
    webcc::SoapResponse r;
    r.envelope_ns = {"SOAP-ENV", trq::b::kSoapEnvelopeUrl};
    r.namespaces = {{"ns1", "urn:a"}, {"xsd", trq::b::kXsdUrl}, {"xsi", trq::b::kXsiUrl}};
    r.encoding_style = {"encodingStyle", trq::b::kSoapEncodingUrl};
    r.service_ns = {"ns1", "urn:a"};
    r.operation = "invoke";
    r.result_name = "invokeReturn";
    r.result_attrs = {{"xsi:type", "xsd:string"}};
    r.result = result;
    r.result_cdata = cdata;
    return r;
}

TEST(SoapEnvelope, ResponseDeclaresNamespacesInOrderAndIndents) {
    const std::string text = webcc::BuildSoapResponse(FirstEditionShape("a<b", false), {});
    ASSERT_EQ(text.rfind(webcc::kXmlHeader, 0), 0u);
    // 18 is the length of "<SOAP-ENV:Envelope", so the envelope must start right after the XML
    // header with nothing in between.
    EXPECT_EQ(text.substr(std::string(webcc::kXmlHeader).size(), 18), "<SOAP-ENV:Envelope");
    EXPECT_NE(text.find("\n  <SOAP-ENV:Body>\n    <ns1:invokeResponse>\n      <invokeReturn"),
              std::string::npos)
        << text;
    pugi::xml_document doc;
    trq::test::ParseXml(doc, text);
    std::vector<std::string> attrs;
    for (auto a : doc.first_child().attributes()) attrs.emplace_back(a.name());
    EXPECT_EQ(attrs, (std::vector<std::string>{"xmlns:SOAP-ENV", "xmlns:ns1", "xmlns:xsd", "xmlns:xsi",
                                               "SOAP-ENV:encodingStyle"}));
    const auto result =
        doc.first_element_by_path("SOAP-ENV:Envelope/SOAP-ENV:Body/ns1:invokeResponse/invokeReturn");
    EXPECT_STREQ(result.attribute("xsi:type").value(), "xsd:string");
    // A pcdata node shows that the result went out as escaped text; the text alone would read the
    // same from CDATA.
    EXPECT_EQ(result.first_child().type(), pugi::node_pcdata);
    EXPECT_STREQ(result.text().get(), "a<b");
}

TEST(SoapEnvelope, CdataResultSurvivesItsOwnEndMarker) {
    // An unescaped "]]>" would close the section early and cut the result. The text has one that
    // ends an inner section and one that stands alone, and both must survive the round trip.
    const std::string tricky = "<x><![CDATA[inner]]></x> and ]]> again";
    const std::string text = webcc::BuildSoapResponse(FirstEditionShape(tricky, true), {true, ""});
    // The options passed here turn indentation off, so the whole response is a single line.
    EXPECT_EQ(text.find('\n'), std::string::npos);
    EXPECT_EQ(webcc::ParseSoapResult(text, "invokeReturn"), tricky);
    EXPECT_EQ(
        webcc::ParseSoapResult(webcc::BuildSoapResponse(FirstEditionShape("", true), {}), "invokeReturn"),
        "");
}

// A service whose behaviour the test picks by operation name.
class ScriptedService : public webcc::SoapService {
  public:
    // Besides echoing, the service can refuse by returning false or fail by throwing, which the
    // server must turn into different statuses. The echo prefix proves that a result was made here
    // and not just copied from the request.
    bool Handle(const webcc::SoapRequest& request, webcc::SoapResponse* response) override {
        if (request.operation() == "refuse") return false;
        if (request.operation() == "throw") throw std::runtime_error("popen() failed!");
        *response = FirstEditionShape("echo:" + request.GetParameter("xmlData"), true);
        // Set after the assignment above, which fills in "invoke" for whatever was asked.
        response->operation = request.operation();
        return true;
    }
};

class SoapServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server_.server().Bind(std::make_shared<ScriptedService>(), "/services/SUService");
        server_.Start();
    }
    ServerThread server_;
};

TEST_F(SoapServerTest, AnswersWithThePartsStatuses) {
    // An unbound path, an undecodable body and a refusal share status 400, and only an exception
    // gives 500. The query string plays no part in finding the service. The last body is 10 bytes
    // over the limit.
    struct Case {
        const char* what;
        std::string path, body, method;
        int status;
    } cases[] = {
        {"served", "/services/SUService", InvokeEnvelope("<R/>"), "POST", 200},
        {"query string ignored", "/services/SUService?wsdl", InvokeEnvelope("<R/>"), "POST", 200},
        {"unbound path", "/services/Other", InvokeEnvelope("<R/>"), "POST", 400},
        {"undecodable envelope", "/services/SUService", "<not-soap/>", "POST", 400},
        {"service refuses", "/services/SUService", InvokeEnvelope("<R/>", true, "refuse"), "POST", 400},
        {"service throws", "/services/SUService", InvokeEnvelope("<R/>", true, "throw"), "POST", 500},
        {"not a POST", "/services/SUService", InvokeEnvelope("<R/>"), "PUT", 405},
        {"body over the limit", "/services/SUService", std::string(webcc::SoapServer::kBodyLimit + 10, 'x'),
         "POST", 413},
    };
    for (const auto& c : cases) {
        const auto answer = CurlPost(server_.port(), c.path, c.body, c.method);
        EXPECT_EQ(answer.status, c.status) << c.what;
        // Failures carry no body, so the text of the exception thrown by the service never reaches
        // the caller.
        if (c.status != 200) {
            EXPECT_EQ(answer.body, "") << c.what;
        }
    }
    // The worker that saw the exception still serves.
    EXPECT_EQ(
        trq::test::InvokeReturn(CurlPost(server_.port(), "/services/SUService", InvokeEnvelope("ok")).body),
        "echo:ok");
}

TEST_F(SoapServerTest, ClientThatWaitsForContinueIsServed) {
    // curl would hold the body back for 20 s, past its own 10 s limit,
    // unless the server says to go on.
    trq::test::TempDir dir;
    dir.Write("body.xml", InvokeEnvelope("<R/>"));
    // curl prints just the status code, as the body goes to /dev/null. If the server did not send
    // its go-ahead, the 10 s limit would end the transfer and the code would be 000.
    const auto r = trq::test::RunProcess(
        "/usr/bin/curl",
        {"-s", "--noproxy", "*", "-m", "10", "--expect100-timeout", "20", "-H", "Expect: 100-continue", "-H",
         "Content-Type: text/xml", "--data-binary", "@" + dir.file("body.xml"), "-o", "/dev/null", "-w",
         "%{http_code}", "http://127.0.0.1:" + std::to_string(server_.port()) + "/services/SUService"});
    EXPECT_EQ(r.out, "200");
}

TEST_F(SoapServerTest, ClientCallsAndDecodesTheResult) {
    webcc::SoapClient client("127.0.0.1", std::to_string(server_.port()));
    client.set_url("/services/SUService");
    client.set_service_ns({"ns1", "urn:a"});
    client.set_result_name("invokeReturn");
    // The parameter holds a CDATA end marker, so both the request and the response have to protect
    // it.
    EXPECT_EQ(client.Request("invoke", {{"xmlData", "<R>]]></R>", true}}), "echo:<R>]]></R>");
    // A refusal comes back as status 400, which the client reports as no value and not as an empty
    // string.
    EXPECT_EQ(client.Request("refuse", {{"xmlData", "x", true}}), std::nullopt);
    client.set_result_name("otherReturn");
    // The call itself succeeds, but the answer holds invokeReturn and not the name asked for, so
    // there is no result.
    EXPECT_EQ(client.Request("invoke", {{"xmlData", "x", false}}), std::nullopt);
}

TEST_F(SoapServerTest, ConcurrentClientsEachGetTheirOwnAnswer) {
    std::vector<std::thread> clients;
    std::atomic<int> right{0};
    for (int c = 0; c < 6; ++c) {
        // Each thread has its own client and sends texts no other thread uses, such as "3/7", so
        // an answer that went to the wrong connection shows up as a mismatch. The counter is
        // shared between the threads and therefore atomic.
        clients.emplace_back([this, c, &right] {
            webcc::SoapClient client("127.0.0.1", std::to_string(server_.port()));
            client.set_url("/services/SUService");
            client.set_service_ns({"ns1", "urn:a"});
            client.set_result_name("invokeReturn");
            for (int i = 0; i < 20; ++i) {
                const std::string mine = std::to_string(c) + "/" + std::to_string(i);
                // A failed call has no value and never equals the text, so it simply goes
                // uncounted.
                if (client.Request("invoke", {{"xmlData", mine, true}}) == "echo:" + mine) ++right;
            }
        });
    }
    // All threads must be done before the count is read and before the locals they refer to go
    // away.
    for (auto& t : clients) t.join();
    EXPECT_EQ(right, 6 * 20);
}

TEST(SoapClient, FailsWhenNobodyListensOrTheAnswerIsLate) {
    webcc::SoapClient down("127.0.0.1", std::to_string(trq::test::ClosedPort()));
    down.set_url("/services/SUService");
    down.set_result_name("invokeReturn");
    EXPECT_EQ(down.Request("invoke", {}), std::nullopt);

    ServerThread slow;
    auto fake = std::make_shared<trq::test::FakeLocalService>("late");
    // Set before the server starts, so that no request can slip through and be answered in time.
    fake->HoldRequests();
    slow.server().Bind(fake, "/services/SUService");
    slow.Start();
    webcc::SoapClient client("127.0.0.1", std::to_string(slow.port()));
    client.set_url("/services/SUService");
    client.set_result_name("invokeReturn");
    // A short limit keeps the test quick; the service would hold its answer until the release
    // below.
    client.set_timeout_seconds(1);
    EXPECT_EQ(client.Request("invoke", {}), std::nullopt);
    // Lets the held request finish, so that the server can stop at the end of the test.
    fake->Release();
}

TEST(SoapServer, RefusesPeersOutsideTheAllowList) {
    ServerThread server;
    server.server().Bind(std::make_shared<ScriptedService>(), "/services/SUService");
    // The list is set before the server starts, so it applies from the first connection on.
    server.server().SetAllowedPeers({"127.0.0.9"});
    server.Start();
    trq::test::OutputCapture capture;
    const auto refused = CurlPost(server.port(), "/services/SUService", InvokeEnvelope("x"));
    const std::string out = capture.Out();
    // Status 0 means that no HTTP answer came at all: the peer is turned away at the connection
    // and not with an error status.
    EXPECT_EQ(refused.status, 0);
    EXPECT_NE(out.find("B interface refused peer 127.0.0.1\n"), std::string::npos) << out;
    const auto allowed =
        CurlPost(server.port(), "/services/SUService", InvokeEnvelope("x"), "POST", "127.0.0.9");
    EXPECT_EQ(allowed.status, 200);
}

TEST(SoapServer, ThrowsWhenThePortIsTakenOrNoWorkerIsGiven) {
    ServerThread first;
    // The first server was never started, so its constructor alone holds the port, and the second
    // must fail in its constructor too.
    EXPECT_THROW(webcc::SoapServer(first.port(), 1), std::exception);
    // Port 0 lets the system choose a free port, which leaves the worker count of 0 as the only
    // reason to throw.
    EXPECT_THROW(webcc::SoapServer(0, 0), std::invalid_argument);
}

}  // namespace
