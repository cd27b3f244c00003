#pragma once
// The programs under test for the end-to-end suites: the dev Edge's path is
// compiled in, `orvantis` comes from ORVANTIS_BIN (set by ctest).

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "../support/tunnel.hpp"
#include "tests/support/test_paths.hpp"

namespace orvantis::testing {

class TestEdge : public DevEdge {
 public:
  explicit TestEdge(std::vector<std::string> extra = {})
      : DevEdge(env_or("ORVANTIS_DEV_EDGE", paths::dev_edge()), std::move(extra)) {}
};

// The client's resident memory now, with its peak (VmHWM) reset to it: the
// client gives back its start-up pages once connected, so the peak from
// before then says nothing about growth under load.
inline std::size_t rss_from_now_on(pid_t pid) {
  std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
  return proc_status_kib(pid, "VmRSS");
}

inline std::unique_ptr<Process> start_client(const DevEdge& edge, const TempDir& home, std::vector<std::string> args,
                                             std::vector<std::string> env = {}) {
  return run_client(env_or("ORVANTIS_BIN", "orvantis"), edge, home, std::move(args), std::move(env));
}

// `orvantis <args>` serving: its banner is out and the Edge has named tun1's
// public port (0 when it did not come up).
struct Tunnel {
  std::unique_ptr<Process> client;
  std::uint16_t public_port = 0;
};

inline Tunnel start_tunnel(DevEdge& edge, const TempDir& home, std::vector<std::string> args,
                           std::vector<std::string> env = {}) {
  Tunnel t{start_client(edge, home, std::move(args), std::move(env))};
  if (t.client->wait_out("Nhấn Ctrl+C")) t.public_port = edge.public_port("tun1");
  return t;
}

// Pseudo-random bytes that a seed repeats, made in pieces of any size.
class Pattern {
 public:
  explicit Pattern(std::uint64_t seed) : state_(seed) {}
  void fill(char* out, std::size_t n) {
    for (std::size_t i = 0; i < n; i += 8) {
      state_ += 0x9e3779b97f4a7c15ull;  // splitmix64: cheap enough for 100 MiB under ASan
      std::uint64_t z = state_;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      z ^= z >> 31;
      std::memcpy(out + i, &z, std::min<std::size_t>(8, n - i));
    }
  }

 private:
  std::uint64_t state_;
};

// Sends `total` pattern bytes in pieces, publishing progress in `sent`; returns
// their CRC-32 (what was actually sent, should the peer go away).
inline std::uint32_t send_pattern(int fd, std::uint64_t seed, std::size_t total,
                                  std::atomic<std::size_t>* sent = nullptr) {
  Pattern pattern(seed);
  std::vector<char> piece(256 * 1024);
  uLong crc = crc32(0, nullptr, 0);
  for (std::size_t done = 0; done < total;) {
    const std::size_t n = std::min(piece.size(), total - done);
    pattern.fill(piece.data(), n);
    if (!send_all(fd, piece.data(), n)) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
    done += n;
    if (sent) *sent = done;
  }
  return static_cast<std::uint32_t>(crc);
}

struct Received {
  std::size_t bytes = 0;
  std::uint32_t crc = 0;
};

// Reads until the peer's FIN (or an error); counts and checksums on the way.
inline Received receive_counted(int fd, std::size_t piece_size = 256 * 1024) {
  std::vector<char> piece(piece_size);
  uLong crc = crc32(0, nullptr, 0);
  Received r;
  for (;;) {
    const ssize_t n = ::recv(fd, piece.data(), piece.size(), 0);
    if (n <= 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(n));
    r.bytes += static_cast<std::size_t>(n);
  }
  r.crc = static_cast<std::uint32_t>(crc);
  return r;
}

inline bool recv_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

inline void set_recv_timeout(int fd, int secs) {
  timeval tv{secs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Sends `total` pattern bytes to an echo behind `port` while reading the echo,
// then half-closes: every byte must come back, in order, before the end.
inline ::testing::AssertionResult echo_comes_back_whole(std::uint16_t port, std::size_t total, std::uint64_t seed) {
  const int fd = connect_loopback(port);
  if (fd < 0) return ::testing::AssertionFailure() << "no connection to " << port;
  set_recv_timeout(fd, 60);
  std::uint32_t sent_crc = 0;
  std::thread writer([&] {
    sent_crc = send_pattern(fd, seed, total);
    ::shutdown(fd, SHUT_WR);  // the half-close travels through and the echo finishes
  });
  const Received echoed = receive_counted(fd);
  writer.join();
  ::close(fd);
  if (echoed.bytes != total || echoed.crc != sent_crc) {
    return ::testing::AssertionFailure() << echoed.bytes << " of " << total << " bytes came back, crc " << echoed.crc
                                         << " against " << sent_crc;
  }
  return ::testing::AssertionSuccess();
}

// `n` connections to an echo behind `port`, open at once, each with a message
// of its own; they stay open for the caller.
struct Crowd {
  std::vector<int> fds;
  int intact = 0;  // connections whose message came back whole
};

inline Crowd echo_crowd(std::uint16_t port, int n, std::size_t message_size) {
  rlimit files{};  // both ends of every connection live in this process
  const rlim_t wanted = 2 * static_cast<rlim_t>(n) + 64;
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted) {
    files.rlim_cur = std::min(files.rlim_max, wanted);
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  auto message_of = [message_size](int i) {
    std::string m = "connection " + std::to_string(i) + " ";
    m.resize(message_size, static_cast<char>('a' + i % 26));
    return m;
  };
  Crowd crowd;
  for (int i = 0; i < n; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) return crowd;
    set_recv_timeout(fd, 30);
    crowd.fds.push_back(fd);
  }
  for (int i = 0; i < n; ++i) send_all(crowd.fds[i], message_of(i).data(), message_size);
  for (int i = 0; i < n; ++i) {
    std::string back(message_size, '\0');
    if (recv_exact(crowd.fds[i], back.data(), back.size()) && back == message_of(i)) ++crowd.intact;
  }
  return crowd;
}

// One datagram from each of `peers` fresh sockets to `port`; each must get its own echo.
inline void expect_udp_echoes(std::uint16_t port, int peers) {
  for (int peer = 0; peer < peers; ++peer) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    set_recv_timeout(fd, 10);
    auto to = loopback(port);
    const std::string msg = "peer-" + std::to_string(peer);
    ::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0), msg);
    ::close(fd);
  }
}

}  // namespace orvantis::testing
