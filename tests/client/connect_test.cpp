// Connecting to a list of addresses in turn, against real loopback listeners.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <cstring>
#include <optional>

#include "../support/eventually.hpp"
#include "../support/net.hpp"
#include "net/local_connect.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Whether a listener's accept queue is full: on a listening socket TCP_INFO
// gives the queue's length in tcpi_unacked and its limit in tcpi_sacked.
bool accept_queue_full(int listener) {
  tcp_info info{};
  socklen_t len = sizeof info;
  return ::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 && info.tcpi_unacked > info.tcpi_sacked;
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connection attempt to it hangs, like one to an address that leads nowhere.
class Blackhole {
 public:
  Blackhole() : listener_(testing::listen_loopback(0)) {
    port_ = testing::bound_port(listener_);
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      auto to = testing::loopback(port_);
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      queued_.push_back(fd);
    }
    EXPECT_TRUE(testing::eventually([this] { return accept_queue_full(listener_); })) << "the handshakes that fit";
  }
  ~Blackhole() {
    for (int fd : queued_) ::close(fd);
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int listener_;
  std::uint16_t port_ = 0;
  std::vector<int> queued_;
};

tcp::endpoint at(std::uint16_t port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// The socket stays tied to `io`, which must outlive it.
std::optional<Result<tcp::socket>> connect_within(asio::io_context& io, const std::vector<tcp::endpoint>& endpoints,
                                                  std::chrono::milliseconds budget) {
  std::optional<Result<tcp::socket>> out;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        out.emplace(co_await net::connect_in_turn(endpoints, std::chrono::steady_clock::now() + budget));
      },
      asio::detached);
  io.restart();
  io.run();
  return out;
}

TEST(ConnectInTurn, EachAddressGetsItsShareOfTheTime) {
  Blackhole nowhere;
  testing::TcpServer good([](int) {});
  const int refused_fd = testing::listen_loopback(1);  // bound, then closed: nothing listens there
  const std::uint16_t refused = testing::bound_port(refused_fd);
  ::close(refused_fd);

  // A silent address only gets its share: the good one after it is still reached.
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    bool connects;
    std::string error;  // when it does not
  } cases[] = {
      {"a silent address before a good one", {at(nowhere.port()), at(good.port())}, true, ""},
      {"a refusing address before a good one", {at(refused), at(good.port())}, true, ""},
      {"only a silent address", {at(nowhere.port())}, false, std::strerror(ETIMEDOUT)},
      {"nothing to try", {}, false, "could not resolve to any address"},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = connect_within(io, c.endpoints, 1s);
    ASSERT_TRUE(result);
    auto& socket = *result;
    ASSERT_EQ(socket.ok(), c.connects) << (socket ? "" : socket.error().message());
    if (!c.connects) {
      EXPECT_EQ(socket.error().message(), c.error);
      continue;
    }
    EXPECT_EQ(socket->remote_endpoint().port(), good.port());
    int no_delay = 0;
    socklen_t len = sizeof no_delay;
    ::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len);
    EXPECT_EQ(no_delay, 1);
  }
}

}  // namespace
}  // namespace orvantis::client
