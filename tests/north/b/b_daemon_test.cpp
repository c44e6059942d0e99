// The built daemon starts the B-interface server when b_mode_port is set,
// and binds the service of the configured operator edition.
#include <gtest/gtest.h>

#include <pugixml.hpp>

#include "tests/north/b/BTestUtil.h"
#include "tests/support/DaemonSite.h"
#include "tests/support/ProcessRunner.h"

namespace {

using trq::test::ChildProcess;
using trq::test::DaemonSite;

const std::string kBinary = TRQDEVICE_BINARY;

// An answer that lacks the result or the Code element yields an empty string, because pugixml's
// null nodes read as empty text. The caller's comparison then fails and prints the body.
std::string SuInfoCode(const std::string& body) {
    pugi::xml_document doc;
    doc.load_string(trq::test::InvokeReturn(body).c_str());
    return doc.first_element_by_path("Response/PK_Type/Code").text().get();
}

TEST(BDaemon, ServesTheConfiguredEditionOnItsPort) {
    struct Case {
        const char* b_mode_key;
        const char* bound_line;
        const char* code;
    } cases[] = {{"ostrel", "in b_soap_server 4", "902"}, {"dalvent", "in b_soap_server 5", "1002"}};
    // Each edition gets its own site, port and daemon process, so nothing carries over from the
    // case before.
    for (const auto& c : cases) {
        DaemonSite site;
        site.SetConfig("b_mode", c.b_mode_key);
        const int port = trq::test::ClosedPort();
        ChildProcess daemon(kBinary, trq::test::TestDaemonArgs({"--b_mode_port", std::to_string(port)}),
                            site.path());
        // Waiting for the last step, newline included, means the B thread's earlier lines are
        // already in the output when it is copied.
        ASSERT_TRUE(daemon.WaitForOutput("in b_soap_server 6\n")) << daemon.Output();
        const std::string out = daemon.Output();
        // Other threads print at the same time: look at the B thread's own
        // order only (when it prints beside the RPC's start is its own affair).
        std::size_t at = 0;
        // Each search starts where the previous step was found, so a step printed too early is
        // missed and the assertion fails. The bound_line in the middle differs by edition: 4 for
        // ostrel, 5 for dalvent.
        for (const char* step : {"in b_soap_server 1", "in b_soap_server 2", "in b_soap_server 3",
                                 c.bound_line, "in b_soap_server 6"}) {
            const std::size_t found = out.find(step, at);
            ASSERT_NE(found, std::string::npos) << step << " in " << out;
            at = found;
        }

        // The two editions spell the unit id element differently. The first digit of the expected
        // code picks the spelling: 902 takes SUId, 1002 takes SUID.
        const auto answer = trq::test::CurlPost(port, "/services/SUService",
                                                trq::test::InvokeEnvelope(trq::test::RequestDoc(
                                                    "GET_SUINFO", "7", c.code[0] == '9' ? "SUId" : "SUID")));
        EXPECT_EQ(answer.status, 200) << c.b_mode_key;
        EXPECT_EQ(SuInfoCode(answer.body), c.code) << answer.body;
        // The server is up but has no service bound at this path, so it answers 400 itself.
        EXPECT_EQ(trq::test::CurlPost(port, "/other", trq::test::InvokeEnvelope("<R/>")).status, 400);
        daemon.Kill();
    }
}

TEST(BDaemon, OtherEditionsBindNothing) {
    DaemonSite site;
    const int port = trq::test::ClosedPort();
    // With mode 3 the server still starts and reaches step 6, but neither binding line, 4 or 5, is
    // printed.
    ChildProcess daemon(kBinary,
                        trq::test::TestDaemonArgs({"--b_mode", "3", "--b_mode_port", std::to_string(port)}),
                        site.path());
    ASSERT_TRUE(daemon.WaitForOutput("in b_soap_server 6\n")) << daemon.Output();
    const std::string out = daemon.Output();
    EXPECT_EQ(out.find("in b_soap_server 4"), std::string::npos);
    EXPECT_EQ(out.find("in b_soap_server 5"), std::string::npos);
    const auto answer = trq::test::CurlPost(
        port, "/services/SUService", trq::test::InvokeEnvelope(trq::test::RequestDoc("GET_SUINFO", "7")));
    // The same path and request get 200 from the ostrel edition above, so a 400 with an empty body
    // shows that no service took the request.
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, "");
    daemon.Kill();
}

TEST(BDaemon, NoPortNoServer) {
    DaemonSite site;
    ChildProcess daemon(kBinary, trq::test::TestDaemonArgs(), site.path());
    // The device id line marks a daemon that got well into its start-up, so the missing
    // B-interface lines are not just the silence of a process that failed early.
    ASSERT_TRUE(daemon.WaitForOutput("device id:")) << daemon.Output();
    EXPECT_EQ(daemon.Output().find("in b_soap_server"), std::string::npos);
    daemon.Kill();
}

}  // namespace
