#pragma once
// Pieces the tunnel benchmarks share: a stream service with its upload and
// download drivers, wrk, and CPU time from /proc.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/tunnel.hpp"

namespace orvantis::bench {

using namespace orvantis::testing;
using Clock = std::chrono::steady_clock;

// One command byte, then: 'U' reads to the end and answers the byte count
// (8 bytes); 'D' plus an 8-byte count sends that many bytes and ends.
inline void stream_service(int fd) {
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

inline double mb_per_s(std::uint64_t bytes, Clock::time_point start) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count();
}

// Sends `total` bytes to a stream service and waits for its count; MB/s, or 0
// when the count does not match.
inline double upload(std::uint16_t port, std::uint64_t total) {
  const int fd = connect_loopback(port);
  if (fd < 0) return 0;
  std::vector<char> buf(256 * 1024, 'u');
  const auto start = Clock::now();
  bool ok = send_all(fd, "U", 1);
  for (std::uint64_t sent = 0; ok && sent < total; sent += buf.size())
    ok = send_all(fd, buf.data(), std::min<std::uint64_t>(buf.size(), total - sent));
  ::shutdown(fd, SHUT_WR);
  std::uint64_t counted = 0;
  const bool answered = ::recv(fd, &counted, sizeof counted, MSG_WAITALL) == sizeof counted;
  const double rate = mb_per_s(total, start);
  ::close(fd);
  return ok && answered && counted == total ? rate : 0;
}

// Asks a stream service for `total` bytes; MB/s, or 0 when fewer arrive.
inline double download(std::uint16_t port, std::uint64_t total) {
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

struct WrkResult {
  double rps = 0;
  double requests = 0;
  std::string errors;  // wrk's error lines, if any
};

// wrk -t1 -c50 for `seconds` against 127.0.0.1:port; `extra` goes before the URL.
inline WrkResult wrk(std::uint16_t port, int seconds, const std::string& extra = "", const std::string& path = "/") {
  const std::string cmd = "wrk -t1 -c50 -d" + std::to_string(seconds) + "s " + extra +
                          " http://127.0.0.1:" + std::to_string(port) + path + " 2>&1";
  WrkResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    const std::string text(line);
    if (text.rfind("Requests/sec:", 0) == 0) r.rps = std::strtod(text.c_str() + 13, nullptr);
    if (text.find(" requests in ") != std::string::npos) r.requests = std::strtod(text.c_str(), nullptr);
    if (text.find("Socket errors") != std::string::npos || text.find("Non-2xx") != std::string::npos) r.errors += text;
  }
  ::pclose(p);
  return r;
}

// Opens `count` connections that each send one byte, and counts those whose
// byte the echo service answered; the connections are left open.
inline std::vector<int> open_answered(std::uint16_t port, int count, int& answered) {
  std::vector<int> fds;
  answered = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) continue;
    fds.push_back(fd);
    send_all(fd, "x", 1);
  }
  for (int fd : fds) {
    char c;
    if (::recv(fd, &c, 1, 0) == 1) ++answered;
  }
  return fds;
}

inline double mib(std::size_t kib) { return static_cast<double>(kib) / 1024.0; }

// User plus system CPU time of a process so far, in seconds. Shared machines
// make rates noisy; CPU per byte or per request moves much less.
inline double cpu_seconds(pid_t pid) {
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

// Visitors and service ends of many connections live in the bench process.
inline void raise_file_limit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

inline void print_load_average() {
  std::printf("load average at start: ");
  std::fflush(stdout);
  std::system("cut -d' ' -f1-3 /proc/loadavg");
}

}  // namespace orvantis::bench
