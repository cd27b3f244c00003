// Tunnel benchmark (not a test): the dev Edge, `orvantis` and local services on
// loopback. Prints single-stream throughput both ways, HTTP requests per second
// through the tunnel against the same service direct (with wrk), and the
// client's resident memory idle and with 1,000 open connections.
//
//   tunnel_bench [streams,http,memory] [seconds per wrk run] [MiB per stream run]
#include <sys/epoll.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_map>

#include "tests/support/tunnel.hpp"

using namespace orvantis::testing;
using Clock = std::chrono::steady_clock;

namespace {

// One command byte, then: 'U' reads to the end and answers the byte count
// (8 bytes); 'D' plus an 8-byte count sends that many bytes and ends.
void stream_service(int fd) {
  std::vector<char> buf(256 * 1024, 'x');
  char command = 0;
  if (::recv(fd, &command, 1, MSG_WAITALL) != 1) return;
  std::uint64_t count = 0;
  if (command == 'U') {
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) count += static_cast<std::uint64_t>(n);
    send_all(fd, &count, sizeof count);
  } else if (command == 'D' && ::recv(fd, &count, sizeof count, MSG_WAITALL) == sizeof count) {
    for (std::uint64_t sent = 0; sent < count; sent += buf.size())
      if (!send_all(fd, buf.data(), std::min<std::uint64_t>(buf.size(), count - sent))) return;
    ::shutdown(fd, SHUT_WR);
    ::recv(fd, buf.data(), 1, 0);  // until the visitor has everything
  }
}

double mb_per_s(std::uint64_t bytes, Clock::time_point start) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

double upload(std::uint16_t port, std::uint64_t total) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024, 'u');
  const auto start = Clock::now();
  bool ok = send_all(fd, "U", 1);
  for (std::uint64_t sent = 0; ok && sent < total; sent += buf.size()) ok = send_all(fd, buf.data(), buf.size());
  ::shutdown(fd, SHUT_WR);
  std::uint64_t counted = 0;
  const bool answered = ::recv(fd, &counted, sizeof counted, MSG_WAITALL) == sizeof counted;
  const double rate = mb_per_s(total, start);
  ::close(fd);
  return ok && answered && counted == total ? rate : 0;
}

double download(std::uint16_t port, std::uint64_t total) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024);
  const auto start = Clock::now();
  char request[9] = {'D'};
  std::memcpy(request + 1, &total, sizeof total);
  std::uint64_t got = 0;
  if (send_all(fd, request, sizeof request))
    for (ssize_t n; (n = ::recv(fd, buf.data(), buf.size(), 0)) > 0;) got += static_cast<std::uint64_t>(n);
  const double rate = mb_per_s(total, start);
  ::close(fd);
  return got == total ? rate : 0;
}

// A keep-alive HTTP/1.1 server on one thread with epoll; every request gets
// the same small answer. Fast enough that the tunnel, not it, is measured.
class HttpService {
 public:
  HttpService() {
    fd_ = listen_loopback(4096, SOCK_NONBLOCK);
    port_ = bound_port(fd_);
    ep_ = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = fd_}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~HttpService() {
    stopping_ = true;
    thread_.join();
    for (auto& [fd, unused] : pending_) ::close(fd);
    ::close(ep_);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    static const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n\r\nHello, world!";
    epoll_event events[256];
    char buf[16384];
    std::string out;
    while (!stopping_) {
      const int n = ::epoll_wait(ep_, events, 256, 50);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == fd_) {
          for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
            pending_[c];
          }
          continue;
        }
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) {
          pending_.erase(fd);
          ::close(fd);
          continue;
        }
        std::string& in = pending_[fd];
        in.append(buf, static_cast<std::size_t>(got));
        out.clear();
        for (std::size_t end; (end = in.find("\r\n\r\n")) != std::string::npos;) {
          in.erase(0, end + 4);
          out += reply;
        }
        if (!out.empty()) send_all(fd, out.data(), out.size());
      }
    }
  }
  int fd_ = -1, ep_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::unordered_map<int, std::string> pending_;  // unparsed request bytes per connection
  std::thread thread_;
};

struct WrkResult {
  double rps = 0;
  double requests = 0;
  std::string errors;  // wrk's error lines, if any
};

WrkResult wrk(std::uint16_t port, int seconds) {
  const std::string cmd = "wrk -t1 -c50 -d" + std::to_string(seconds) + "s http://127.0.0.1:" + std::to_string(port) +
                          "/ 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    const std::string text(line);
    if (text.rfind("Requests/sec:", 0) == 0) r.rps = std::strtod(text.c_str() + 13, nullptr);
    if (text.find(" requests in ") != std::string::npos) r.requests = std::strtod(text.c_str(), nullptr);
    if (text.find("Socket errors") != std::string::npos || text.find("Non-2xx") != std::string::npos)
      r.errors += text;
  }
  ::pclose(p);
  return r;
}

std::unique_ptr<Process> start_client(const DevEdge& edge, const TempDir& home, std::vector<std::string> args) {
  auto client = run_client(ORVANTIS_PATH, edge, home, std::move(args));
  if (!client->wait_out("Nhấn Ctrl+C")) {
    std::fprintf(stderr, "orvantis did not connect:\n%s%s", client->out().c_str(), client->err().c_str());
    std::exit(1);
  }
  return client;
}

double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

// User plus system CPU time of a process so far, in seconds. Shared machines
// make rates noisy; CPU per byte or per request moves much less.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text(std::istreambuf_iterator<char>(in), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct CpuMeter {
  std::vector<pid_t> pids;
  std::vector<double> start;
  explicit CpuMeter(std::vector<pid_t> p) : pids(std::move(p)) {
    for (pid_t pid : pids) start.push_back(cpu_seconds(pid));
  }
  double used(std::size_t i) const { return cpu_seconds(pids[i]) - start[i]; }
};

void streams(std::uint64_t total) {
  DevEdge edge(DEV_EDGE_PATH);
  TcpServer service(stream_service);
  TempDir home;
  auto client = start_client(edge, home, {"tcp", std::to_string(service.port())});
  const std::uint16_t public_port = edge.public_port("tun1");
  std::printf("single TCP stream, %llu MiB each way, loopback (MB/s)\n", static_cast<unsigned long long>(total >> 20));
  std::printf("  %-34s %9s %9s\n", "", "upload", "download");
  std::printf("  %-34s %9.1f %9.1f\n", "direct to the local service", upload(service.port(), total),
              download(service.port(), total));
  const CpuMeter up_cpu({client->pid(), edge.process->pid()});
  const double up = upload(public_port, total);
  const double orvantis_up = up_cpu.used(0), edge_up = up_cpu.used(1);
  const CpuMeter down_cpu({client->pid(), edge.process->pid()});
  const double down = download(public_port, total);
  std::printf("  %-34s %9.1f %9.1f\n", "through dev Edge + orvantis tcp", up, down);
  const double bytes = static_cast<double>(total);
  std::printf("  CPU per byte (ns), up/down: orvantis %.2f/%.2f, dev Edge %.2f/%.2f\n", orvantis_up * 1e9 / bytes,
              down_cpu.used(0) * 1e9 / bytes, edge_up * 1e9 / bytes, down_cpu.used(1) * 1e9 / bytes);
}

void http(int seconds) {
  HttpService service;
  std::printf("HTTP keep-alive, wrk -t1 -c50 -d%ds (requests/s)\n", seconds);
  const WrkResult direct = wrk(service.port(), seconds);
  std::printf("  %-34s %9.0f\n%s", "direct to the local service", direct.rps, direct.errors.c_str());
  for (const bool inspect : {false, true}) {
    DevEdge edge(DEV_EDGE_PATH);
    TempDir home;
    std::vector<std::string> args{"http", std::to_string(service.port())};
    if (inspect) args.insert(args.end(), {"--inspect-port", "0"});
    else args.push_back("--no-inspect");
    auto client = start_client(edge, home, args);
    const std::uint16_t public_port = edge.public_port("tun1");
    const CpuMeter cpu({client->pid(), edge.process->pid()});
    const WrkResult tunnel = wrk(public_port, seconds);
    const double per_request = tunnel.requests > 0 ? 1e6 / tunnel.requests : 0;
    std::printf("  %-34s %9.0f  (%.0f%% of direct; CPU per request: orvantis %.1f us, dev Edge %.1f us)\n%s",
                inspect ? "through the tunnel, inspector on" : "through the tunnel, --no-inspect", tunnel.rps,
                direct.rps > 0 ? 100.0 * tunnel.rps / direct.rps : 0.0, cpu.used(0) * per_request,
                cpu.used(1) * per_request, tunnel.errors.c_str());
  }
}

void memory() {
  constexpr int kConnections = 1000;
  DevEdge edge(DEV_EDGE_PATH);
  PollEchoServer service;
  TempDir home;
  auto client = start_client(edge, home, {"tcp", std::to_string(service.port())});
  const std::uint16_t public_port = edge.public_port("tun1");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t idle = proc_status_kib(client->pid(), "VmRSS");
  const std::size_t idle_anon = proc_status_kib(client->pid(), "RssAnon");

  std::vector<int> fds;
  int answered = 0;
  for (int i = 0; i < kConnections; ++i) {
    const int fd = connect_loopback(public_port);
    if (fd < 0) continue;
    fds.push_back(fd);
    send_all(fd, "x", 1);
  }
  for (int fd : fds) {
    char c;
    if (::recv(fd, &c, 1, 0) == 1) ++answered;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t busy = proc_status_kib(client->pid(), "VmRSS");
  std::printf("orvantis resident memory (VmRSS)\n");
  std::printf("  %-34s %7.1f MiB  (%.1f MiB anonymous, the rest pages of the program and shared libraries)\n",
              "idle, tcp tunnel connected", mib(idle), mib(idle_anon));
  std::printf("  %-34s %7.1f MiB  (%d of %d answered, %zu open at the service; %.1f KiB each)\n",
              "with 1,000 open connections", mib(busy), answered, kConnections, service.open(),
              static_cast<double>(busy - idle) / kConnections);
  for (int fd : fds) ::close(fd);

  DevEdge http_edge(DEV_EDGE_PATH);
  TempDir http_home;
  auto http_client = start_client(http_edge, http_home, {"http", "3000", "--inspect-port", "0"});
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::printf("  %-34s %7.1f MiB  (%.1f MiB anonymous)\n", "idle, http tunnel with inspector",
              mib(proc_status_kib(http_client->pid(), "VmRSS")), mib(proc_status_kib(http_client->pid(), "RssAnon")));
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string parts = argc > 1 ? argv[1] : "streams,http,memory";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2048) << 20;
  auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
  // Visitors and service ends of 1,000 connections live in this process.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  std::printf("load average at start: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
  if (wanted("streams")) streams(total);
  if (wanted("http") && std::system("command -v wrk >/dev/null") == 0) http(seconds);
  else if (wanted("http")) std::printf("HTTP: wrk is not installed (scripts/setup installs it); skipped\n");
  if (wanted("memory")) memory();
  return 0;
}
