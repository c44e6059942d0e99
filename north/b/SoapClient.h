// A SOAP client on Boost.Beast: posts one request and decodes the answer.
// Each call is self-contained (its own connection and I/O loop), so clients
// on several threads need no lock.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "north/b/SoapEnvelope.h"

namespace webcc {

class SoapClient {
  public:
    SoapClient(std::string host, std::string port);

    void set_url(const std::string& url) { url_ = url; }
    void set_service_ns(const SoapNamespace& ns) { service_ns_ = ns; }
    void set_result_name(const std::string& name) { result_name_ = name; }
    void set_format_raw(bool raw) { format_.raw = raw; }
    void set_indent_str(const std::string& indent) { format_.indent = indent; }
    void set_timeout_seconds(int seconds) { timeout_seconds_ = seconds; }

    // The result text, or nothing when the connection, the time-out, the HTTP
    // exchange (a status other than 200 included) or the decoding fails, or
    // the answer has no result element.
    std::optional<std::string> Request(const std::string& operation,
                                       const std::vector<SoapParameter>& parameters);

    // Limit of an answer's body.
    static constexpr std::size_t kBodyLimit = 8 * 1024 * 1024;

  private:
    std::optional<std::string> Post(const std::string& operation, const std::string& body);

    std::string host_;
    std::string port_;
    std::string url_;
    SoapNamespace service_ns_;
    std::string result_name_;
    SoapFormat format_;
    int timeout_seconds_ = 5;
};

}  // namespace webcc
