#pragma once
// The programs under test for the end-to-end suites: the dev Edge's path is
// compiled in, `orvantis` comes from ORVANTIS_BIN (set by ctest).

#include <zlib.h>

#include <atomic>
#include <cstring>

#include "../support/tunnel.hpp"

namespace orvantis::testing {

class TestEdge : public DevEdge {
 public:
  explicit TestEdge(std::vector<std::string> extra = {})
      : DevEdge(env_or("ORVANTIS_DEV_EDGE", ORVANTIS_DEV_EDGE_PATH), std::move(extra)) {}
};

inline std::unique_ptr<Process> start_client(const DevEdge& edge, const TempDir& home, std::vector<std::string> args,
                                             std::vector<std::string> env = {}) {
  return run_client(env_or("ORVANTIS_BIN", "orvantis"), edge, home, std::move(args), std::move(env));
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

inline void set_recv_timeout(int fd, int secs) {
  timeval tv{secs, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace orvantis::testing
