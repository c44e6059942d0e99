// The first operator edition's B service: answers the unit status request
// itself and forwards every other request to the local SOAP service. Keeps
// no state between requests; several workers call Handle at once.
#pragma once

#include <string>

#include "north/b/BClients.h"
#include "north/b/SoapKit.h"

class OstrelBService : public webcc::SoapService {
  public:
    explicit OstrelBService(trq::b::ForwardTarget forward = {});

    // False when "xmlData" is not a well-formed XML document.
    bool Handle(const webcc::SoapRequest& request, webcc::SoapResponse* response) override;

    static std::string RunShellCommand(const char* command);

  private:
    static std::string StatusAnswer(const std::string& suid);

    trq::b::ForwardTarget forward_;
};
