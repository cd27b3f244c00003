// Connecting to a list of addresses in turn, against real loopback listeners.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <optional>
#include <thread>

#include "../support/net.hpp"
#include "client/local_connect.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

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
    std::this_thread::sleep_for(50ms);  // the handshakes that fit complete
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
        out.emplace(co_await connect_in_turn(endpoints, std::chrono::steady_clock::now() + budget));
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

  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    bool connects;
  } cases[] = {
      {"a silent address before a good one", {at(nowhere.port()), at(good.port())}, true},
      {"a refusing address before a good one", {at(refused), at(good.port())}, true},
      {"only a silent address", {at(nowhere.port())}, false},
      {"nothing to try", {}, false},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    auto result = connect_within(io, c.endpoints, 1s);
    ASSERT_TRUE(result);
    auto& socket = *result;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // the budget holds (with room for a loaded machine)
    ASSERT_EQ(socket.ok(), c.connects) << (socket ? "" : socket.error().message());
    if (!c.connects) continue;
    EXPECT_EQ(socket->remote_endpoint().port(), good.port());
    int no_delay = 0;
    socklen_t len = sizeof no_delay;
    ::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len);
    EXPECT_EQ(no_delay, 1);
  }
}

}  // namespace
}  // namespace orvantis::client
