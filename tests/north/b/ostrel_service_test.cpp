// The first operator edition behind our SOAP server, posted to with curl:
// the local status answer, forwarding to a fake local service, and errors.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "north/b/OstrelBService.h"
#include "north/b/SoapConstants.h"
#include "tests/north/b/BTestUtil.h"

namespace {

using trq::test::CurlPost;
using trq::test::FakeLocalService;
using trq::test::InvokeEnvelope;
using trq::test::RequestDoc;
using trq::test::ServerThread;

const char* const kPath = "/services/SUService";

// Two servers run in each test: local_ plays the service that requests are forwarded to, service_
// is the edition under test. Tests post to service_ and then ask fake_ what reached it.
class OstrelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        local_.server().Bind(fake_, kPath);
        local_.Start();
        StartService(std::to_string(local_.port()));
    }
    void StartService(const std::string& forward_port) {
        // A test may call this again to point the edition at another port. The new server is made
        // before the old one is destroyed, so it gets a port of its own, and Post reads the port
        // anew each time.
        service_ = std::make_unique<ServerThread>();
        service_->server().Bind(
            std::make_shared<OstrelBService>(trq::b::ForwardTarget{"127.0.0.1", forward_port}), kPath);
        service_->Start();
    }
    trq::test::HttpAnswer Post(const std::string& xml, bool cdata = true, const std::string& op = "invoke") {
        return CurlPost(service_->port(), kPath, InvokeEnvelope(xml, cdata, op));
    }

    std::shared_ptr<FakeLocalService> fake_ = std::make_shared<FakeLocalService>("<Response>php</Response>");
    ServerThread local_;
    std::unique_ptr<ServerThread> service_;
};

TEST_F(OstrelTest, UnitStatusIsAnsweredLocallyAsEscapedText) {
    // The request goes in as escaped text here and not as CDATA, so that form of the parameter is
    // covered too.
    const auto answer = Post(RequestDoc("GET_SUINFO", "SU-42"), false);
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body.find("<![CDATA["), std::string::npos);
    // Nothing reached the local service, so the status was made by the edition itself.
    EXPECT_EQ(fake_->count(), 0);

    pugi::xml_document envelope;
    trq::test::ParseXml(envelope, answer.body);
    const auto result =
        envelope.first_element_by_path("SOAP-ENV:Envelope/SOAP-ENV:Body/ns1:invokeResponse/invokeReturn");
    EXPECT_STREQ(result.attribute("xsi:type").value(), "xsd:string");
    std::vector<std::pair<std::string, std::string>> declarations;
    // Collected as a list because the order of the declarations is part of what is checked, with
    // encodingStyle last.
    for (auto a : envelope.first_child().attributes()) declarations.emplace_back(a.name(), a.value());
    const std::vector<std::pair<std::string, std::string>> expected{
        {"xmlns:SOAP-ENV", trq::b::kSoapEnvelopeUrl},
        {"xmlns:ns1", trq::b::kOstrelServiceUrl},
        {"xmlns:xsd", trq::b::kXsdUrl},
        {"xmlns:xsi", trq::b::kXsiUrl},
        {"xmlns:SOAP-ENC", trq::b::kSoapEncodingUrl},
        {"SOAP-ENV:encodingStyle", trq::b::kSoapEncodingUrl}};
    EXPECT_EQ(declarations, expected);

    const std::string text = result.text().get();
    ASSERT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?><Response>", 0), 0u) << text;
    EXPECT_EQ(text.find("        "), std::string::npos);
    pugi::xml_document status;
    trq::test::ParseXml(status, text);
    const pugi::xml_node response = status.child("Response");
    EXPECT_STREQ(response.first_element_by_path("PK_Type/Name").text().get(), "GET_SUINFO_ACK");
    EXPECT_EQ(response.first_element_by_path("PK_Type/Code").text().as_int(), 902);
    EXPECT_STREQ(response.first_element_by_path("Info/SUId").text().get(), "SU-42");
    // The one id of the request is expected in both elements.
    EXPECT_STREQ(response.first_element_by_path("Info/SURId").text().get(), "SU-42");
    EXPECT_STREQ(response.first_element_by_path("Info/Result").text().get(), "1");
    // The usage figures end in a line break that belongs to the value. std::stod stops at it, so
    // "3.5\n" reads as 3.5. The check for empty text must come first, as back() on an empty string
    // is undefined.
    for (const char* usage : {"Info/TSUStatus/CPUUsage", "Info/TSUStatus/MEMUsage"}) {
        const std::string value = response.first_element_by_path(usage).text().get();
        ASSERT_FALSE(value.empty()) << usage;
        EXPECT_EQ(value.back(), '\n') << usage;
        EXPECT_GE(std::stod(value), 0.0) << usage;
    }
}

TEST_F(OstrelTest, EverythingElseIsForwardedAsItCameAndAnsweredInCdata) {
    const std::string inner_cdata =
        "<Request><PK_Type><Name>SET_X</Name></PK_Type><Info><![CDATA[a]]></Info></Request>";
    // The name must match exactly: lower case or a trailing blank already makes it a request to
    // forward. A document without any name is forwarded as well. The last one holds a CDATA
    // section of its own, which must survive being wrapped in another.
    for (const std::string& xml : {RequestDoc("get_suinfo", "1"), RequestDoc("GET_SUINFO ", "1"),
                                   RequestDoc("GET_DATA", "1"), std::string("<NoRequest/>"), inner_cdata}) {
        const auto answer = Post(xml);
        ASSERT_EQ(answer.status, 200) << xml;
        EXPECT_EQ(fake_->last_xml(), xml);
        EXPECT_EQ(fake_->last_operation(), "invoke");
        EXPECT_NE(answer.body.find("<![CDATA[<Response>php</Response>]]>"), std::string::npos) << answer.body;
    }
}

TEST_F(OstrelTest, OperationNameIsEchoed) {
    // The response element is named after the request's operation, so Status comes back as
    // ns1:StatusResponse.
    const auto answer = Post(RequestDoc("GET_SUINFO", "1"), true, "Status");
    ASSERT_EQ(answer.status, 200);
    pugi::xml_document envelope;
    trq::test::ParseXml(envelope, answer.body);
    EXPECT_TRUE(envelope.first_element_by_path("SOAP-ENV:Envelope/SOAP-ENV:Body/ns1:StatusResponse"));
}

TEST_F(OstrelTest, RequestsThatAreNoXmlDocumentGet400) {
    // The line is drawn at parsing: <NoRequest/> in the test above is forwarded because it is XML,
    // while this text is refused. A missing parameter is refused in the same way as an empty one.
    EXPECT_EQ(Post("plain text").status, 400);
    EXPECT_EQ(Post("").status, 400);
    const std::string no_param = "<e:Envelope xmlns:e='" + std::string(trq::b::kSoapEnvelopeUrl) +
                                 "'><e:Body><invoke/></e:Body></e:Envelope>";
    EXPECT_EQ(CurlPost(service_->port(), kPath, no_param).status, 400);
}

TEST_F(OstrelTest, LocalServiceDownGivesAnEmptyCdataResult) {
    // Replaces the service from SetUp with one whose forward port has no listener. The caller
    // cannot tell this from the HTTP status, which stays 200; only the result is empty.
    StartService(std::to_string(trq::test::ClosedPort()));
    const auto answer = Post(RequestDoc("SET_X", "1"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("<invokeReturn xsi:type=\"xsd:string\"><![CDATA[]]></invokeReturn>"),
              std::string::npos)
        << answer.body;
}

TEST_F(OstrelTest, LocalServiceSlowerThanFiveSecondsGivesAnEmptyResult) {
    fake_->HoldRequests();
    const auto answer = Post(RequestDoc("SET_X", "1"));
    // Released only after the answer is in, so that the wait really runs out, and before the
    // servers are torn down, so that the held request can end.
    fake_->Release();
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(trq::test::InvokeReturn(answer.body), "");
    // The request did arrive, and it was not sent a second time after the wait ran out.
    EXPECT_EQ(fake_->count(), 1);
}

}  // namespace
