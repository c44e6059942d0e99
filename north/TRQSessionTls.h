// Set-up of the TLS client context of the central-server session.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/CentralDefaults.h"

namespace boost::asio::ssl {
class context;
}

namespace trq {

// The pass-phrase callback installed on the context: returns the configured
// phrase whatever it is asked.
struct KeyPasswordCallback {
    std::string phrase;
    std::string operator()(std::size_t max_length, int purpose) const;
};

// A new client context of the central-server session: generic TLS method,
// compression off; start-up owns it, configures it with ConfigureSslContext
// and hands it to the connection manager.
std::shared_ptr<boost::asio::ssl::context> MakeCentralTlsContext();

// Options (OpenSSL's interoperability workarounds, no SSLv3, no TLS 1.3, no
// compression), the trusted CAs "rootca.pem", the chain "device.crt", the
// pass-phrase callback and the PEM key "device.key", the files in dir
// (empty: the working directory). Throws boost::system::system_error whose
// text begins with the failing step ("load_verify_file",
// "use_certificate_chain_file", "use_private_key_file").
void ConfigureSslContext(boost::asio::ssl::context& ctx, const std::string& key_pass,
                         const std::string& dir = std::string());

}  // namespace trq
