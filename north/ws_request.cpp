#include "north/ws_request.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace trq {
namespace {

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Splits "host[:port]" or "[v6]:port"; the port is -1 when absent, -2 when
// it is not a plain number.
void SplitHostPort(const std::string& text, std::string& host, long& port) {
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        host = close == std::string::npos ? text : text.substr(1, close - 1);
        rest = close == std::string::npos ? "" : text.substr(close + 1);
    } else {
        const auto colon = text.rfind(':');
        host = text.substr(0, colon);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    port = -1;
    if (rest.empty()) return;
    const bool digits =
        rest.size() > 1 && rest.size() <= 6 &&
        std::all_of(rest.begin() + 1, rest.end(), [](unsigned char c) { return std::isdigit(c); });
    port = rest[0] == ':' && digits ? std::strtol(rest.c_str() + 1, nullptr, 10) : -2;
}

// Splits an http or https origin into its lower-case scheme, host and port
// (as SplitHostPort); false for any other form.
bool SplitWebOrigin(const std::string& origin, std::string& scheme, std::string& host, long& port) {
    const auto sep = origin.find("://");
    if (sep == std::string::npos) return false;
    scheme = Lower(origin.substr(0, sep));
    if (scheme != "http" && scheme != "https") return false;
    SplitHostPort(origin.substr(sep + 3), host, port);
    return true;
}

}  // namespace

long RequestNumber(const std::string& request) {
    errno = 0;
    const long n = std::strtol(request.c_str(), nullptr, 10);
    return std::clamp<long>(n, INT_MIN, INT_MAX);
}

bool OriginEntryValid(const std::string& entry) {
    std::string scheme, host;
    long port = -1;
    if (!SplitWebOrigin(entry, scheme, host, port)) return false;
    const bool plain_host =
        !host.empty() && std::none_of(host.begin(), host.end(), [](unsigned char c) {
            return std::isspace(c) || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']';
        });
    return plain_host && (port == -1 || (port >= 1 && port <= 65535));
}

bool OriginAllowed(const std::string& origin, const std::vector<std::string>& allowed,
                   const std::string& host_header, const std::string& local_address, int web_port) {
    if (!allowed.empty()) {
        return std::any_of(allowed.begin(), allowed.end(),
                           [&](const std::string& a) { return Lower(a) == Lower(origin); });
    }
    std::string scheme, host;
    long port = -1;
    if (!SplitWebOrigin(origin, scheme, host, port)) return false;
    if (port == -1) port = scheme == "http" ? 80 : 443;
    if (port != web_port || host.empty()) return false;
    std::string asked;
    long ignored = 0;
    SplitHostPort(host_header, asked, ignored);
    host = Lower(host);
    return host == Lower(asked) || host == Lower(local_address);
}

}  // namespace trq
