// Fuzzes the SOAP envelope decoder with the bodies a supervision centre or
// the local service may send, and checks that a decoded parameter echoed
// back as a CDATA result decodes to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "north/b/SoapEnvelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto request = webcc::ParseSoapRequest(body);
    webcc::ParseSoapResult(body, "invokeReturn");
    if (!request) return 0;

    const std::string& xml = request->GetParameter("xmlData");
    webcc::SoapResponse response;
    response.envelope_ns = {"SOAP-ENV", "urn:env"};
    response.service_ns = {"ns1", "urn:svc"};
    response.operation = request->operation();
    response.result_name = "invokeReturn";
    response.result = xml;
    response.result_cdata = true;
    const auto echoed = webcc::ParseSoapResult(webcc::BuildSoapResponse(response, {}), "invokeReturn");
    // Line ends are normalised by any XML reader; everything else must survive.
    if (xml.find('\r') == std::string::npos && echoed != xml) __builtin_trap();
    return 0;
}
