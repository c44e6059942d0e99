/*
 * Parses the text entries anew on each check and compares within one address family; PeerAllowed
 * first turns a v4-mapped peer into plain v4, because EntryMatches picks the parser by the peer's
 * family.
 */
#include "base/PeerAllow.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

namespace asio = boost::asio;

namespace trq {
namespace {

bool EntryMatches(const std::string& entry, const asio::ip::address& peer) {
    boost::system::error_code ec;
    if (entry.find('/') == std::string::npos) {
        const auto a = asio::ip::make_address(entry, ec);
        return !ec && a == peer;
    }
    // A prefix of the other family fails to parse here, so it sets ec and counts as no match.
    if (peer.is_v4()) {
        const auto net = asio::ip::make_network_v4(entry, ec);
        return !ec && (peer.to_v4().to_uint() & net.netmask().to_uint()) ==
                          (net.address().to_uint() & net.netmask().to_uint());
    }
    const auto net = asio::ip::make_network_v6(entry, ec);
    if (ec) return false;
    // The peer takes the entry's prefix length, and canonical() clears the host bits of both.
    return asio::ip::make_network_v6(peer.to_v6(), net.prefix_length()).canonical() == net.canonical();
}

}  // namespace

bool PeerEntryValid(const std::string& entry) {
    boost::system::error_code ec;
    if (entry.find('/') == std::string::npos) {
        asio::ip::make_address(entry, ec);
        return !ec;
    }
    asio::ip::make_network_v4(entry, ec);
    if (!ec) return true;
    ec.clear();
    asio::ip::make_network_v6(entry, ec);
    return !ec;
}

bool PeerAllowed(const std::vector<std::string>& allow, const asio::ip::address& peer) {
    if (allow.empty()) return true;
    // A v4 client reached through a dual-stack socket compares as v4.
    const auto plain = peer.is_v6() && peer.to_v6().is_v4_mapped()
                           ? asio::ip::address(asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()))
                           : peer;
    for (const auto& entry : allow) {
        if (EntryMatches(entry, plain)) return true;
    }
    return false;
}

}  // namespace trq
