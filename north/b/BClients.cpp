/*
 * Sends one request document to the local SOAP service and returns the text of its answer. The two
 * clients share one configuration and one logged call, so they differ just in the service URL
 * their constructor passes and in the name that heads their log lines. Each constructor configures
 * the client before a call can be made.
 */
#include "north/b/BClients.h"

#include "base/PrintLine.h"

namespace {

using trq::PrintLine;

void Configure(webcc::SoapClient& client, const char* service_url) {
    client.set_url(trq::b::kServicePath);
    client.set_service_ns({"ns1", service_url});
    client.set_result_name("invokeReturn");
    client.set_format_raw(false);
    client.set_indent_str("  ");
    client.set_timeout_seconds(5);
}

// "invoke" with the request document as CDATA, logged under the client's name.
std::string InvokeLogged(webcc::SoapClient& client, const std::string& name, const std::string& xml_data) {
    PrintLine(name + "::Invoke:" + xml_data);
    std::vector<webcc::SoapParameter> params{{"xmlData", xml_data, true}};
    PrintLine(name + "::Invoke before:");
    const std::optional<std::string> result = client.Request("invoke", params);
    // A failed call comes back as empty text, which reads the same as a successful answer that is
    // empty; the log line alone tells them apart.
    if (!result) {
        PrintLine(name + "::Invoke after error:");
        return {};
    }
    PrintLine(name + "::Invoke after success:" + *result);
    return *result;
}

}  // namespace

OstrelBClient::OstrelBClient(const trq::b::ForwardTarget& target)
    : webcc::SoapClient(target.host, target.port) {
    Configure(*this, trq::b::kOstrelServiceUrl);
}

std::string OstrelBClient::Invoke(const std::string& xml_data) {
    return InvokeLogged(*this, "OstrelBClient", xml_data);
}

DalventBClient::DalventBClient(const trq::b::ForwardTarget& target)
    : webcc::SoapClient(target.host, target.port) {
    Configure(*this, trq::b::kDalventServiceUrl);
}

std::string DalventBClient::Invoke(const std::string& xml_data) {
    return InvokeLogged(*this, "DalventBClient", xml_data);
}
