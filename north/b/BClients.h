// The clients through which both operator editions forward a request they do
// not answer themselves to the local SOAP service. One client per request.
#pragma once

#include <string>

#include "north/b/SoapClient.h"
#include "north/b/SoapConstants.h"

namespace trq::b {

// Where forwarded requests go; tests point it at a fake local service.
struct ForwardTarget {
    std::string host = kLocalServiceHost;
    std::string port = kLocalServicePort;
};

}  // namespace trq::b

class OstrelBClient : public webcc::SoapClient {
  public:
    explicit OstrelBClient(const trq::b::ForwardTarget& target = {});
    // The local service's "invokeReturn" text; empty text on any failure.
    std::string Invoke(const std::string& xml_data);
};

class DalventBClient : public webcc::SoapClient {
  public:
    explicit DalventBClient(const trq::b::ForwardTarget& target = {});
    std::string Invoke(const std::string& xml_data);
};
