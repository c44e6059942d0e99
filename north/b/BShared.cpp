/*
 * Helpers for building and reading the operator's XML documents, plus a shell command runner and a
 * clock text. An answer starts as a template, gets its fields filled by path and is printed with a
 * fixed declaration. On the way in, the request's "xmlData" is logged and then parsed, so a
 * malformed document still shows in the log.
 */
#include "north/b/BShared.h"

#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "base/PrintLine.h"
#include "north/b/SoapConstants.h"

namespace trq::b {

std::string RunShellCommand(const char* command) {
    FILE* pipe = ::popen(command, "r");
    if (!pipe) throw std::runtime_error("popen() failed!");
    std::string result;
    // A line longer than 127 characters arrives in several pieces, which are simply joined.
    char buffer[128];
    while (std::fgets(buffer, sizeof(buffer), pipe) != nullptr) result += buffer;
    ::pclose(pipe);
    // The newline that ends the command's output is still in the text.
    return result;
}

std::string LocalTimeText() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[80];
    std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    return text;
}

std::string PrintRawAnswer(const pugi::xml_document& doc) {
    std::ostringstream out;
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
    // The declaration is already written above, so pugixml must not add its own. One inside a
    // template does not reappear either, as default parsing drops it.
    doc.print(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return out.str();
}

void LoadTemplate(pugi::xml_document& doc, const char* text) {
    if (!doc.load_string(text)) throw std::logic_error("answer template does not parse");
}

std::string FilledAnswer(const char* answer_template,
                         std::initializer_list<std::pair<const char*, std::string>> fields) {
    pugi::xml_document doc;
    LoadTemplate(doc, answer_template);
    for (const auto& [path, text] : fields) SetTextAt(doc, path, text);
    return PrintRawAnswer(doc);
}

void SetTextAt(pugi::xml_node root, const char* path, const std::string& text) {
    // The text is added after existing children, so the element should be empty and be set once. A
    // path that matches nothing gives a null node, on which both calls do nothing.
    root.first_element_by_path(path).append_child(pugi::node_pcdata).set_value(text.c_str());
}

std::string TextAt(const pugi::xml_node& node, const char* path) {
    return node.first_element_by_path(path).text().get();
}

void PrepareResponse(webcc::SoapResponse* response, const char* service_url, const std::string& operation) {
    response->envelope_ns = {"SOAP-ENV", kSoapEnvelopeUrl};
    response->service_ns = {"ns1", service_url};
    response->operation = operation;
    response->result_name = "invokeReturn";
}

bool ReadRequestDoc(const char* service, const webcc::SoapRequest& request, pugi::xml_document& doc) {
    const std::string& xml = request.GetParameter("xmlData");
    PrintLine(std::string(service) + " operation:" + request.operation() + " xmlData:" + xml);
    return static_cast<bool>(doc.load_string(xml.c_str()));
}

}  // namespace trq::b
