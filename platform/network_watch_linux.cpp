#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>

#include <array>

#include "platform/network_watch_impl.hpp"

namespace orvantis::platform {
namespace {

// Address, route and link messages of the kernel's routing socket.
class NetlinkWatch : public SystemNetworkWatch, public std::enable_shared_from_this<NetlinkWatch> {
 public:
  explicit NetlinkWatch(const boost::asio::any_io_executor& ex) : socket_(ex) {}

  void open() {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      ::close(fd);
      return;
    }
    boost::system::error_code ec;
    socket_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    wait();
  }

  void stop() override {
    stopped_.raise();
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  void wait() {
    socket_.async_wait(boost::asio::posix::descriptor_base::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (ec || self->stopped_.raised()) return;
                         self->drain();
                         self->bump();
                         self->wait();
                       });
  }

  // One burst of messages is one change; their content does not matter.
  void drain() {
    std::array<char, 8192> buffer;
    while (::recv(socket_.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
    }
  }

  boost::asio::posix::stream_descriptor socket_;
};

}  // namespace

std::shared_ptr<SystemNetworkWatch> start_system_watch(const boost::asio::any_io_executor& ex) {
  auto watch = std::make_shared<NetlinkWatch>(ex);
  watch->open();
  return watch;
}

}  // namespace orvantis::platform
