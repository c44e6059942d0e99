// Set-up of the TLS client context of the central-server session.
#pragma once

#include <boost/system/system_error.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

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

// A TLS file the set-up could not use. what() is the failing step's error
// ("load_verify_file: ...", "use_certificate_chain_file: ...",
// "use_private_key_file: ..."); line() names the file with its full path,
// what it is (for the key, that key_pass is its pass phrase) and why.
class TlsFileError : public boost::system::system_error {
  public:
    TlsFileError(const boost::system::system_error& step, std::string line)
        : boost::system::system_error(step), line_(std::move(line)) {}
    const std::string& line() const { return line_; }

  private:
    std::string line_;
};

// Options (OpenSSL's interoperability workarounds, no SSLv3, no TLS 1.3, no
// compression), the trusted CAs "rootca.pem", the chain "device.crt", the
// pass-phrase callback and the PEM key "device.key", the files in dir
// (empty: the working directory). Throws TlsFileError for the first file
// that fails.
void ConfigureSslContext(boost::asio::ssl::context& ctx, const std::string& key_pass,
                         const std::string& dir = std::string());

}  // namespace trq
