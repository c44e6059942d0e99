#include "north/ws_request.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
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

// One spelling per address: browsers write IPv6 hosts compressed and in
// lower case, an operator may not. Names and anything else come back
// lower-cased.
std::string CanonicalHost(const std::string& host) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    return ec ? Lower(host) : address.to_string();
}

bool PlainName(const std::string& host) {
    return !host.empty() && std::none_of(host.begin(), host.end(), [](unsigned char c) {
        return std::isspace(c) || c == '/' || c == '?' || c == '#' || c == '@' || c == '[' || c == ']' ||
               c == ':';
    });
}

// ":digits" as a port in 1..65535; -1 for an empty text, -2 for anything
// else.
long PortOf(const std::string& rest) {
    if (rest.empty()) return -1;
    const bool digits =
        rest.size() > 1 && rest.size() <= 6 && rest[0] == ':' &&
        std::all_of(rest.begin() + 1, rest.end(), [](unsigned char c) { return std::isdigit(c); });
    const long port = digits ? std::strtol(rest.c_str() + 1, nullptr, 10) : -2;
    return port >= 1 && port <= 65535 ? port : -2;
}

// Splits "host[:port]" or "[v6][:port]" into the host in its canonical
// spelling and the port (-1 when absent); false for any other form.
bool SplitHostPort(const std::string& text, std::string& host, long& port) {
    std::string rest;
    if (!text.empty() && text[0] == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos) return false;
        boost::system::error_code ec;
        host = boost::asio::ip::make_address_v6(text.substr(1, close - 1), ec).to_string();
        if (ec) return false;
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        if (!PlainName(host)) return false;
        host = CanonicalHost(host);
        rest = colon == std::string::npos ? "" : text.substr(colon);
    }
    port = PortOf(rest);
    return port != -2;
}

struct WebOrigin {
    std::string scheme;
    std::string host;
    long port = 0;  // the scheme's default port when the origin names none

    bool operator==(const WebOrigin& o) const {
        return scheme == o.scheme && host == o.host && port == o.port;
    }
};

// An http or https origin with its port made explicit; false for any other
// form.
bool ParseWebOrigin(const std::string& origin, WebOrigin& out) {
    const auto sep = origin.find("://");
    if (sep == std::string::npos) return false;
    out.scheme = Lower(origin.substr(0, sep));
    if (out.scheme != "http" && out.scheme != "https") return false;
    if (!SplitHostPort(origin.substr(sep + 3), out.host, out.port)) return false;
    if (out.port == -1) out.port = out.scheme == "http" ? 80 : 443;
    return true;
}

}  // namespace

long RequestNumber(const std::string& request) {
    errno = 0;
    const long n = std::strtol(request.c_str(), nullptr, 10);
    return std::clamp<long>(n, INT_MIN, INT_MAX);
}

bool OriginEntryValid(const std::string& entry) {
    WebOrigin parsed;
    return ParseWebOrigin(entry, parsed);
}

bool OriginAllowed(const std::string& origin, const std::vector<std::string>& allowed,
                   const std::string& host_header, const std::string& local_address, int web_port) {
    WebOrigin page;
    if (!ParseWebOrigin(origin, page)) return false;
    if (!allowed.empty()) {
        return std::any_of(allowed.begin(), allowed.end(), [&](const std::string& a) {
            WebOrigin entry;
            return ParseWebOrigin(a, entry) && entry == page;
        });
    }
    if (page.port != web_port) return false;
    std::string asked;
    long ignored = 0;
    const bool asked_ok = SplitHostPort(host_header, asked, ignored);
    return (asked_ok && page.host == asked) || page.host == CanonicalHost(local_address);
}

}  // namespace trq
