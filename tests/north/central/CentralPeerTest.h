// The fixture base of the central-link suites: the suite's certificates (made
// once per suite, since making them is slow), the unit's TLS context and a
// central server on a loopback address of the suite's own.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/CentralDefaults.h"
#include "tests/support/CentralServer.h"

namespace trq::test {

class CentralPeerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { pki_ = new CentralServerPki(kDefaultKeyPass); }
    static void TearDownTestSuite() {
        delete pki_;
        pki_ = nullptr;
    }

    // The context and the server.
    void StartPeer(const char* server_ip) {
        ctx_ = MakeUnitContext(*pki_);
        server_ = std::make_unique<CentralServer>(*pki_, server_ip);
    }

    inline static CentralServerPki* pki_ = nullptr;
    std::shared_ptr<boost::asio::ssl::context> ctx_;
    std::unique_ptr<CentralServer> server_;
};

}  // namespace trq::test
