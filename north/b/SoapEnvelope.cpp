/*
 * Converts between SOAP envelopes and plain values by way of a pugixml document that lives for one
 * call. Reading goes through BodyElement to the operation element and compares names without their
 * prefix, so a sender may choose its own prefixes. Writing builds the tree from Envelope down to
 * the text and ends in Print, which settles header and layout.
 */
#include "north/b/SoapEnvelope.h"

#include <cstring>
#include <pugixml.hpp>
#include <sstream>

#include "north/b/SoapConstants.h"

namespace webcc {
namespace {

// Gives \"Body\" for \"soap:Body\" and the whole name when there is no colon. The pointer leads
// into the node's own name, so it must not outlive the document.
const char* LocalName(const pugi::xml_node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon ? colon + 1 : name;
}

pugi::xml_node FirstElement(const pugi::xml_node& parent) {
    for (pugi::xml_node child : parent.children())
        if (child.type() == pugi::node_element) return child;
    return {};
}

// An empty parent has no children and yields an empty node again, which lets callers chain lookups
// and test only the last one.
pugi::xml_node ChildByLocalName(const pugi::xml_node& parent, const char* local) {
    for (pugi::xml_node child : parent.children())
        if (child.type() == pugi::node_element && std::strcmp(LocalName(child), local) == 0) return child;
    return {};
}

// All text and CDATA children together: a CDATA section split around "]]>"
// reads back as one text.
std::string ElementText(const pugi::xml_node& node) {
    std::string text;
    for (pugi::xml_node child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    return text;
}

// The first element of the Body of an envelope document, or an empty node.
pugi::xml_node BodyElement(const pugi::xml_document& doc) {
    const pugi::xml_node envelope = FirstElement(doc);
    if (!envelope || std::strcmp(LocalName(envelope), "Envelope") != 0) return {};
    // Without a Body the inner lookup is empty, and so is its first element; no separate check is
    // needed.
    return FirstElement(ChildByLocalName(envelope, "Body"));
}

std::string Prefixed(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + ":" + name;
}

// Plain text is escaped by pugixml when printed, CDATA is not. The value is passed as a C string,
// so it ends at the first zero byte.
void SetText(pugi::xml_node node, const std::string& text, bool cdata) {
    node.append_child(cdata ? pugi::node_cdata : pugi::node_pcdata).set_value(text.c_str());
}

std::string Print(const pugi::xml_document& doc, const SoapFormat& format) {
    std::ostringstream out;
    out << kXmlHeader;
    const unsigned flags = format.raw ? pugi::format_raw : pugi::format_indent;
    // The header is already written above; without format_no_declaration pugixml would add a
    // second one. The indent has no effect in raw format.
    doc.print(out, format.indent.c_str(), flags | pugi::format_no_declaration);
    return out.str();
}

}  // namespace

const std::string& SoapRequest::GetParameter(const std::string& name) const {
    // Static because the function returns a reference, which must stay valid after the call. A
    // missing parameter therefore looks the same as an empty one.
    static const std::string kEmpty;
    for (const auto& [key, value] : parameters_)
        if (key == name) return value;
    return kEmpty;
}

std::optional<SoapRequest> ParseSoapRequest(const std::string& body) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
    const pugi::xml_node op = BodyElement(doc);
    if (!op) return std::nullopt;
    SoapRequest request;
    request.set_operation(LocalName(op));
    // Parameters keep their order and duplicates are stored too, while GetParameter finds the
    // first. An operation without parameters is still a valid request.
    for (pugi::xml_node param : op.children())
        if (param.type() == pugi::node_element) request.AddParameter(LocalName(param), ElementText(param));
    return request;
}

std::string BuildSoapResponse(const SoapResponse& r, const SoapFormat& format) {
    pugi::xml_document doc;
    pugi::xml_node envelope = doc.append_child(Prefixed(r.envelope_ns.name, "Envelope").c_str());
    envelope.append_attribute(("xmlns:" + r.envelope_ns.name).c_str()) = r.envelope_ns.url.c_str();
    // XML forbids the same attribute twice on an element, so the service prefix is declared here
    // only when the list lacks it. With \"ns1\" in both places, the list's URL is the one written.
    bool service_declared = false;
    for (const auto& ns : r.namespaces) service_declared |= ns.name == r.service_ns.name;
    if (!service_declared && !r.service_ns.name.empty())
        envelope.append_attribute(("xmlns:" + r.service_ns.name).c_str()) = r.service_ns.url.c_str();
    for (const auto& ns : r.namespaces)
        envelope.append_attribute(("xmlns:" + ns.name).c_str()) = ns.url.c_str();
    if (!r.encoding_style.name.empty())
        envelope.append_attribute(Prefixed(r.envelope_ns.name, r.encoding_style.name).c_str()) =
            r.encoding_style.url.c_str();

    pugi::xml_node body = envelope.append_child(Prefixed(r.envelope_ns.name, "Body").c_str());
    // For prefix \"ns1\" and operation \"invoke\" the element is \"ns1:invokeResponse\".
    pugi::xml_node op = body.append_child(Prefixed(r.service_ns.name, r.operation + "Response").c_str());
    pugi::xml_node result = op.append_child(r.result_name.c_str());
    for (const auto& attr : r.result_attrs) result.append_attribute(attr.name.c_str()) = attr.url.c_str();
    SetText(result, r.result, r.result_cdata);
    return Print(doc, format);
}

std::string BuildSoapRequest(const SoapNamespace& service_ns, const std::string& operation,
                             const std::vector<SoapParameter>& parameters, const SoapFormat& format) {
    pugi::xml_document doc;
    pugi::xml_node envelope = doc.append_child("soap:Envelope");
    envelope.append_attribute("xmlns:soap") = trq::b::kSoapEnvelopeUrl;
    pugi::xml_node body = envelope.append_child("soap:Body");
    pugi::xml_node op = body.append_child(Prefixed(service_ns.name, operation).c_str());
    // Needs a service prefix that is not empty, since the declaration is written as \"xmlns:\"
    // plus the prefix.
    op.append_attribute(("xmlns:" + service_ns.name).c_str()) = service_ns.url.c_str();
    for (const auto& p : parameters)
        SetText(op.append_child(Prefixed(service_ns.name, p.name).c_str()), p.value, p.cdata);
    return Print(doc, format);
}

std::optional<std::string> ParseSoapResult(const std::string& body, const std::string& result_name) {
    pugi::xml_document doc;
    if (!doc.load_buffer(body.data(), body.size())) return std::nullopt;
    // Looks only at direct children of the operation element; a result nested deeper is not found.
    // An answer that is no envelope ends here too, as BodyElement is then empty.
    const pugi::xml_node result = ChildByLocalName(BodyElement(doc), result_name.c_str());
    if (!result) return std::nullopt;
    return ElementText(result);
}

}  // namespace webcc
