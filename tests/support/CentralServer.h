// Test peers of the central-server link: a test PKI made with the openssl
// command line, and a scripted TLS central server on a loopback address that
// records the frames the unit sends and sends it frames on demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "north/TRQSessionFrame.h"
#include "tests/support/ProcessRunner.h"

namespace boost::asio::ssl {
class context;
}

namespace trq::test {

// Certificates made at test time in a temporary directory:
//  rootca.pem        the CA the unit trusts
//  device.crt/.key   the unit's chain and its key, encrypted with key_pass
//  server.crt/.key   a server certificate signed by rootca.pem (IP 127.0.0.1)
//  foreign.crt/.key  a server certificate from an unrelated CA
class CentralServerPki {
  public:
    explicit CentralServerPki(const std::string& key_pass);
    const std::string& dir() const { return dir_.path(); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    const std::string& key_pass() const { return key_pass_; }

  private:
    TempDir dir_;
    std::string key_pass_;
};

// The unit's client context as start-up configures it, from the files in
// dir (throws as the set-up does).
std::shared_ptr<boost::asio::ssl::context> MakeUnitContext(const std::string& dir,
                                                           const std::string& key_pass);
inline std::shared_ptr<boost::asio::ssl::context> MakeUnitContext(const CentralServerPki& pki) {
    return MakeUnitContext(pki.dir(), pki.key_pass());
}

struct ReceivedFrame {
    SessionHeader header;
    std::vector<unsigned char> body;
};

class CentralServer {
  public:
    enum class Cert { kGood, kForeign };

    // Listens on ip:port (0: a free port). The server asks for the unit's
    // certificate and checks it against rootca.pem.
    CentralServer(const CentralServerPki& pki, const std::string& ip, unsigned short port = 0,
                  Cert cert = Cert::kGood);
    ~CentralServer();
    CentralServer(const CentralServer&) = delete;
    CentralServer& operator=(const CentralServer&) = delete;

    unsigned short port() const;

    // Counts since start; the waits return false when limit passed.
    int handshakes() const;
    int handshake_failures() const;
    bool WaitForHandshakes(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));
    bool WaitForHandshakeFailures(int n, std::chrono::milliseconds limit = std::chrono::seconds(20));

    // The next frame received (from any connection, in order).
    std::optional<ReceivedFrame> NextFrame(std::chrono::milliseconds limit = std::chrono::seconds(20));

    // To the newest connection.
    void Send(std::uint32_t command, std::uint32_t param, const std::vector<unsigned char>& body = {});
    void SendRaw(const std::vector<unsigned char>& bytes);
    // Closes the newest connection's socket (no TLS close message).
    void CloseConnection();
    // True once the newest connection's peer has gone (its read failed).
    bool WaitForPeerClosed(std::chrono::milliseconds limit = std::chrono::seconds(20));

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace trq::test
