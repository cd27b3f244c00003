/*
 * Sets the TCP option for unacknowledged data that the system headers define, chosen at compile
 * time; with neither defined, the socket is left untouched and the result is false.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "platform/socket_options.hpp"

namespace orvantis::platform {

bool limit_unacknowledged_time(boost::asio::ip::tcp::socket& socket, std::chrono::seconds limit) {
  boost::system::error_code ec;
#if defined(TCP_USER_TIMEOUT)
  using Option = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_USER_TIMEOUT>;
  // This option counts milliseconds, so a limit of 30 s is passed as 30000.
  socket.set_option(Option(static_cast<int>(std::chrono::milliseconds(limit).count())), ec);
#elif defined(TCP_RXT_CONNDROPTIME)
  using Option = boost::asio::detail::socket_option::integer<IPPROTO_TCP, TCP_RXT_CONNDROPTIME>;
  socket.set_option(Option(static_cast<int>(limit.count())), ec);
#else
  ec = boost::asio::error::operation_not_supported;
#endif
  return !ec;
}

}  // namespace orvantis::platform
