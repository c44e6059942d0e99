// The SOAP namespaces of the B interface, shared by both operator editions.
#pragma once

namespace trq::b {

inline const char* const kSoapEnvelopeUrl = "http://schemas.xmlsoap.org/soap/envelope/";
inline const char* const kSoapEncodingUrl = "http://schemas.xmlsoap.org/soap/encoding/";
inline const char* const kXsdUrl = "http://www.w3.org/2001/XMLSchema";
inline const char* const kXsiUrl = "http://www.w3.org/2001/XMLSchema-instance";
// The operators' service namespaces (their supervision-centre services).
inline const char* const kOstrelServiceUrl = "http://SUService.ostrel.bif";
inline const char* const kDalventServiceUrl = "http://SUService.dalvent.bif";

// Where both editions forward requests they do not answer themselves.
inline const char* const kLocalServiceHost = "127.0.0.1";
inline const char* const kLocalServicePort = "80";
inline const char* const kServicePath = "/services/SUService";

}  // namespace trq::b
