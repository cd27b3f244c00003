#include "client/visitor_address.hpp"

#include <boost/asio/ip/address.hpp>

namespace orvantis::client {

std::string checked_peer_ip(std::string_view announced) {
  constexpr std::size_t kLongest = 45;  // an IPv4-mapped IPv6 address written in full
  if (announced.empty() || announced.size() > kLongest) return "unknown";
  // Only what an address is written with (a NUL would end the parser's text early).
  if (announced.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return "unknown";
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(announced), ec);
  // A zone id ("fe80::1%eth0") names an interface of the Edge's machine, not the visitor.
  if (ec || (address.is_v6() && address.to_v6().scope_id() != 0)) return "unknown";
  return address.to_string();
}

}  // namespace orvantis::client
