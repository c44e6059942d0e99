// Our thin SOAP kit: the request, response and service shapes that the
// B-interface services use. Plain values only; the HTTP side lives in
// SoapServer / SoapClient, the XML side in SoapEnvelope.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace webcc {

// A (prefix or name, value) pair: a namespace declaration or an attribute.
struct SoapNamespace {
    std::string name;
    std::string url;
};

// A decoded request: the operation (local name of the first Body element) and
// its parameters (its child elements by local name, with their text).
class SoapRequest {
  public:
    const std::string& operation() const { return operation_; }
    void set_operation(std::string operation) { operation_ = std::move(operation); }
    void AddParameter(std::string name, std::string value) {
        parameters_.emplace_back(std::move(name), std::move(value));
    }
    // The first parameter of that name; empty text when there is none.
    const std::string& GetParameter(const std::string& name) const;

  private:
    std::string operation_;
    std::vector<std::pair<std::string, std::string>> parameters_;
};

// What a service sets for the answer envelope.
class SoapResponse {
  public:
    SoapNamespace envelope_ns;                // prefix and URI of the Envelope element
    std::vector<SoapNamespace> namespaces;    // further declarations on Envelope, in order
    SoapNamespace encoding_style;             // name "" : no encodingStyle attribute
    SoapNamespace service_ns;                 // prefix of the response element
    std::string operation;                    // the response element is operation + "Response"
    std::string result_name;                  // the result element (no prefix)
    std::vector<SoapNamespace> result_attrs;  // attributes of the result element, in order
    std::string result;
    bool result_cdata = false;
};

class SoapService {
  public:
    virtual ~SoapService() = default;
    // False: the request cannot be served (answered with status 400). May run
    // on several workers at once.
    virtual bool Handle(const SoapRequest& request, SoapResponse* response) = 0;

    int http_status() const { return http_status_; }

  protected:
    int http_status_ = 200;
};

// Output settings of a printed envelope.
struct SoapFormat {
    bool raw = false;
    std::string indent = "  ";
};

}  // namespace webcc
