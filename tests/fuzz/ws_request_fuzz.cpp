// Live-view requests and handshake Origin/Host fields: outside input parsed
// before anything else looks at it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "north/ws_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const long n = trq::RequestNumber(text);
    if (n < -2147483648L || n > 2147483647L) __builtin_trap();
    const auto cut = text.find('\n');
    const std::string origin = text.substr(0, cut);
    const std::string host = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    trq::OriginAllowed(origin, {}, host, "10.0.0.5", static_cast<int>(size % 70000));
    trq::OriginAllowed(origin, {host}, host, "", 80);
    return 0;
}
