// Client allow-lists of the listeners (sp_bridge_allow, b_mode_allow): each
// entry an IPv4/IPv6 address or address/prefix.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

namespace trq {

// True when entry is an address or address/prefix (prefix within the
// address's width).
bool PeerEntryValid(const std::string& entry);

// True when `peer` matches one entry of `allow`; an empty list allows every
// peer. An entry that does not parse matches nothing (start-up refuses such
// entries before any listener runs).
bool PeerAllowed(const std::vector<std::string>& allow, const boost::asio::ip::address& peer);

}  // namespace trq
