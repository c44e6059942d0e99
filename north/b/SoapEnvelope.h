// Encoding and decoding of SOAP 1.1 envelopes: pure functions shared by the
// server, the client and the fuzzer.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "north/b/SoapKit.h"

namespace webcc {

inline const char* const kXmlHeader = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

// The request inside an HTTP body, or nothing when the body is not an
// Envelope with a Body holding an element.
std::optional<SoapRequest> ParseSoapRequest(const std::string& body);

// The answer body: the XML header directly followed by the envelope.
std::string BuildSoapResponse(const SoapResponse& response, const SoapFormat& format);

// The body a client posts: prefix "soap" for the envelope, the operation and
// every parameter in the service namespace; parameters marked cdata go out as
// CDATA, the others as escaped text.
struct SoapParameter {
    std::string name;
    std::string value;
    bool cdata = false;
};
std::string BuildSoapRequest(const SoapNamespace& service_ns, const std::string& operation,
                             const std::vector<SoapParameter>& parameters, const SoapFormat& format);

// The text of the child named result_name (prefix ignored) of the first Body
// element of an answer; nothing when the answer is not such an envelope.
std::optional<std::string> ParseSoapResult(const std::string& body, const std::string& result_name);

}  // namespace webcc
