// The B-interface server thread in this process: a port it cannot open (the
// one it is handed) ends the thread with its bind failure line.
#include <gtest/gtest.h>

#include "north/b/BSoapServer.h"
#include "tests/north/b/BTestUtil.h"
#include "tests/support/OutputCapture.h"

namespace {

TEST(BSoapServer, PortInUseEndsTheThreadWithAnException) {
    trq::test::ServerThread holder;
    trq::b::BParts parts;
    parts.b_mode_port = holder.port();
    trq::test::OutputCapture capture(trq::test::OutputCapture::kBoth);
    b_soap_server(parts);
    const std::string out = capture.Out();
    const std::string err = capture.Err();
    EXPECT_EQ(out, "in b_soap_server 1\n");
    EXPECT_EQ(err.rfind("Exception: ", 0), 0u) << err;
    EXPECT_NE(err.find("in use"), std::string::npos) << err;
}

}  // namespace
