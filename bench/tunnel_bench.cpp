// Tunnel benchmark (not a test): the dev Edge, `orvantis` and local services on
// loopback. Prints single-stream throughput both ways, HTTP requests per second
// through the tunnel against the same service direct (with wrk), and the
// client's resident memory idle and with 1,000 open connections.
//
//   tunnel_bench [streams,http,memory] [seconds per wrk run] [MiB per stream run]
#include <sys/epoll.h>

#include <unordered_map>

#include "bench/support.hpp"

using namespace orvantis::bench;

namespace {

// A keep-alive HTTP/1.1 server on one thread with epoll; every request gets
// the same small answer. Fast enough that the tunnel, not it, is measured.
class HttpService {
 public:
  // The socket, its port and the epoll set exist before the thread starts, because run() reads fd_
  // and ep_ without a lock. Once the constructor returns, port() is fixed.
  HttpService() {
    fd_ = listen_loopback(4096, SOCK_NONBLOCK);
    port_ = bound_port(fd_);
    ep_ = ::epoll_create1(0);
    epoll_event ev{EPOLLIN, {.fd = fd_}};
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd_, &ev);
    thread_ = std::thread([this] { run(); });
  }
  ~HttpService() {
    // Order matters: the flag ends run() within one 50 ms wait, and only after the join may this
    // thread walk pending_, whose keys are the accepted connections still open.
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
          // The listening socket is non-blocking, so accept fails once the queue is empty and the
          // loop ends. One event can stand for many new connections.
          for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
            // Without this, Nagle's algorithm could hold a small reply back until earlier data is
            // acknowledged, and the rates would measure that delay.
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            epoll_event ev{EPOLLIN, {.fd = c}};
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
            // The empty entry records the descriptor at once, so the destructor also closes a
            // connection that never sent a byte.
            pending_[c];
          }
          continue;
        }
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the peer's close, a negative value an error. The entry must go too, or the
        // destructor would close a number that may belong to another connection by then.
        if (got <= 0) {
          pending_.erase(fd);
          ::close(fd);
          continue;
        }
        std::string& in = pending_[fd];
        in.append(buf, static_cast<std::size_t>(got));
        out.clear();
        // A request ends at its blank line and no body is read, which suits wrk's plain GETs. Two
        // complete requests in one read give two replies in one send; a partial one stays in `in`
        // for the next read.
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

std::unique_ptr<Process> start_client(const DevEdge& edge, const TempDir& home, std::vector<std::string> args) {
  auto client = run_client(ORVANTIS_PATH, edge, home, std::move(args));
  // The client counts as connected once this text shows in its output. Without it no figure would
  // mean anything, so the whole benchmark ends with the client's own output as the explanation.
  if (!client->wait_out("Nhấn Ctrl+C")) {
    std::fprintf(stderr, "orvantis did not connect:\n%s%s", client->out().c_str(), client->err().c_str());
    std::exit(1);
  }
  return client;
}

void streams(std::uint64_t total) {
  DevEdge edge(DEV_EDGE_PATH);
  TcpServer service(stream_service);
  TempDir home;
  auto client = start_client(edge, home, {"tcp", std::to_string(service.port())});
  const std::uint16_t public_port = edge.public_port("tun1");
  // The size is in MiB but the rates are in MB of 1,000,000 bytes: 2048 MiB is 2,147,483,648
  // bytes, so a run of 2 seconds shows 1073.7.
  std::printf("single TCP stream, %llu MiB each way, loopback (MB/s)\n", static_cast<unsigned long long>(total >> 20));
  std::printf("  %-34s %9s %9s\n", "", "upload", "download");
  std::printf("  %-34s %9.1f %9.1f\n", "direct to the local service", upload(service.port(), total),
              download(service.port(), total));
  // Index 0 is the client and 1 the dev Edge, here and in the later meters.
  const CpuMeter up_cpu({client->pid(), edge.process->pid()});
  const double up = upload(public_port, total);
  // used() counts up to the moment of the call, so the upload's share has to be read before the
  // download starts.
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
  // Each pass gets a new Edge, home and client, while the HTTP service stays the same one that was
  // measured direct.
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
    // Microseconds per request for one CPU second: with 100,000 requests this is 10, so 2 CPU
    // seconds print as 20 us. Zero requests give 0 instead of a division by zero.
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

  int answered = 0;
  const std::vector<int> fds = open_answered(public_port, kConnections, answered);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::size_t busy = proc_status_kib(client->pid(), "VmRSS");
  std::printf("orvantis resident memory (VmRSS)\n");
  std::printf("  %-34s %7.1f MiB  (%.1f MiB anonymous, the rest pages of the program and shared libraries)\n",
              "idle, tcp tunnel connected", mib(idle), mib(idle_anon));
  // The growth is divided by the 1,000 connections asked for, so read it beside the answered
  // count. From 10,240 to 30,240 KiB it is 20.0 KiB each.
  std::printf("  %-34s %7.1f MiB  (%d of %d answered, %zu open at the service; %.1f KiB each)\n",
              "with 1,000 open connections", mib(busy), answered, kConnections, service.open(),
              static_cast<double>(busy - idle) / kConnections);
  // Closed only now, since the memory reading above needs the connections open.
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
  // Line buffering shows each row as soon as it is finished, even when stdout is a pipe or a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string parts = argc > 1 ? argv[1] : "streams,http,memory";
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  // The shift turns MiB into bytes: the default 2048 becomes 2,147,483,648.
  const std::uint64_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 2048) << 20;
  auto wanted = [&](const char* part) { return parts.find(part) != std::string::npos; };
  raise_file_limit();  // 1,000 connections
  print_load_average();
  if (wanted("streams")) streams(total);
  if (wanted("http") && std::system("command -v wrk >/dev/null") == 0) http(seconds);
  else if (wanted("http")) std::printf("HTTP: wrk is not installed (scripts/setup installs it); skipped\n");
  if (wanted("memory")) memory();
  return 0;
}
