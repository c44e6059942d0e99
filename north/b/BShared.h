// Pieces both operator editions share: the shell-command routine, the unit
// status commands, and the raw print of an answer document.
#pragma once

#include <initializer_list>
#include <pugixml.hpp>
#include <string>
#include <utility>

#include "north/b/SoapKit.h"

namespace trq::b {

inline const char* const kCpuCommand =
    "grep 'cpu' /proc/stat | awk '{usage=($2+$4)*100/($2+$4+$5)}END{print usage}'";
inline const char* const kMemCommand = "free | grep Mem | awk '{print $3/$2 * 100.0}'";

// Everything the command writes on its standard output; throws
// std::runtime_error("popen() failed!") when it cannot be started.
std::string RunShellCommand(const char* command);

// The local time as "%Y-%m-%d %H:%M:%S".
std::string LocalTimeText();

// The answer document printed raw, after the lower-case XML declaration.
std::string PrintRawAnswer(const pugi::xml_document& doc);

// Parses an answer template (default options); throws std::logic_error when
// a built-in template does not parse.
void LoadTemplate(pugi::xml_document& doc, const char* text);

// The template with each (path, text) field filled, printed raw.
std::string FilledAnswer(const char* answer_template,
                         std::initializer_list<std::pair<const char*, std::string>> fields);

// Gives the element at path (child names separated by '/') a text child.
void SetTextAt(pugi::xml_node root, const char* path, const std::string& text);

// Text of the element at path below node; empty when absent.
std::string TextAt(const pugi::xml_node& node, const char* path);

// The envelope of the answer both editions start from: prefix "SOAP-ENV",
// operation echoed, result element "invokeReturn".
void PrepareResponse(webcc::SoapResponse* response, const char* service_url, const std::string& operation);

// Prints the request line of a service and parses its "xmlData" document;
// false when that is not well-formed XML.
bool ReadRequestDoc(const char* service, const webcc::SoapRequest& request, pugi::xml_document& doc);

}  // namespace trq::b
