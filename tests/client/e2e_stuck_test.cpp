// Visitors that make no progress, from one address, against a session run in
// this process on a manual clock (so its deadlines and a 90 s hold take no
// real time): 1,100 that send a byte and stop, or start a large download and
// never read, on an HTTP tunnel (plain, and with heads edited), a served
// folder and a TCP tunnel. Meanwhile a visitor from another address
// (127.0.0.2) is served, and the limits that acted show in the session's
// figures. Long idle TCP connections stay up while slots are not short.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include "../control/support.hpp"
#include "client/session.hpp"
#include "client/stream_slots.hpp"
#include "e2e.hpp"
#include "inspector/session_stats.hpp"
#include "config/origin.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/manual_clock.hpp"

namespace orvantis::testing {
namespace {

using inspector::Reclaim;
using std::chrono::seconds;

constexpr int kStuck = 1100;
constexpr std::size_t kDownload = 8u << 20;

void allow_files(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = std::min(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

// A visitor's connection from `source` (127.0.0.x); a small receive buffer,
// so one that does not read leaves the answer waiting in the tunnel.
int visit_from(const char* source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  auto to = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  set_recv_timeout(fd, 10);
  return fd;
}

enum class Tunnel { Http, Relay, Folder, Tcp };  // Relay: HTTP with a head edit (the HTTP-aware path)
enum class Stuck { OneByte, Download };

// The local service of each kind: HTTP answers "/a.txt" with "ok" and
// "/big.bin" with 8 MiB; TCP answers 'P' with "p" and 'D' with 8 MiB.
TcpServer local_service(Tunnel tunnel) {
  return TcpServer([tunnel](int fd) {
    set_recv_timeout(fd, 300);
    std::string seen;
    char piece[4096];
    while (tunnel == Tunnel::Tcp ? seen.empty() : seen.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
      if (n <= 0) return;
      seen.append(piece, static_cast<std::size_t>(n));
    }
    const bool big = tunnel == Tunnel::Tcp ? seen[0] == 'D' : seen.find("/big.bin") != std::string::npos;
    std::string answer = tunnel == Tunnel::Tcp ? "p" : "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (big) answer = tunnel == Tunnel::Tcp ? "" : "HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n";
    if (!send_all(fd, answer.data(), answer.size())) return;
    if (big) {
      const std::string block(64 * 1024, 'b');
      for (std::size_t sent = 0; sent < kDownload; sent += block.size())
        if (!send_all(fd, block.data(), block.size())) return;
    }
    while (::recv(fd, piece, sizeof piece, 0) > 0) {
    }
  });
}

// One tunnel through the dev Edge, served by run_session on its own thread.
class InProcessTunnel {
 public:
  InProcessTunnel(Tunnel tunnel, std::uint16_t service_port, const std::filesystem::path& folder) {
    client::SessionOptions options;
    options.edge.edge_addr = edge_.addr();
    options.token = "dev-token";
    options.edge.insecure_dev_tls = true;
    options.stats = stats_;
    proto::TunnelRequest request;
    request.protocol = tunnel == Tunnel::Tcp ? proto::TunnelProtocol::Tcp : proto::TunnelProtocol::Http;
    request.local_target = "127.0.0.1:" + std::to_string(service_port);
    if (tunnel == Tunnel::Folder) {
      const net::OriginAddress address{net::OriginKind::Folder, {}, {}, folder};
      request.local_target = config::origin_target_text(address);
      options.origins[request.local_target] = config::Origin{address, {}};
    } else if (tunnel == Tunnel::Relay) {
      config::Origin edited{{net::OriginKind::Tcp, "127.0.0.1", std::to_string(service_port), {}}, {}};
      edited.options.host_header = "rewrite";
      options.origins[request.local_target] = edited;
    }
    options.requests = {request};
    shutdown_ = options.shutdown;
    session_ = std::thread([this, options = std::move(options)]() mutable {
      (void)run_sync(client::run_session(std::move(options), platform::Clock::real()));
    });
    public_port = edge_.public_port("tun1");
    // The connection's loop runs (its first ping wait begun) before time moves.
    if (!eventually([&] { return pings_answered() == 1; })) public_port = 0;
  }
  ~InProcessTunnel() {
    shutdown_.raise();
    session_.join();
  }

  // Moves the session's time on a second at a time, letting each due wait
  // run, and each Yamux ping (every 20 s) get its answer before the next step.
  void hold(seconds span) {
    for (seconds step{0}; step < span; ++step) {
      manual_.advance(seconds(1));
      held_ += seconds(1);
      ASSERT_TRUE(eventually([&] { return manual_.settled(); }));
      const auto pings = held_ / seconds(20);
      ASSERT_TRUE(eventually([&] { return pings_answered() > pings; }))
          << "the Edge's ping went unanswered at " << held_.count() << " s: " << waits_text();
    }
  }
  inspector::SessionView view() const { return stats_->view(); }
  std::uint64_t reclaimed(Reclaim why) const { return view().streams_reclaimed[static_cast<std::size_t>(why)]; }

  std::uint16_t public_port = 0;

 private:
  std::string waits_text() const {
    std::string out;
    for (const auto w : manual_.requested()) out += std::to_string(w.count()) + " ";
    return out;
  }
  // Waits of a whole ping period: one at the start, one after each answer.
  std::int64_t pings_answered() const {
    const auto waits = manual_.requested();
    return std::count(waits.begin(), waits.end(), seconds(20));
  }

  ManualClock manual_;
  ProcessClockScope scope_{manual_.clock()};
  TestEdge edge_;
  std::shared_ptr<inspector::SessionStats> stats_ = std::make_shared<inspector::SessionStats>();
  Signal shutdown_;
  std::thread session_;
  seconds held_{0};
};

// What a stuck visitor sends, and what an honest one sends and gets.
std::string stuck_request(Tunnel tunnel, Stuck stuck) {
  if (stuck == Stuck::OneByte) return tunnel == Tunnel::Tcp ? "x" : "G";
  return tunnel == Tunnel::Tcp ? "D" : "GET /big.bin HTTP/1.1\r\nHost: t\r\n\r\n";
}

bool honest_visitor_served(Tunnel tunnel, std::uint16_t port) {
  const int fd = visit_from("127.0.0.2", port);
  if (fd < 0) return false;
  const std::string ask = tunnel == Tunnel::Tcp ? "P" : "GET /a.txt HTTP/1.1\r\nHost: t\r\n\r\n";
  send_all(fd, ask.data(), ask.size());
  char got[512];
  const ssize_t n = ::recv(fd, got, sizeof got, 0);
  ::close(fd);
  const std::string reply(got, n > 0 ? static_cast<std::size_t>(n) : 0);
  return tunnel == Tunnel::Tcp ? reply == "p" : reply.starts_with("HTTP/1.1 200 OK");
}

TEST(EndToEndStuck, ThousandsOfStuckVisitorsFromOneAddressLeaveRoomForOthers) {
  allow_files(16384);
  TempDir folder;
  std::ofstream(folder.path() / "a.txt") << "ok";
  std::ofstream(folder.path() / "big.bin") << std::string(kDownload, 'b');
  const std::map<Tunnel, const char*> names{
      {Tunnel::Http, "http"}, {Tunnel::Relay, "http, heads edited"}, {Tunnel::Folder, "folder"}, {Tunnel::Tcp, "tcp"}};
  for (const auto& [tunnel, name] : names) {
    for (const Stuck stuck : {Stuck::OneByte, Stuck::Download}) {
      SCOPED_TRACE(std::string(name) + (stuck == Stuck::OneByte ? ", one byte and stop" : ", a download never read"));
      TcpServer service = local_service(tunnel);
      InProcessTunnel tunnel_up(tunnel, service.port(), folder.path());
      ASSERT_NE(tunnel_up.public_port, 0);
      std::vector<int> stuck_fds;
      const std::string request = stuck_request(tunnel, stuck);
      for (int i = 0; i < kStuck; ++i) {
        const int fd = visit_from("127.0.0.1", tunnel_up.public_port);
        if (fd < 0) continue;
        send_all(fd, request.data(), request.size());
        stuck_fds.push_back(fd);
      }
      EXPECT_EQ(stuck_fds.size(), static_cast<std::size_t>(kStuck));
      ASSERT_TRUE(eventually([&] { return tunnel_up.view().streams_total >= client::kSlotPressure; }));

      tunnel_up.hold(seconds(45));
      EXPECT_TRUE(eventually([&] { return honest_visitor_served(tunnel, tunnel_up.public_port); }))
          << "no room for a visitor from another address";
      tunnel_up.hold(seconds(45));
      EXPECT_TRUE(eventually([&] { return honest_visitor_served(tunnel, tunnel_up.public_port); }));

      EXPECT_GT(tunnel_up.reclaimed(Reclaim::SlotPressure), 0u);
      EXPECT_LT(tunnel_up.view().streams_open, client::kSlotPressure);
      if (stuck == Stuck::OneByte && tunnel != Tunnel::Tcp) {
        EXPECT_GT(tunnel_up.reclaimed(Reclaim::HeadTimeout), 0u);
        // Those still connected have their answer: 408, then our end.
        int timed_out = 0, other = 0;
        for (int fd : stuck_fds) {
          char got[16] = {};
          const ssize_t n = ::recv(fd, got, 12, MSG_DONTWAIT);
          if (n <= 0) continue;
          ++(std::string(got, static_cast<std::size_t>(n)) == "HTTP/1.1 408" ? timed_out : other);
        }
        EXPECT_GT(timed_out, 0);
        EXPECT_EQ(other, 0);
      }
      if (stuck == Stuck::Download) {
        // Past the limit for every one still held; on this clock the first
        // minutes also see the Edge's buffers fill, which counts as reading.
        for (int round = 0; round < 4 && tunnel_up.reclaimed(Reclaim::Stalled) == 0; ++round)
          tunnel_up.hold(client::kStallLimit);
        // A raw TCP visitor may pause reading as long as it likes; an HTTP one not.
        if (tunnel == Tunnel::Tcp) {
          EXPECT_EQ(tunnel_up.reclaimed(Reclaim::Stalled), 0u);
        } else {
          EXPECT_GT(tunnel_up.reclaimed(Reclaim::Stalled), 0u);
        }
      }
      for (int fd : stuck_fds) ::close(fd);
    }
  }
}

// SSH-like connections that stay quiet for ten minutes are not touched while
// slots are not short, and carry on afterwards.
TEST(EndToEndStuck, LongIdleTcpConnectionsStayUpWhileSlotsAreNotShort) {
  PollEchoServer echo;
  InProcessTunnel tunnel(Tunnel::Tcp, echo.port(), {});
  ASSERT_NE(tunnel.public_port, 0);
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    const int fd = visit_from("127.0.0.1", tunnel.public_port);
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  tunnel.hold(seconds(600));
  for (int fd : fds) {
    char back = 0;
    EXPECT_TRUE(send_all(fd, "k", 1) && ::recv(fd, &back, 1, 0) == 1 && back == 'k');
    ::close(fd);
  }
  for (const Reclaim why : {Reclaim::HeadTimeout, Reclaim::Stalled, Reclaim::SlotPressure})
    EXPECT_EQ(tunnel.reclaimed(why), 0u);
}

}  // namespace
}  // namespace orvantis::testing
