// Our client against a reference client behind the same dev Edge (not a test).
// The reference is the Go peer's `tunnel` mode (hashicorp/yamux, a goroutine
// pair per stream, io.Copy). Both serve TCP tunnels to the same local services
// (a stream service in this process, nginx for HTTP); each round runs every
// figure for both, and the rounds alternate which one goes first. Prints, per
// figure, the median of the rounds for each, their ratio and the target.
//
//   reference_bench [rounds] [seconds per wrk run] [MiB per stream run] [parts] [dev Edge options...]
//   parts: any of streams,http,memory,stall,origins,folder (default: all of them)
// With ORVANTIS_BENCH_VS=<path to another orvantis build>, that build takes the
// reference's place, for a before/after comparison of our own client.
#include <fcntl.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>

#include "bench/support.hpp"
#include "bench/tunnels.hpp"

using namespace orvantis::bench;

namespace {

constexpr int kParallel = 8;
constexpr int kConnections = 1000;      // open at once for the per-connection memory
constexpr int kFirstConnections = 100;  // before the per-connection slope
constexpr int kStalled = 500;           // visitors that do not read their large answers
constexpr std::size_t kBigFile = 64u << 20;
// Files the folder server and nginx both serve: name and size.
const std::array<std::pair<const char*, std::size_t>, 2> kServedFiles{{{"64k", 64u << 10}, {"1m", 1u << 20}}};

// A free loopback port, for a program that takes its port in a file.
std::uint16_t free_port() {
  const int probe = listen_loopback(1);
  const std::uint16_t port = bound_port(probe);
  ::close(probe);
  return port;
}

bool port_answers(std::uint16_t port) {
  return eventually(
      [&] {
        const int fd = connect_loopback(port);
        if (fd >= 0) ::close(fd);
        return fd >= 0;
      },
      std::chrono::seconds(10));
}

// nginx-light on loopback with a configuration of its own: "/" answers a short
// text, "/big" is a 64 MiB file.
class Nginx {
 public:
  Nginx() {
    port_ = free_port();
    const auto d = dir_.path();
    std::filesystem::create_directories(d / "www");
    const int big = ::open((d / "www" / "big").c_str(), O_CREAT | O_WRONLY, 0644);
    if (big < 0 || ::ftruncate(big, static_cast<off_t>(kBigFile)) != 0) std::exit(1);
    ::close(big);
    for (const auto& [name, size] : kServedFiles) {
      std::string bytes(size, '\0');
      for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i * 7 % 26);
      std::ofstream(d / "www" / name, std::ios::binary) << bytes;
    }
    // nginx's send buffer is bounded: over loopback the kernel starts each
    // socket's at about 2.7 MB (ten 64 KiB segments, doubled), and 500 stalled
    // answers then hold 1.3 GB, past the kernel's TCP memory pressure mark;
    // every connection on the machine then loses packets and waits out
    // retransmission timers, whichever client is measured.
    std::ofstream conf(d / "nginx.conf");
    const std::string at = d.string() + "/";
    conf << "worker_processes 1;\ndaemon off;\nmaster_process off;\npid " << at << "nginx.pid;\n"
         << "error_log " << at << "error.log warn;\nworker_rlimit_nofile 16384;\n"
         << "events { worker_connections 8192; }\n"
         << "http {\n  access_log off;\n  keepalive_requests 1000000;\n  sendfile on;\n"
         << "  client_body_temp_path " << at << "body;\n  proxy_temp_path " << at << "proxy;\n"
         << "  fastcgi_temp_path " << at << "fastcgi;\n  uwsgi_temp_path " << at << "uwsgi;\n"
         << "  scgi_temp_path " << at << "scgi;\n"
         << "  server {\n    listen 127.0.0.1:" << port_ << " sndbuf=256k;\n    root " << at << "www;\n"
         << "    location = / { default_type text/plain; return 200 \"Hello, world!\\n\"; }\n  }\n}\n";
    conf.close();
    process_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/nginx", "-p", d.string(), "-e",
                                                                  at + "error.log", "-c", (d / "nginx.conf").string()});
    if (!port_answers(port_)) {
      std::fprintf(stderr, "nginx did not start:\n%s%s", process_->out().c_str(), process_->err().c_str());
      std::exit(1);
    }
  }
  std::uint16_t port() const { return port_; }
  pid_t pid() const { return process_->pid(); }
  std::filesystem::path www() const { return dir_.path() / "www"; }

 private:
  TempDir dir_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
};

// Figures of every round, per contender; one value per round.
class Results {
 public:
  void add(const std::string& figure, std::size_t contender, double value) {
    auto [it, fresh] = values_.try_emplace(figure);
    if (fresh) order_.push_back(figure);
    it->second[contender].push_back(value);
  }
  // A figure that is the same for both, such as the local service direct.
  void add_shared(const std::string& figure, double value) {
    auto [it, fresh] = shared_.try_emplace(figure);
    if (fresh) shared_order_.push_back(figure);
    it->second.push_back(value);
  }
  void note(const std::string& text) { notes_ += text; }

  void print() const {
    const char* ours_name = kContenders[0].name.c_str();
    const char* ref_name = kContenders[1].name.c_str();
    std::printf("\nmedians of the rounds (ratio = %s / %s)\n", ours_name, ref_name);
    for (const auto& figure : shared_order_)
      std::printf("  %-44s %10.1f\n", figure.c_str(), median(shared_.at(figure)));
    std::printf("  %-44s %10s %10s %7s  %s\n", "", ours_name, ref_name, "ratio", "target");
    for (const auto& figure : order_) {
      const auto& v = values_.at(figure);
      const double ours = median(v[0]);
      const double ref = median(v[1]);
      const std::string ratio = ref > 0 ? format("%.2f", ours / ref) : "-";
      std::printf("  %-44s %10.1f %10.1f %7s  %s\n", figure.c_str(), ours, ref, ratio.c_str(),
                  verdict(figure, ours, ref).c_str());
    }
    if (!notes_.empty()) std::printf("\nnotes:\n%s", notes_.c_str());
  }

 private:
  static double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
  }
  template <class... Args>
  static std::string format(const char* pattern, Args... args) {
    char buf[64];
    std::snprintf(buf, sizeof buf, pattern, args...);
    return buf;
  }
  // The target of a figure, and whether the medians meet it.
  static std::string verdict(const std::string& figure, double ours, double ref) {
    struct Target {
      const char* text;
      std::function<bool(double, double)> met;
    };
    static const std::map<std::string, Target> targets{
        {"upload, 1 stream (MB/s)", {"ratio >= 1.3", [](double o, double r) { return o >= 1.3 * r; }}},
        {"download, 1 stream (MB/s)", {"ratio >= 1.3", [](double o, double r) { return o >= 1.3 * r; }}},
        {"upload, 8 streams (MB/s)", {"ratio >= 1.3", [](double o, double r) { return o >= 1.3 * r; }}},
        {"download, 8 streams (MB/s)", {"ratio >= 1.3", [](double o, double r) { return o >= 1.3 * r; }}},
        {"CPU per byte, upload (ns)", {"ratio <= 0.7", [](double o, double r) { return o <= 0.7 * r; }}},
        {"CPU per byte, download (ns)", {"ratio <= 0.7", [](double o, double r) { return o <= 0.7 * r; }}},
        {"HTTP keep-alive (req/s)", {"ratio >= 1.5", [](double o, double r) { return o >= 1.5 * r; }}},
        {"HTTP keep-alive, share of direct nginx (%)", {">= 60", [](double o, double) { return o >= 60; }}},
        {"HTTP Connection: close (req/s)", {"ratio >= 1.2", [](double o, double r) { return o >= 1.2 * r; }}},
        {"idle RSS (MiB)", {"ratio <= 1", [](double o, double r) { return o <= r; }}},
        {"RSS per open connection (KiB)", {"<= 12", [](double o, double) { return o <= 12; }}},
        {"first byte, 500 visitors stalled (ms)", {"<= 50", [](double o, double) { return o <= 50; }}},
        {"64k: folder | nginx via tcp (req/s)", {"ratio >= 1", [](double o, double r) { return o >= r; }}},
        {"1m: folder | nginx via tcp (req/s)", {"ratio >= 1", [](double o, double r) { return o >= r; }}},
        {"64k: folder | client+nginx, CPU/req (us)", {"ratio <= 1", [](double o, double r) { return o <= r; }}},
        {"1m: folder | client+nginx, CPU/req (us)", {"ratio <= 1", [](double o, double r) { return o <= r; }}},
    };
    auto it = targets.find(figure);
    if (it == targets.end()) return "";
    return std::string(it->second.text) + (it->second.met(ours, ref) ? "  met" : "  NOT met");
  }

  std::vector<std::string> order_;
  std::map<std::string, std::array<std::vector<double>, 2>> values_;
  std::vector<std::string> shared_order_;
  std::map<std::string, std::vector<double>> shared_;
  std::string notes_;
};

// Plain TLS 1.3 forwarding in C, for scale: an stunnel4 client takes the
// visitor's plain bytes to an stunnel4 server, which hands them to the service
// (the server stands where our client stands). Not started without stunnel4.
class StunnelPair {
 public:
  explicit StunnelPair(std::uint16_t service_port) {
    if (::access("/usr/bin/stunnel4", X_OK) != 0) return;
    const auto d = dir_.path();
    const std::string cert = (d / "cert.pem").string(), key = (d / "key.pem").string();
    const std::string make_cert =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
        "-subj /CN=localhost -keyout " +
        key + " -out " + cert + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) return;
    const std::uint16_t tls_port = free_port();
    port_ = free_port();
    server_ = start("server", "accept = 127.0.0.1:" + std::to_string(tls_port) + "\nconnect = 127.0.0.1:" +
                                  std::to_string(service_port) + "\ncert = " + cert + "\nkey = " + key + "\n");
    client_ = start("client", "client = yes\naccept = 127.0.0.1:" + std::to_string(port_) +
                                  "\nconnect = 127.0.0.1:" + std::to_string(tls_port) + "\n");
    if (!port_answers(tls_port) || !port_answers(port_)) port_ = 0;
  }
  std::uint16_t port() const { return port_; }  // 0: not running
  pid_t server_pid() const { return server_->pid(); }

 private:
  std::unique_ptr<Process> start(const std::string& name, const std::string& service) {
    const auto conf = dir_.path() / (name + ".conf");
    std::ofstream(conf) << "foreground = yes\npid =\nsslVersionMin = TLSv1.3\n[" << name << "]\n" << service;
    return std::make_unique<Process>(std::vector<std::string>{"/usr/bin/stunnel4", conf.string()});
  }

  TempDir dir_;
  std::unique_ptr<Process> server_, client_;
  std::uint16_t port_ = 0;
};

// `count` transfers of `each` bytes at once; their combined MB/s (0 if one failed).
double parallel(const std::function<double(std::uint16_t, std::uint64_t)>& transfer, std::uint16_t port,
                std::uint64_t each, int count) {
  std::vector<std::thread> threads;
  std::atomic<bool> failed{false};
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i)
    threads.emplace_back([&] {
      if (transfer(port, each) == 0) failed = true;
    });
  for (auto& t : threads) t.join();
  return failed ? 0 : mb_per_s(each * static_cast<std::uint64_t>(count), start);
}

void streams(const DevEdge& edge, const std::vector<std::size_t>& order, std::uint64_t total, Results& r) {
  TcpServer service(stream_service);
  for (std::size_t who : order) {
    TempDir home;
    Tunnel t = start_tunnel(kContenders[who], edge, home, service.port());
    const double bytes = static_cast<double>(total);
    const CpuMeter up_cpu({t.pid(), edge.process->pid()});
    r.add("upload, 1 stream (MB/s)", who, upload(t.public_port, total));
    const double up_ns = up_cpu.used(0) * 1e9 / bytes, edge_up_ns = up_cpu.used(1) * 1e9 / bytes;
    const CpuMeter down_cpu({t.pid(), edge.process->pid()});
    r.add("download, 1 stream (MB/s)", who, download(t.public_port, total));
    const double down_ns = down_cpu.used(0) * 1e9 / bytes, edge_down_ns = down_cpu.used(1) * 1e9 / bytes;
    r.add("upload, 8 streams (MB/s)", who, parallel(upload, t.public_port, total / kParallel, kParallel));
    r.add("download, 8 streams (MB/s)", who, parallel(download, t.public_port, total / kParallel, kParallel));
    r.add("CPU per byte, upload (ns)", who, up_ns);
    r.add("CPU per byte, download (ns)", who, down_ns);
    // The same Edge serves both: what it spends shows how much of the
    // machine is left to the client, and whether a client makes it work more.
    r.add("dev Edge CPU per byte, upload (ns)", who, edge_up_ns);
    r.add("dev Edge CPU per byte, download (ns)", who, edge_down_ns);
  }
  const StunnelPair pair(service.port());
  if (pair.port() == 0) {
    r.note("the stunnel4 pair did not run (scripts/setup installs stunnel4)\n");
    return;
  }
  const CpuMeter up_cpu({pair.server_pid()});
  r.add_shared("stunnel4 pair, upload, 1 stream (MB/s)", upload(pair.port(), total));
  const double up_ns = up_cpu.used(0) * 1e9 / static_cast<double>(total);
  const CpuMeter down_cpu({pair.server_pid()});
  r.add_shared("stunnel4 pair, download, 1 stream (MB/s)", download(pair.port(), total));
  r.add_shared("stunnel4 server CPU per byte, upload (ns)", up_ns);
  r.add_shared("stunnel4 server CPU per byte, download (ns)", down_cpu.used(0) * 1e9 / static_cast<double>(total));
}

void http(const DevEdge& edge, const std::vector<std::size_t>& order, const Nginx& nginx, int seconds, Results& r) {
  const std::string close = "-H 'Connection: close'";
  const WrkResult direct = wrk(nginx.port(), seconds);
  const WrkResult direct_close = wrk(nginx.port(), seconds, close);
  r.add_shared("HTTP keep-alive, direct to nginx (req/s)", direct.rps);
  r.add_shared("HTTP Connection: close, direct to nginx (req/s)", direct_close.rps);
  r.note(direct.errors + direct_close.errors);
  for (std::size_t who : order) {
    TempDir home;
    Tunnel t = start_tunnel(kContenders[who], edge, home, nginx.port());
    const CpuMeter keep_cpu({t.pid(), edge.process->pid()});
    const WrkResult keep = wrk(t.public_port, seconds);
    const double keep_us = keep.requests > 0 ? keep_cpu.used(0) * 1e6 / keep.requests : 0;
    const double edge_keep_us = keep.requests > 0 ? keep_cpu.used(1) * 1e6 / keep.requests : 0;
    const CpuMeter close_cpu({t.pid()});
    const WrkResult closing = wrk(t.public_port, seconds, close);
    const double close_us = closing.requests > 0 ? close_cpu.used(0) * 1e6 / closing.requests : 0;
    r.add("HTTP keep-alive (req/s)", who, keep.rps);
    r.add("HTTP keep-alive, share of direct nginx (%)", who, direct.rps > 0 ? 100 * keep.rps / direct.rps : 0);
    r.add("HTTP Connection: close (req/s)", who, closing.rps);
    r.add("CPU per request, keep-alive (us)", who, keep_us);
    r.add("CPU per request, Connection: close (us)", who, close_us);
    r.add("dev Edge CPU per request, keep-alive (us)", who, edge_keep_us);
    for (const auto* errors : {&keep.errors, &closing.errors})
      if (!errors->empty()) r.note(kContenders[who].name + ": " + *errors);
  }
}

// One HTTP tunnel run of our own client to nginx per entry, in an order that
// turns each round: CPU per keep-alive request of each.
struct TunnelRun {
  const char* label;
  std::vector<std::string> args;
  std::string wrk_extra;  // e.g. a header every request carries
};

std::vector<double> tunnel_costs(const DevEdge& edge, int round, const std::vector<TunnelRun>& runs, int seconds,
                                 Results& r) {
  std::vector<double> cost(runs.size(), 0);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const std::size_t which = round % 2 == 0 ? i : runs.size() - 1 - i;
    TempDir home;
    auto process = run_client(ORVANTIS_PATH, edge, home, runs[which].args);
    if (!process->wait_out("Nhấn Ctrl+C")) {
      r.note(std::string("http tunnel did not connect: ") + process->out() + "\n");
      return {};
    }
    const std::string out = process->out();
    const CpuMeter cpu({process->pid()});
    const WrkResult keep = wrk(port_of_url(out, out.rfind("[HTTP] ")), seconds, runs[which].wrk_extra);
    cost[which] = keep.requests > 0 ? cpu.used(0) * 1e6 / keep.requests : 0;
    r.add_shared(runs[which].label, cost[which]);
    if (!keep.errors.empty()) r.note(keep.errors);
  }
  return cost;
}

// What an HTTP tunnel's head edits cost: our own `http` tunnel to nginx with
// and without --host-header rewrite, in turn, CPU per keep-alive request.
void origins(const DevEdge& edge, int round, const Nginx& nginx, int seconds, Results& r) {
  const std::vector<std::string> plain{"http", std::to_string(nginx.port()), "--no-inspect"};
  std::vector<std::string> rewrite = plain;
  rewrite.insert(rewrite.end(), {"--host-header", "rewrite"});
  const std::vector<TunnelRun> runs{
      {"HTTP tunnel, no option: CPU per keep-alive request (us)", plain, ""},
      {"HTTP tunnel, --host-header rewrite: CPU per keep-alive request (us)", rewrite, ""}};
  const std::vector<double> cost = tunnel_costs(edge, round, runs, seconds, r);
  if (cost.size() != 2) return;
  r.add_shared("HTTP tunnel, --host-header rewrite / no option, CPU (ratio, <= 1.15)",
               cost[0] > 0 ? cost[1] / cost[0] : 0);
}

// What the access rules cost: a tunnel with a password and an allow list
// against one without, both sent the same Authorization header.
void access(const DevEdge& edge, int round, const Nginx& nginx, int seconds, Results& r) {
  const std::vector<std::string> plain{"http", std::to_string(nginx.port()), "--no-inspect"};
  std::vector<std::string> guarded = plain;
  guarded.insert(guarded.end(), {"--basic-auth", "bench:secret", "--allow-cidr", "127.0.0.0/8"});
  const std::string header = "-H 'Authorization: Basic YmVuY2g6c2VjcmV0'";  // bench:secret
  const std::vector<TunnelRun> runs{
      {"HTTP tunnel, no access rule: CPU per keep-alive request (us)", plain, header},
      {"HTTP tunnel, --basic-auth and --allow-cidr: CPU per keep-alive request (us)", guarded, header}};
  const std::vector<double> cost = tunnel_costs(edge, round, runs, seconds, r);
  if (cost.size() != 2) return;
  r.add_shared("HTTP tunnel, access rules / none, CPU (%, <= 110)", cost[0] > 0 ? 100 * cost[1] / cost[0] : 0);
}

// Per connection is the slope between a first hundred connections and the
// full thousand: code and arenas that the first connections bring in once
// (for both clients) do not count as the cost of each.
void memory(const DevEdge& edge, const std::vector<std::size_t>& order, Results& r) {
  PollEchoServer service;
  for (std::size_t who : order) {
    TempDir home;
    Tunnel t = start_tunnel(kContenders[who], edge, home, service.port());
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::size_t idle = proc_status_kib(t.pid(), "VmRSS");
    const std::size_t idle_anon = proc_status_kib(t.pid(), "RssAnon");
    int answered = 0, more_answered = 0;
    std::vector<int> fds = open_answered(t.public_port, kFirstConnections, answered);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t warm = proc_status_kib(t.pid(), "VmRSS");
    const std::vector<int> more = open_answered(t.public_port, kConnections - kFirstConnections, more_answered);
    fds.insert(fds.end(), more.begin(), more.end());
    answered += more_answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t busy = proc_status_kib(t.pid(), "VmRSS");
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the Edge and the service let go of them
    r.add("idle RSS (MiB)", who, mib(idle));
    r.add("idle RSS, anonymous (MiB)", who, mib(idle_anon));
    r.add("RSS per open connection (KiB)", who,
          (static_cast<double>(busy) - static_cast<double>(warm)) / (kConnections - kFirstConnections));
    r.add("RSS of the first 100 connections (MiB)", who, mib(warm > idle ? warm - idle : 0));
    if (answered != kConnections)
      r.note(kContenders[who].name + ": " + std::to_string(answered) + " of " + std::to_string(kConnections) +
             " connections answered\n");
  }
}

// Whether the kernel's TCP memory is past its pressure mark (tcp_mem's middle
// value, in pages): packets are then dropped and figures measure timers.
bool tcp_memory_pressure() {
  std::ifstream limits("/proc/sys/net/ipv4/tcp_mem");
  std::size_t low = 0, pressure = 0;
  limits >> low >> pressure;
  std::ifstream stat("/proc/net/sockstat");
  std::string line;
  while (std::getline(stat, line)) {
    const auto at = line.rfind(" mem ");
    if (line.rfind("TCP:", 0) == 0 && at != std::string::npos)
      return pressure > 0 && std::strtoull(line.c_str() + at + 5, nullptr, 10) >= pressure;
  }
  return false;
}

// Milliseconds from connecting to the first byte of the answer to "GET /".
std::optional<double> first_byte_ms(std::uint16_t port) {
  static const std::string request = "GET / HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
  const auto start = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  char c = 0;
  const bool got = send_all(fd, request.data(), request.size()) && ::recv(fd, &c, 1, 0) == 1;
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ::close(fd);
  return got ? std::optional(ms) : std::nullopt;
}

// 500 visitors ask nginx for /big and read nothing; a new visitor's first byte
// right after they asked, and once they have stalled (median of 5).
void stall(const DevEdge& edge, const std::vector<std::size_t>& order, const Nginx& nginx, Results& r) {
  static const std::string request = "GET /big HTTP/1.1\r\nHost: bench\r\n\r\n";
  for (std::size_t who : order) {
    TempDir home;
    Tunnel t = start_tunnel(kContenders[who], edge, home, nginx.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::size_t before = proc_status_kib(t.pid(), "VmRSS");
    std::vector<int> fds;
    for (int i = 0; i < kStalled; ++i) {
      const int fd = connect_loopback(t.public_port);
      if (fd < 0) continue;
      send_all(fd, request.data(), request.size());
      fds.push_back(fd);
    }
    const auto rush = first_byte_ms(t.public_port);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::vector<double> settled;
    for (int i = 0; i < 5; ++i)
      if (auto ms = first_byte_ms(t.public_port)) settled.push_back(*ms);
    std::sort(settled.begin(), settled.end());
    const std::size_t during = proc_status_kib(t.pid(), "VmRSS");
    if (tcp_memory_pressure()) r.note(kContenders[who].name + ": the kernel's TCP memory was under pressure\n");
    for (int fd : fds) ::close(fd);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string name = kContenders[who].name;
    if (!rush || settled.size() != 5) r.note(name + ": a new visitor got no answer while others stalled\n");
    r.add("first byte, while 500 visitors ask (ms)", who, rush.value_or(-1));
    r.add("first byte, 500 visitors stalled (ms)", who, settled.empty() ? -1 : settled[settled.size() / 2]);
    r.add("RSS per stalled visitor (KiB)", who, (static_cast<double>(during) - static_cast<double>(before)) / kStalled);
  }
}

// A tunnel's public port and its process; 0 when it did not connect.
std::pair<std::unique_ptr<Process>, std::uint16_t> start_named(const std::string& client, const DevEdge& edge,
                                                               const TempDir& home,
                                                               const std::vector<std::string>& args, const char* kind) {
  auto process = run_client(client, edge, home, args);
  if (!process->wait_out("Nhấn Ctrl+C")) return {std::move(process), 0};
  const std::string out = process->out();
  return {std::move(process), port_of_url(out, out.rfind(kind))};
}

// req/s and CPU per request (us) of wrk on `path`, the CPU of every pid together.
std::pair<double, double> served(std::uint16_t port, const std::string& path, int seconds,
                                 const std::vector<pid_t>& pids, Results& r) {
  const CpuMeter cpu(pids);
  const WrkResult result = wrk(port, seconds, "", path);
  double used = 0;
  for (std::size_t i = 0; i < pids.size(); ++i) used += cpu.used(i);
  if (!result.errors.empty()) r.note(path + ": " + result.errors);
  return {result.rps, result.requests > 0 ? used * 1e6 / result.requests : 0};
}

// Our folder server (`http <folder>`) against nginx serving the same files
// behind our own `tcp` tunnel, keep-alive with wrk -c50; CPU per request is
// the client's for the folder, the client's and nginx's for the tunnel. With
// ORVANTIS_BENCH_VS, the other build's folder server too (before/after).
void folder(const DevEdge& edge, int round, const Nginx& nginx, int seconds, Results& r) {
  const bool vs = kContenders[1].name == "other";
  const std::vector<std::string> serve{"http", nginx.www().string(), "--no-inspect"};
  const std::vector<std::string> relay{"tcp", std::to_string(nginx.port())};
  for (int i = 0; i < 2; ++i) {
    const bool folder_first = (round + i) % 2 == 0;
    TempDir home;
    auto [ours, ours_port] =
        start_named(ORVANTIS_PATH, edge, home, folder_first ? serve : relay, folder_first ? "[HTTP] " : "[TCP] ");
    if (ours_port == 0) {
      r.note("folder: our client did not connect: " + ours->out() + "\n");
      return;
    }
    for (const auto& [name, size] : kServedFiles) {
      const std::string file = name;
      const std::string path = "/" + file;
      if (folder_first) {
        const auto [rps, us] = served(ours_port, path, seconds, {ours->pid()}, r);
        r.add(file + ": folder | nginx via tcp (req/s)", 0, rps);
        r.add(file + ": folder | client+nginx, CPU/req (us)", 0, us);
        if (vs) r.add(file + ": folder server (req/s)", 0, rps);
        if (vs) r.add(file + ": folder server, CPU/req (us)", 0, us);
      } else {
        const auto [rps, us] = served(ours_port, path, seconds, {ours->pid(), nginx.pid()}, r);
        r.add(file + ": folder | nginx via tcp (req/s)", 1, rps);
        r.add(file + ": folder | client+nginx, CPU/req (us)", 1, us);
      }
    }
  }
  if (!vs) return;
  TempDir home;
  auto [other, other_port] = start_named(kContenders[1].client, edge, home, serve, "[HTTP] ");
  if (other_port == 0) {
    r.note("folder: the other build did not connect\n");
    return;
  }
  for (const auto& [name, size] : kServedFiles) {
    const std::string file = name;
    const auto [rps, us] = served(other_port, "/" + file, seconds, {other->pid()}, r);
    r.add(file + ": folder server (req/s)", 1, rps);
    r.add(file + ": folder server, CPU/req (us)", 1, us);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::uint64_t total = (argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1024) << 20;
  const std::string parts = argc > 4 ? argv[4] : "streams,http,memory,stall,origins,folder";
  const std::vector<std::string> edge_options(argv + std::min(argc, 5), argv + argc);
  auto wanted = [&](const char* part) { return parts == "all" || parts.find(part) != std::string::npos; };
  if (std::system("command -v wrk >/dev/null && test -x /usr/sbin/nginx") != 0) {
    std::fprintf(stderr, "reference_bench needs wrk and nginx-light (bash scripts/setup)\n");
    return 1;
  }
  raise_file_limit();
  print_load_average();
  std::printf("%d rounds; streams of %llu MiB; wrk -t1 -c50 for %d s; dev Edge options:", rounds,
              static_cast<unsigned long long>(total >> 20), seconds);
  for (const auto& o : edge_options) std::printf(" %s", o.c_str());
  std::printf("%s\n", edge_options.empty() ? " none" : "");

  DevEdge edge(DEV_EDGE_PATH, edge_options);
  Nginx nginx;
  Results results;
  for (int round = 0; round < rounds; ++round) {
    const std::vector<std::size_t> order =
        round % 2 == 0 ? std::vector<std::size_t>{0, 1} : std::vector<std::size_t>{1, 0};
    std::printf("round %d of %d (%s first)\n", round + 1, rounds, kContenders[order[0]].name.c_str());
    if (wanted("streams")) streams(edge, order, total, results);
    if (wanted("http")) http(edge, order, nginx, seconds, results);
    if (wanted("memory")) memory(edge, order, results);
    if (wanted("stall")) stall(edge, order, nginx, results);
    if (wanted("origins")) origins(edge, round, nginx, seconds, results);
    if (wanted("folder")) folder(edge, round, nginx, seconds, results);
    if (wanted("access")) access(edge, round, nginx, seconds, results);
  }
  results.print();
  return 0;
}
