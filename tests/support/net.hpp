#pragma once
// Small blocking loopback servers and clients for end-to-end tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvantis::testing {

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

inline std::uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// A TCP listener on 127.0.0.1 at a free port; `type_flags` go to socket(2)
// (SOCK_NONBLOCK, say).
inline int listen_loopback(int backlog, int type_flags = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | type_flags, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, backlog);
  return fd;
}

inline bool send_all(int fd, const void* data, std::size_t size) {
  auto p = static_cast<const char*>(data);
  while (size > 0) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // an error return instead of SIGPIPE, which would by default end the test process.
    const ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes (or `limit` bytes).
inline std::string read_all(int fd, std::size_t limit = 64 << 20) {
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is the peer's close. An error or a receive timeout ends the read in the same way and
    // keeps what came so far.
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

inline int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // Set after the connect, so it bounds each read and not the connection attempt: 30 seconds of
  // silence end a recv with an error.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request/response exchange: sends `request`, returns everything until close.
inline std::string exchange(std::uint16_t port, const std::string& request) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {};
  send_all(fd, request.data(), request.size());
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

// Accepts loopback connections and runs `handler` for each on its own thread.
class TcpServer {
 public:
  explicit TcpServer(std::function<void(int)> handler) : handler_(std::move(handler)) {
    fd_ = listen_loopback(1024);
    port_ = bound_port(fd_);
    acceptor_ = std::thread([this] { run(); });
  }
  ~TcpServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    // The acceptor has ended, so no more workers can appear while these are joined. A handler that
    // does not return holds up the destructor.
    std::lock_guard lock(mutex_);
    for (auto& t : workers_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::lock_guard lock(mutex_);
      // The socket is closed here once the handler returns, so a handler must not close it: the
      // number could by then belong to another connection.
      workers_.emplace_back([this, conn] {
        handler_(conn);
        ::close(conn);
      });
    }
  }
  std::function<void(int)> handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<std::thread> workers_;
};

// Echoes on any number of loopback connections from one thread, closing each
// after the peer's FIN; counts how many were open at the same time.
class PollEchoServer {
 public:
  PollEchoServer() {
    // Non-blocking, so that the accept loop in run() ends when the queue is empty instead of
    // waiting for the next client.
    fd_ = listen_loopback(4096, SOCK_NONBLOCK);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] { run(); });
  }
  ~PollEchoServer() {
    stopping_ = true;
    // conns_ has no lock and belongs to the thread while it runs, so the join comes before the
    // sockets are closed.
    thread_.join();
    for (int fd : conns_) ::close(fd);
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t open() const { return open_; }
  std::size_t max_open() const { return max_open_; }
  std::size_t accepted() const { return accepted_; }

 private:
  void run() {
    std::vector<pollfd> fds;
    char buf[65536];
    while (!stopping_) {
      // Rebuilt each round: the listener at index 0, the connections from 1. Those accepted in
      // this round are polled from the next.
      fds.assign(1, pollfd{fd_, POLLIN, 0});
      for (int fd : conns_) fds.push_back({fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
          conns_.push_back(c);
          ++accepted_;
          open_ = conns_.size();
          max_open_ = std::max<std::size_t>(max_open_, open_);
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        // A close by the peer, a read error and a failed echo all fall through to the removal; the
        // loop walks fds, so erasing from conns_ does not disturb it.
        if (n > 0 && send_all(fds[i].fd, buf, static_cast<std::size_t>(n))) continue;
        ::close(fds[i].fd);
        std::erase(conns_, fds[i].fd);
        open_ = conns_.size();
      }
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> open_{0}, max_open_{0}, accepted_{0};
  std::vector<int> conns_;
  std::thread thread_;
};

// Echoes every datagram back to its sender until destroyed.
class UdpEchoServer {
 public:
  UdpEchoServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    auto a = loopback(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    port_ = bound_port(fd_);
    thread_ = std::thread([this] {
      char buf[65536];
      while (!stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) {
          // The port is recorded before the echo leaves, so a client that has its reply finds
          // itself in sources(). An empty datagram gets neither.
          std::lock_guard lock(mutex_);
          sources_.push_back(ntohs(from.sin_port));
          ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  ~UdpEchoServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::uint16_t> sources() {
    std::lock_guard lock(mutex_);
    return sources_;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::uint16_t> sources_;
};

}  // namespace orvantis::testing
