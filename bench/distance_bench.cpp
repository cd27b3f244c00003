// Throughput at the distances users have (not a test): our client and the
// reference client behind one dev Edge, each dialling the Edge through the
// path emulator at a round trip of 0, 20, 100 and 200 ms, and the path alone
// (the emulator straight to the service) as the ceiling. Both directions, one
// stream and eight; MB/s and the fraction of the path. Each transfer runs for
// a fixed time from its first byte, measured where the bytes arrive.
//
//   distance_bench [rounds] [seconds per transfer] [round trips in ms, e.g. 0,20,100,200] [dev Edge options...]
// With ORVANTIS_BENCH_VS=<another orvantis build>, that build takes the reference's place.
#include <poll.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <thread>

#include "bench/support.hpp"
#include "bench/tunnels.hpp"

using namespace orvantis::bench;

namespace {

constexpr int kStreams = 8;
constexpr std::size_t kBuf = 256 * 1024;
using Nanos = std::chrono::nanoseconds;

void reset_close(int fd) {
  const linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

void recv_timeout(int fd, int option) {
  const timeval t{0, 200000};
  ::setsockopt(fd, SOL_SOCKET, option, &t, sizeof t);
}

// 'U' + duration: counts what arrives for that long from the first byte and
// answers {bytes, nanoseconds}. 'D' + limit: sends until the visitor goes.
void timed_service(int fd) {
  char command = 0;
  std::uint64_t ns = 0;
  if (::recv(fd, &command, 1, MSG_WAITALL) != 1 || ::recv(fd, &ns, sizeof ns, MSG_WAITALL) != sizeof ns) return;
  std::vector<char> buf(kBuf, 'd');
  const auto started = Clock::now();
  if (command == 'U') {
    recv_timeout(fd, SO_RCVTIMEO);
    std::uint64_t count = 0;
    std::optional<Clock::time_point> first;
    while (!first || Clock::now() - *first < Nanos(ns)) {
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n == 0 || (n < 0 && errno != EAGAIN) || Clock::now() - started > Nanos(ns) * 4) break;
      if (n < 0) continue;
      if (!first) first = Clock::now();
      count += static_cast<std::uint64_t>(n);
    }
    const std::uint64_t reply[2] = {count, first ? static_cast<std::uint64_t>((Clock::now() - *first).count()) : 0};
    send_all(fd, reply, sizeof reply);
    // Until the visitor has the answer and goes: a close with its bytes unread
    // would reset the connection, and the answer with it.
    for (ssize_t n = 1; n > 0 || (n < 0 && errno == EAGAIN);) n = ::recv(fd, buf.data(), buf.size(), 0);
  } else if (command == 'D') {
    recv_timeout(fd, SO_SNDTIMEO);
    while (Clock::now() - started < Nanos(ns)) {
      const ssize_t n = ::send(fd, buf.data(), buf.size(), MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
    }
  }
}

std::uint64_t as_ns(double seconds) { return static_cast<std::uint64_t>(seconds * 1e9); }

// MB/s of an upload counted by the service; 0 on failure.
double timed_upload(std::uint16_t port, double seconds) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  const std::uint64_t ns = as_ns(seconds);
  std::vector<char> buf(kBuf, 'u');
  bool ok = send_all(fd, "U", 1) && send_all(fd, &ns, sizeof ns);
  std::uint64_t reply[2] = {0, 0};
  while (ok) {
    pollfd p{fd, POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 1000) < 0) break;
    if (p.revents & POLLIN) {
      ok = ::recv(fd, reply, sizeof reply, MSG_WAITALL) == sizeof reply;
      break;
    }
    if ((p.revents & POLLOUT) && ::send(fd, buf.data(), buf.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 && errno != EAGAIN)
      ok = false;
  }
  reset_close(fd);
  return ok && reply[1] ? static_cast<double>(reply[0]) * 1e3 / static_cast<double>(reply[1]) : 0;
}

// MB/s of a download counted here, for `seconds` from the first byte.
double timed_download(std::uint16_t port, double seconds) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  const std::uint64_t limit = as_ns(seconds * 4 + 30);
  if (!send_all(fd, "D", 1) || !send_all(fd, &limit, sizeof limit)) {
    reset_close(fd);
    return 0;
  }
  recv_timeout(fd, SO_RCVTIMEO);
  std::vector<char> buf(kBuf);
  std::uint64_t count = 0;
  std::optional<Clock::time_point> first;
  const auto started = Clock::now();
  while (!first || Clock::now() - *first < Nanos(as_ns(seconds))) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN) || Clock::now() - started > Nanos(limit)) break;
    if (n < 0) continue;
    if (!first) first = Clock::now();
    count += static_cast<std::uint64_t>(n);
  }
  const double elapsed = first ? std::chrono::duration<double>(Clock::now() - *first).count() : 0;
  reset_close(fd);
  return elapsed > 0 ? static_cast<double>(count) / 1e6 / elapsed : 0;
}

struct Parallel {
  double total = 0;
  double spread = 0;  // (fastest - slowest) / fastest
};

Parallel parallel(double (*transfer)(std::uint16_t, double), std::uint16_t port, double seconds) {
  std::vector<double> rates(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) threads.emplace_back([&, i] { rates[i] = transfer(port, seconds); });
  for (auto& t : threads) t.join();
  const auto [low, high] = std::minmax_element(rates.begin(), rates.end());
  Parallel p;
  for (double r : rates) p.total += r;
  p.spread = *high > 0 ? (*high - *low) / *high : 1;
  if (*low == 0) p.total = 0;
  return p;
}

class PathEmulator {
 public:
  PathEmulator(std::uint16_t to, int rtt_ms) {
    process_ = std::make_unique<Process>(std::vector<std::string>{
        PATH_EMULATOR, "--to", "127.0.0.1:" + std::to_string(to), "--rtt-ms", std::to_string(rtt_ms)});
    if (auto l = process_->line_after("listening ")) port_ = port_of(*l);
    if (port_ == 0) {
      std::fprintf(stderr, "the path emulator did not start:\n%s", process_->err().c_str());
      std::exit(1);
    }
  }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

// Figure name -> per column (0: ours, 1: reference, 2: the path) -> one value per round.
using Figures = std::map<std::string, std::array<std::vector<double>, 3>>;

void measure(std::size_t column, std::uint16_t port, double seconds, Figures& f) {
  f["upload, 1 stream"][column].push_back(timed_upload(port, seconds));
  f["download, 1 stream"][column].push_back(timed_download(port, seconds));
  const auto up = parallel(timed_upload, port, seconds);
  const auto down = parallel(timed_download, port, seconds);
  f["upload, 8 streams"][column].push_back(up.total);
  f["download, 8 streams"][column].push_back(down.total);
  f["upload, 8 streams: spread (%)"][column].push_back(up.spread * 100);
  f["download, 8 streams: spread (%)"][column].push_back(down.spread * 100);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

void print(int rtt, const Figures& f) {
  const char* ours = kContenders[0].name.c_str();
  const char* ref = kContenders[1].name.c_str();
  std::printf("\nround trip %d ms: medians, MB/s (spreads in %%)\n", rtt);
  std::printf("  %-32s %10s %10s %10s %9s %9s %9s\n", "", ours, ref, "path", "ours/path", "ref/path", "ours/ref");
  for (const char* name : {"upload, 1 stream", "download, 1 stream", "upload, 8 streams", "download, 8 streams",
                           "upload, 8 streams: spread (%)", "download, 8 streams: spread (%)"}) {
    const auto& v = f.at(name);
    const double o = median(v[0]), r = median(v[1]), p = median(v[2]);
    const bool spread = std::string(name).find("spread") != std::string::npos;
    auto ratio = [&](double a, double b) { return b > 0 && !spread ? std::to_string(a / b).substr(0, 6) : "-"; };
    std::printf("  %-32s %10.1f %10.1f %10.1f %9s %9s %9s\n", name, o, r, p, ratio(o, p).c_str(), ratio(r, p).c_str(),
                ratio(o, r).c_str());
  }
  std::fflush(stdout);
}

std::vector<int> parse_rtts(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::atoi(item.c_str()));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  raise_file_limit();
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 1;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  const std::vector<int> rtts = parse_rtts(argc > 3 ? argv[3] : "0,20,100,200");
  const std::vector<std::string> edge_options(argv + std::min(argc, 4), argv + argc);
  std::printf("%d rounds of %.1f s transfers; %s against %s; ", rounds, seconds, kContenders[0].name.c_str(),
              kContenders[1].name.c_str());
  print_load_average();
  DevEdge edge(DEV_EDGE_PATH, edge_options);
  TcpServer service(timed_service);
  for (int rtt : rtts) {
    Figures figures;
    const PathEmulator to_edge(edge.port, rtt);
    const PathEmulator to_service(service.port(), rtt);
    for (int round = 0; round < rounds; ++round) {
      measure(2, to_service.port(), seconds, figures);
      for (std::size_t k = 0; k < 2; ++k) {
        const std::size_t who = (k + static_cast<std::size_t>(round)) % 2;
        TempDir home;
        Tunnel t = start_tunnel(kContenders[who], edge, home, service.port(), to_edge.addr());
        measure(who, t.public_port, seconds, figures);
      }
    }
    print(rtt, figures);
  }
  std::printf("\n");
  print_load_average();
  return 0;
}
