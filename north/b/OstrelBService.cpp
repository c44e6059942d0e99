/*
 * Chooses between two ways of answering an operator request that arrives as XML text in the
 * xmlData parameter. Handle parses that text, sets up the response envelope and reads the
 * request's name; a status request goes through StatusAnswer, the rest through a client made for
 * the one call. The envelope is set up before the choice, so both ways share it.
 */
#include "north/b/OstrelBService.h"

#include <pugixml.hpp>

#include "base/PrintLine.h"
#include "north/b/BShared.h"
#include "north/b/SoapConstants.h"

namespace {

using trq::PrintLine;

// StatusAnswer fills these elements by their paths, so renaming one here means changing its path
// there.
const char* const kOstrelSuInfoTemplate =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><Response><PK_Type><Name>GET_SUINFO_ACK</Name>        "
    "<Code>902</Code></PK_Type><Info><SUId></SUId><SURId></SURId><TSUStatus><CPUUsage></CPUUsage>"
    "<MEMUsage></MEMUsage></TSUStatus><Result>1</Result></Info></Response>";

}  // namespace

OstrelBService::OstrelBService(trq::b::ForwardTarget forward) : forward_(std::move(forward)) {}

std::string OstrelBService::RunShellCommand(const char* command) {
    return trq::b::RunShellCommand(command);
}

bool OstrelBService::Handle(const webcc::SoapRequest& request, webcc::SoapResponse* response) {
    pugi::xml_document doc;
    if (!trq::b::ReadRequestDoc("OstrelBService", request, doc)) return false;
    // The text is forwarded as received, not reprinted from doc, which only serves to choose the
    // way.
    const std::string& xml = request.GetParameter("xmlData");

    trq::b::PrepareResponse(response, trq::b::kOstrelServiceUrl, request.operation());
    response->namespaces = {{"ns1", trq::b::kOstrelServiceUrl},
                            {"xsd", trq::b::kXsdUrl},
                            {"xsi", trq::b::kXsiUrl},
                            {"SOAP-ENC", trq::b::kSoapEncodingUrl}};
    response->encoding_style = {"encodingStyle", trq::b::kSoapEncodingUrl};
    response->result_attrs = {{"xsi:type", "xsd:string"}};

    const std::string name = trq::b::TextAt(doc, "Request/PK_Type/Name");
    const std::string suid = trq::b::TextAt(doc, "Request/Info/SUId");
    if (name == "GET_SUINFO") {
        response->result = StatusAnswer(suid);
        // This answer goes out as escaped text, while the forwarded one below goes out as CDATA.
        response->result_cdata = false;
        return true;
    }
    const std::string answer = OstrelBClient(forward_).Invoke(xml);
    PrintLine("phpResult is " + answer);
    response->result = answer;
    response->result_cdata = true;
    return true;
}

// Runs the two commands one after the other on the calling worker, which is held until both end.
// The one suid fills two elements: for 1001, SUId and SURId both read 1001.
std::string OstrelBService::StatusAnswer(const std::string& suid) {
    const std::string cpu = RunShellCommand(trq::b::kCpuCommand);
    const std::string mem = RunShellCommand(trq::b::kMemCommand);
    PrintLine("cpuUsage:" + cpu + " memoryUsage:" + mem);
    PrintLine("cpuUsage:" + cpu + " memoryUsage:" + mem + " time:" + trq::b::LocalTimeText());

    return trq::b::FilledAnswer(kOstrelSuInfoTemplate, {{"Response/Info/SUId", suid},
                                                        {"Response/Info/SURId", suid},
                                                        {"Response/Info/TSUStatus/CPUUsage", cpu},
                                                        {"Response/Info/TSUStatus/MEMUsage", mem}});
}
