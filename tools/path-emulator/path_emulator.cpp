#include "tools/path-emulator/path_emulator.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace orvantis::path_emulator {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kChunk = 256 * 1024;
// Bytes read within this long of a chunk's first byte share its due time, so a
// chunk's buffer is not spent on a few bytes (a real path delays each packet
// alike; this moves a byte by at most this much).
constexpr auto kGather = std::chrono::microseconds(500);
constexpr std::size_t kPacket = 1500;

std::optional<sockaddr_in> parse_addr(const std::string& host_port) {
  const auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  char* end = nullptr;
  const unsigned long port = std::strtoul(host_port.c_str() + colon + 1, &end, 10);
  if (*end != '\0' || port > 65535 || colon + 1 == host_port.size()) return std::nullopt;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

bool parse_number(const char* text, double low, double high, double& out) {
  char* end = nullptr;
  out = std::strtod(text, &end);
  return end != text && *end == '\0' && out >= low && out <= high;
}

struct Chunk {
  std::unique_ptr<char[]> data;
  std::size_t len = 0;
  Clock::time_point due;
};

// One direction of one connection: a reader that stamps what it reads and a
// writer that sends it on when due.
class Direction {
 public:
  Direction(int from, int to, const PathOptions& o, std::uint64_t seed)
      : from_(from), to_(to), options_(o), one_way_(o.rtt / 2), random_(seed) {}

  void read_loop() {
    Chunk current = fresh();
    std::optional<Clock::time_point> first;
    for (;;) {
      if (first && !wait_readable(*first + kGather)) {
        push(std::move(current), *first);
        current = fresh();
        first.reset();
        continue;
      }
      const ssize_t n = ::recv(from_, current.data.get() + current.len, kChunk - current.len, 0);
      if (n <= 0) {
        if (first) push(std::move(current), *first);
        finish(n < 0);
        return;
      }
      if (!first) first = Clock::now();
      current.len += static_cast<std::size_t>(n);
      if (current.len == kChunk || one_way_.count() == 0) {
        push(std::move(current), *first);
        current = fresh();
        first.reset();
      }
      if (!wait_for_room()) return;
    }
  }

  void write_loop() {
    Clock::time_point last_departure{};
    for (;;) {
      std::unique_lock lock(mutex_);
      data_.wait(lock, [&] { return !queue_.empty() || ended_; });
      if (queue_.empty()) break;
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      last_departure = std::max(departure(chunk), last_departure);
      std::this_thread::sleep_until(last_departure);
      if (!send_all(chunk)) {
        cut();
        return;
      }
      lock.lock();
      queued_ -= chunk.len;
      pool_.push_back(std::move(chunk.data));
      room_.notify_one();
    }
    if (failed_) cut();
    else ::shutdown(to_, SHUT_WR);
  }

 private:
  Chunk fresh() {
    std::lock_guard lock(mutex_);
    Chunk c;
    if (pool_.empty()) {
      c.data = std::make_unique_for_overwrite<char[]>(kChunk);
    } else {
      c.data = std::move(pool_.back());
      pool_.pop_back();
    }
    return c;
  }

  bool wait_readable(Clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{from_, POLLIN, 0};
    const timespec t{static_cast<time_t>(left.count() / 1000000000), static_cast<long>(left.count() % 1000000000)};
    return ::ppoll(&p, 1, &t, nullptr) > 0;
  }

  void push(Chunk c, Clock::time_point arrived) {
    c.due = arrived + one_way_;
    std::lock_guard lock(mutex_);
    queued_ += c.len;
    queue_.push_back(std::move(c));
    data_.notify_one();
  }

  bool wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queued_ < options_.queue_bytes || ended_; });
    return !ended_;
  }

  void finish(bool failed) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    failed_ = failed;
    data_.notify_one();
  }

  // Pacing to the rate, and a lost packet's retransmission: one more round
  // trip for it and, in order, for everything behind it.
  Clock::time_point departure(const Chunk& c) {
    Clock::time_point at = c.due;
    if (options_.rate_bits) {
      pace_ = std::max(pace_, at);
      at = pace_;
      pace_ += std::chrono::nanoseconds(c.len * 8 * 1000000000ull / options_.rate_bits);
    }
    if (options_.loss > 0) {
      std::bernoulli_distribution lost(options_.loss);
      for (std::size_t p = 0; p < c.len; p += kPacket)
        if (lost(random_)) at += std::max<Clock::duration>(options_.rtt, std::chrono::milliseconds(1));
    }
    return at;
  }

  bool send_all(const Chunk& c) {
    for (std::size_t done = 0; done < c.len;) {
      const ssize_t n = ::send(to_, c.data.get() + done, c.len - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // A broken side ends both directions, as a reset would.
  void cut() {
    ::shutdown(from_, SHUT_RDWR);
    ::shutdown(to_, SHUT_RDWR);
    std::lock_guard lock(mutex_);
    ended_ = true;
    room_.notify_all();
  }

  int from_, to_;
  const PathOptions& options_;
  Clock::duration one_way_;
  std::mt19937_64 random_;
  Clock::time_point pace_{};
  std::mutex mutex_;
  std::condition_variable data_, room_;
  std::deque<Chunk> queue_;
  std::vector<std::unique_ptr<char[]>> pool_;
  std::size_t queued_ = 0;
  bool ended_ = false;
  bool failed_ = false;
};

void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void carry(int visitor, sockaddr_in to, const PathOptions& options, std::uint64_t seed) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  if (server < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (server >= 0) ::close(server);
    ::close(visitor);
    return;
  }
  no_delay(visitor);
  no_delay(server);
  Direction up(visitor, server, options, seed), down(server, visitor, options, seed + 1);
  std::thread threads[] = {std::thread([&] { up.read_loop(); }), std::thread([&] { up.write_loop(); }),
                           std::thread([&] { down.read_loop(); }), std::thread([&] { down.write_loop(); })};
  for (auto& t : threads) t.join();
  ::close(visitor);
  ::close(server);
}

}  // namespace

std::string parse_options(int argc, char** argv, PathOptions& out) {
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--help") {
      return "usage: path-emulator --to HOST:PORT [--listen HOST:PORT] [--rtt-ms MS] [--rate-mbit MBIT] "
             "[--loss PERCENT] [--queue-mib MIB]";
    }
    if (i + 1 >= argc) return flag + " needs a value";
    const char* value = argv[++i];
    double n = 0;
    if (flag == "--listen") out.listen = value;
    else if (flag == "--to") out.to = value;
    else if (flag == "--rtt-ms" && parse_number(value, 0, 10000, n))
      out.rtt = std::chrono::microseconds(static_cast<std::int64_t>(n * 1000));
    else if (flag == "--rate-mbit" && parse_number(value, 0, 1e6, n))
      out.rate_bits = static_cast<std::uint64_t>(n * 1e6);
    else if (flag == "--loss" && parse_number(value, 0, 50, n)) out.loss = n / 100;
    else if (flag == "--queue-mib" && parse_number(value, 1, 4096, n))
      out.queue_bytes = static_cast<std::size_t>(n) << 20;
    else return "bad option or value: " + flag + " " + value;
  }
  if (!parse_addr(out.to)) return "--to needs an IPv4 HOST:PORT";
  if (!parse_addr(out.listen)) return "--listen needs an IPv4 HOST:PORT";
  return {};
}

std::string serve(const PathOptions& options) {
  auto at = *parse_addr(options.listen);
  const auto to = *parse_addr(options.to);
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, 128) != 0)
    return std::string("cannot listen on ") + options.listen + ": " + std::strerror(errno);
  socklen_t len = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len);
  char host[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &at.sin_addr, host, sizeof host);
  std::printf("listening %s:%u\n", host, ntohs(at.sin_port));
  std::fflush(stdout);
  for (std::uint64_t seed = 1;; seed += 2) {
    const int visitor = ::accept(listener, nullptr, nullptr);
    if (visitor < 0) continue;
    std::thread([=, &options] { carry(visitor, to, options, seed); }).detach();
  }
}

}  // namespace orvantis::path_emulator
