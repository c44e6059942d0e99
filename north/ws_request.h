// Pure pieces of the live view's request handling, kept free of Beast so the
// tests and the fuzzer reach them cheaply.
#pragma once

#include <string>
#include <vector>

namespace trq {

// The decimal number at the start of a request: leading blanks and a sign
// allowed, anything after the digits ignored, 0 without digits. Values
// beyond the int range come back clamped.
long RequestNumber(const std::string& request);

// Whether an entry of ws_origin has the form of a page origin a browser
// sends: "http://" or "https://", a host (a name, an IPv4 address or a
// bracketed IPv6 address), and an optional ":port".
bool OriginEntryValid(const std::string& entry);

// Whether a handshake's Origin may open the live view. `allowed` is the
// option ws_origin; when it is empty the origin must be http or https on
// this unit's host (the host the client asked for, `host_header`, or the
// address it reached, `local_address`) at `web_port`. Origins compare as a
// browser sends them: scheme and host without regard to case, an IPv6
// address in any of its spellings, and no port the same as the scheme's
// default port.
bool OriginAllowed(const std::string& origin, const std::vector<std::string>& allowed,
                   const std::string& host_header, const std::string& local_address, int web_port);

}  // namespace trq
