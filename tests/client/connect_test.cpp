// Connecting by name and to a list of addresses in turn, against real loopback
// listeners and the system's resolver.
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
#include "net/dial.hpp"
#include "platform/error.hpp"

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

int closed_port() {
  const int fd = testing::listen_loopback(1);  // bound, then closed: nothing listens there
  const std::uint16_t port = testing::bound_port(fd);
  ::close(fd);
  return port;
}

// What an error says, whole: its message, then each cause.
std::vector<std::string> said(const Error& error) {
  std::vector<std::string> all{error.message()};
  all.insert(all.end(), error.causes().begin(), error.causes().end());
  return all;
}

TEST(ConnectInTurn, EachAddressGetsItsShareOfTheTime) {
  Blackhole nowhere;
  testing::TcpServer good([](int) {});
  const std::uint16_t refused = closed_port();

  // A silent address only gets its share: the good one after it is still reached.
  // A failure names the last address tried, with the system's words beneath.
  struct Case {
    const char* name;
    std::vector<tcp::endpoint> endpoints;
    bool connects;
    std::vector<std::string> error;  // when it does not; an empty cause: whatever the system says
  } cases[] = {
      {"a silent address before a good one", {at(nowhere.port()), at(good.port())}, true, {}},
      {"a refusing address before a good one", {at(refused), at(good.port())}, true, {}},
      {"only a silent address",
       {at(nowhere.port())},
       false,
       {"không kết nối được tới 127.0.0.1:" + std::to_string(nowhere.port()), std::strerror(ETIMEDOUT)}},
      {"a refusing address after a silent one",
       {at(nowhere.port()), at(refused)},
       false,
       {"không kết nối được tới 127.0.0.1:" + std::to_string(refused), std::strerror(ECONNREFUSED)}},
      {"an IPv6 address, bracketed where it is named",
       {tcp::endpoint(asio::ip::make_address("::1"), refused)},
       false,
       {"không kết nối được tới [::1]:" + std::to_string(refused), ""}},
      {"nothing to try", {}, false, {"could not resolve to any address"}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = connect_within(io, c.endpoints, 1s);
    ASSERT_TRUE(result);
    auto& socket = *result;
    ASSERT_EQ(socket.ok(), c.connects) << (socket ? "" : socket.error().full_text());
    if (!c.connects) {
      auto error = said(socket.error());
      if (c.error.back().empty()) error.back().clear();  // the system's words for ::1 vary by host
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(socket->remote_endpoint().port(), good.port());
    int no_delay = 0;
    socklen_t len = sizeof no_delay;
    ::getsockopt(socket->native_handle(), IPPROTO_TCP, TCP_NODELAY, &no_delay, &len);
    EXPECT_EQ(no_delay, 1);
  }
}

// The resolver's own words for a name, asked directly.
std::string resolver_says(const std::string& host) {
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  resolver.resolve(host, "80", ec);
  return ec ? ec.message() : "resolved";
}

// Each road by name (the Edge's, a proxy's, a local service's) fails with what
// failed and where, the system's or resolver's words kept as the cause.
TEST(Dial, FailuresSayWhatFailedWithTheSystemsWordsBeneath) {
  testing::TcpServer good([](int) {});
  const std::uint16_t refused = closed_port();
  const std::string unresolvable = "nothing.invalid";  // .invalid never resolves
  struct Case {
    const char* name;
    std::string target;              // host:port for connect_local_tcp
    std::vector<std::string> error;  // empty: connects
  } cases[] = {
      {"a listening port", "127.0.0.1:" + std::to_string(good.port()), {}},
      {"a refused port",
       "127.0.0.1:" + std::to_string(refused),
       {"không kết nối được tới 127.0.0.1:" + std::to_string(refused), std::strerror(ECONNREFUSED)}},
      {"a name that does not resolve",
       unresolvable + ":80",
       {"không phân giải được tên máy '" + unresolvable + "'", resolver_says(unresolvable)}},
  };
  asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Result<tcp::socket>> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await net::connect_local_tcp(c.target)); }, asio::detached);
    io.restart();
    io.run();
    ASSERT_TRUE(out);
    ASSERT_EQ(out->ok(), c.error.empty()) << (out->ok() ? "" : out->error().full_text());
    if (c.error.empty()) continue;
    EXPECT_EQ(said(out->error()), c.error);
  }
}

// The UDP relay resolves by the same rule: the resolver's words, not a stand-in.
TEST(Dial, UdpResolutionKeepsTheResolversWords) {
  asio::io_context io;
  std::optional<Result<asio::ip::udp::resolver::results_type>> out;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await net::resolve_local_udp("nothing.invalid:27015")); },
      asio::detached);
  io.run();
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->ok());
  EXPECT_EQ(said(out->error()), (std::vector<std::string>{"không phân giải được tên máy 'nothing.invalid'",
                                                          resolver_says("nothing.invalid")}));
}

}  // namespace
}  // namespace orvantis::client
