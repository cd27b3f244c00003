// Asio before <windows.h>: it brings winsock2 in the right order.
#include "platform/socket_options.hpp"

#include <ws2tcpip.h>

#ifndef TCP_MAXRT
#define TCP_MAXRT 5  // as in the Windows SDK's ws2ipdef.h; older mingw-w64 headers lack it
#endif

namespace orvantis::platform {

bool limit_unacknowledged_time(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  // TCP_MAXRT: the longest time, in seconds, that TCP retransmits before it drops the connection.
  using Option = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_MAXRT>;
  boost::system::error_code ec;
  socket.set_option(Option(static_cast<int>(limit.count())), ec);
  return !ec;
}

}  // namespace orvantis::platform
