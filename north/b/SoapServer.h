// An HTTP server for SOAP services on Boost.Beast. The header keeps Beast
// out of its includers.
//
// Threads: Run() starts the workers (each runs the server's I/O loop and
// calls the bound services, several at once) and blocks until Stop(). Bind,
// SetFormat, SetAllowedPeers and SetMaxConnections belong before Run().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "north/b/SoapKit.h"

namespace webcc {

class SoapServer {
  public:
    // Listens on every IPv4 interface at port with address reuse; throws a
    // std::exception when the port cannot be opened, bound or listened on,
    // and std::invalid_argument for fewer than one worker.
    SoapServer(std::uint16_t port, int workers);
    ~SoapServer();
    SoapServer(const SoapServer&) = delete;
    SoapServer& operator=(const SoapServer&) = delete;

    void set_format_raw(bool raw);
    void set_indent_str(const std::string& indent);
    void Bind(std::shared_ptr<SoapService> service, const std::string& url);
    // Peers allowed to connect (addresses or address/prefix entries); empty:
    // any. Each refused connection prints one line.
    void SetAllowedPeers(std::vector<std::string> peers);
    // Connections served at once (default 32); a connection beyond them is
    // closed at once with one line.
    void SetMaxConnections(int max_connections);

    void Run();
    void Stop();  // from any thread; Run() returns once the workers end
    std::uint16_t port() const;

    // Limits of one request.
    static constexpr std::size_t kBodyLimit = 1024 * 1024;
    static constexpr std::size_t kHeaderLimit = 16 * 1024;
    static constexpr int kReadTimeoutSeconds = 30;
    // Pause before the next accept after a failed one (out of descriptors).
    static constexpr int kAcceptRetryMs = 100;

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace webcc
