// The real binary under load: a long-lived upgraded connection, many
// connections at once, and a local service that does not keep up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>

#include "e2e.hpp"

namespace orvantis::testing {
namespace {

using namespace std::chrono_literals;

// Up to and including the blank line, byte by byte so nothing after it is taken.
std::string read_head(int fd) {
  std::string head;
  char c;
  while (head.size() < 8192 && (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0)) {
    if (::recv(fd, &c, 1, 0) != 1) break;
    head += c;
  }
  return head;
}

// A WebSocket frame (RFC 6455) with FIN set; what a browser sends is masked.
std::string ws_frame(std::uint8_t opcode, const std::string& payload, bool masked) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const char mask_bit = masked ? '\x80' : '\0';
  if (payload.size() < 126) {
    f += static_cast<char>(mask_bit | static_cast<char>(payload.size()));
  } else {
    f += static_cast<char>(mask_bit | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  const char key[4] = {'\x12', '\x34', '\x56', '\x78'};
  if (masked) f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i)
    f += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return f;
}

struct WsFrame {
  std::uint8_t opcode = 0;
  std::string payload;
  std::size_t wire_size = 0;
};

std::optional<WsFrame> read_ws_frame(int fd) {
  unsigned char h[2];
  if (!recv_exact(fd, reinterpret_cast<char*>(h), 2)) return std::nullopt;
  WsFrame f;
  f.opcode = h[0] & 0x0f;
  std::size_t len = h[1] & 0x7f;
  f.wire_size = 2;
  if (len == 126) {
    unsigned char ext[2];
    if (!recv_exact(fd, reinterpret_cast<char*>(ext), 2)) return std::nullopt;
    len = static_cast<std::size_t>(ext[0] << 8 | ext[1]);
    f.wire_size += 2;
  }
  char key[4] = {};
  if ((h[1] & 0x80) && !recv_exact(fd, key, 4)) return std::nullopt;
  if (h[1] & 0x80) f.wire_size += 4;
  f.payload.resize(len);
  if (!recv_exact(fd, f.payload.data(), len)) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  f.wire_size += len;
  return f;
}

// Key and answer from the example of RFC 6455, section 1.3.
constexpr const char* kWsKey = "dGhlIHNhbXBsZSBub25jZQ==";
constexpr const char* kWsAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";
constexpr const char* kPlainReply = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nplain";

// Upgrades when asked and then echoes messages ("push N" makes it send N of
// its own); plain requests get one answer.
void websocket_service(int fd) {
  set_recv_timeout(fd, 30);
  const std::string head = read_head(fd);
  if (head.find("\r\nUpgrade: websocket\r\n") == std::string::npos) {
    send_all(fd, kPlainReply, std::strlen(kPlainReply));
    return;
  }
  const std::string switching = std::string(
                                    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Accept: ") +
                                kWsAccept + "\r\n\r\n";
  send_all(fd, switching.data(), switching.size());
  while (auto f = read_ws_frame(fd)) {
    std::string out;
    if (f->opcode == 8) {
      out = ws_frame(8, f->payload, false);
    } else if (f->payload.rfind("push ", 0) == 0) {
      for (int k = 0; k < std::stoi(f->payload.substr(5)); ++k) out += ws_frame(1, "tick " + std::to_string(k), false);
    } else {
      out = ws_frame(1, "echo: " + f->payload, false);
    }
    send_all(fd, out.data(), out.size());
    if (f->opcode == 8) break;
  }
}

nlohmann::json inspector_requests(std::uint16_t port) {
  const std::string reply = testing::exchange(
      port, "GET /api/requests HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n");
  const auto body = reply.find("\r\n\r\n");
  if (body == std::string::npos) return {};
  return nlohmann::json::parse(reply.substr(body + 4), nullptr, false);
}

// How many requests for /other the inspector has recorded.
int recorded_others(std::uint16_t port) {
  auto list = inspector_requests(port);
  int n = 0;
  if (list.is_object())
    for (const auto& item : list["items"]) n += item.value("path", "") == "/other";
  return n;
}

TEST(EndToEndLoad, UpgradedConnectionStaysUpThroughIdleGapsAndIsRecordedOnce) {
  TestEdge edge;
  TcpServer service(websocket_service);
  TempDir home;
  auto client = start_client(edge, home, {"http", std::to_string(service.port()), "--inspect-port", "0"});
  ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C")) << client->out() << client->err();
  const std::uint16_t public_port = edge.public_port("tun1");
  auto inspector = client->line_after("  Inspector  : http://127.0.0.1:");
  ASSERT_NE(public_port, 0);
  ASSERT_TRUE(inspector);
  const auto inspector_port = static_cast<std::uint16_t>(std::stoi(*inspector));

  const int ws = connect_loopback(public_port);
  ASSERT_GE(ws, 0);
  std::size_t up = 0, down = 0;  // bytes as the visitor sees them
  auto send_up = [&](const std::string& bytes) {
    ASSERT_TRUE(send_all(ws, bytes.data(), bytes.size()));
    up += bytes.size();
  };
  auto next_frame = [&]() {
    auto f = read_ws_frame(ws);
    if (f) down += f->wire_size;
    return f;
  };
  send_up(std::string("GET /chat?room=7 HTTP/1.1\r\nHost: demo.local\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: ") +
          kWsKey + "\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const std::string head = read_head(ws);
  down += head.size();
  ASSERT_EQ(head.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << head;
  EXPECT_NE(head.find(std::string("Sec-WebSocket-Accept: ") + kWsAccept + "\r\n"), std::string::npos);

  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string message = "message " + std::to_string(round) + std::string(200 * round, 'x');
    send_up(ws_frame(1, message, true));
    auto echo = next_frame();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->payload, "echo: " + message);
    send_up(ws_frame(1, "push 3", true));
    for (int k = 0; k < 3; ++k) {
      auto tick = next_frame();
      ASSERT_TRUE(tick);
      EXPECT_EQ(tick->payload, "tick " + std::to_string(k));
    }
    // Idle gap: the tunnel carries other connections and control traffic meanwhile,
    // until the inspector has this round's other exchange.
    EXPECT_EQ(testing::exchange(public_port, "GET /other HTTP/1.1\r\nHost: demo.local\r\n\r\n"), kPlainReply);
    if (round == 2) {
      edge.admin("policy tun1 1250000 0 -");
      EXPECT_TRUE(client->wait_out("[Orvantis] Cập nhật chính sách tun1: tốc độ 10 Mbps\n"));
    }
    EXPECT_TRUE(eventually([&] { return recorded_others(inspector_port) == round + 1; }));
  }
  send_up(ws_frame(8, "\x03\xe8", true));
  auto close_reply = next_frame();
  ASSERT_TRUE(close_reply);
  EXPECT_EQ(close_reply->opcode, 8);
  char c;
  EXPECT_EQ(::recv(ws, &c, 1, 0), 0);  // the service's close arrives as end of stream
  ::close(ws);

  // One record for the upgrade, finished with the byte counts of the whole connection.
  nlohmann::json upgrade;
  nlohmann::json list;
  eventually([&] {
    list = inspector_requests(inspector_port);
    upgrade = {};
    if (list.is_object())
      for (const auto& item : list["items"])
        if (item["status"] == 101) upgrade = item;
    return upgrade.is_object() && upgrade["resp_bytes"] == down && upgrade["req_bytes"] == up;
  });
  ASSERT_TRUE(upgrade.is_object()) << list.dump();
  EXPECT_EQ(upgrade["method"], "GET");
  EXPECT_EQ(upgrade["path"], "/chat?room=7");
  EXPECT_EQ(upgrade["host"], "demo.local");
  EXPECT_EQ(upgrade["req_bytes"], up);
  EXPECT_EQ(upgrade["resp_bytes"], down);
  EXPECT_EQ(list["total"], 1 + kRounds) << list.dump();

  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

TEST(EndToEndLoad, FiveHundredConcurrentConnectionsThroughOneTunnel) {
  TestEdge edge;
  PollEchoServer echo;
  TempDir home;
  auto [client, public_port] = start_tunnel(edge, home, {"tcp", std::to_string(echo.port())});
  ASSERT_NE(public_port, 0) << client->err();

  constexpr int kConnections = 500;
  const Crowd crowd = echo_crowd(public_port, kConnections, 2048);
  ASSERT_EQ(crowd.fds.size(), static_cast<std::size_t>(kConnections));
  EXPECT_EQ(crowd.intact, kConnections);
  EXPECT_EQ(echo.max_open(), static_cast<std::size_t>(kConnections));  // all were open at the service at once

  // Each half-close travels through; the service's close comes back as end of stream.
  int ended = 0;
  for (int fd : crowd.fds) ::shutdown(fd, SHUT_WR);
  for (int fd : crowd.fds) {
    char c;
    if (::recv(fd, &c, 1, 0) == 0) ++ended;
    ::close(fd);
  }
  EXPECT_EQ(ended, kConnections);
  EXPECT_EQ(echo.accepted(), static_cast<std::size_t>(kConnections));

  // The tunnel is still in service afterwards.
  const int fd = connect_loopback(public_port);
  ASSERT_TRUE(send_all(fd, "again", 5));
  std::string again(5, '\0');
  EXPECT_TRUE(recv_exact(fd, again.data(), 5));
  EXPECT_EQ(again, "again");
  ::close(fd);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

// A TCP tunnel to `service_port` whose ASan quarantine is small, so freed
// buffers do not count as memory growth.
std::unique_ptr<Process> start_measured_client(const DevEdge& edge, const TempDir& home, std::uint16_t service_port) {
  const std::string asan = env_or("ASAN_OPTIONS", "");
  return start_client(edge, home, {"tcp", std::to_string(service_port)},
                      {"ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=8"});
}

// Returns once `progress` has stopped moving for a while (the sender is held
// back by flow control) or has reached `total`; its value then.
std::size_t wait_until_held_back(const std::atomic<std::size_t>& progress, std::size_t total) {
  std::size_t last = 0;
  for (int still = 0, i = 0; still < 5 && i < 300; ++i) {
    std::this_thread::sleep_for(100ms);  // check-tests: allow fixed-sleep (stillness is what it measures)
    const std::size_t now = progress;
    if (now == total) return now;
    still = now == last ? still + 1 : 0;
    last = now;
  }
  return last;
}

TEST(EndToEndLoad, MemoryStaysBoundedWhenOneSideDoesNotKeepUp) {
  constexpr std::size_t kTotal = 128u << 20;
  constexpr std::size_t kGrowthLimitKib = 64u << 10;
  struct Case {
    const char* name;
    bool service_reads;  // true: the visitor pushes, the local service is slow to read
  } cases[] = {{"local service reads slowly", true}, {"visitor reads slowly", false}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEdge edge;
    std::atomic<std::size_t> pushed{0};
    std::atomic<bool> drain{false};
    std::promise<std::pair<Received, std::uint32_t>> service_side;  // what it read, or the CRC it sent
    TcpServer service([&](int fd) {
      set_recv_timeout(fd, 30);
      if (c.service_reads) {
        eventually([&] { return drain.load(); }, std::chrono::minutes(2));
        service_side.set_value({receive_counted(fd, 16 * 1024), 0});
      } else {
        const std::uint32_t crc = send_pattern(fd, 11, kTotal, &pushed);
        ::shutdown(fd, SHUT_WR);
        service_side.set_value({{}, crc});
      }
    });
    struct Release {
      std::atomic<bool>& drain;
      ~Release() { drain = true; }  // a failed assertion must not leave the service waiting
    } release{drain};
    TempDir home;
    auto client = start_measured_client(edge, home, service.port());
    ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C")) << client->err();
    const std::uint16_t public_port = edge.public_port("tun1");
    ASSERT_NE(public_port, 0);
    const std::size_t baseline = rss_from_now_on(client->pid());
    ASSERT_GT(baseline, 0u);

    const int fd = connect_loopback(public_port);
    ASSERT_GE(fd, 0);
    std::uint32_t sent_crc = 0;
    std::thread visitor;
    if (c.service_reads) {
      visitor = std::thread([&] {
        sent_crc = send_pattern(fd, 11, kTotal, &pushed);
        ::shutdown(fd, SHUT_WR);
      });
    }
    const std::size_t held_at = wait_until_held_back(pushed, kTotal);
    EXPECT_LT(held_at, kTotal / 2) << "the pushing side was not held back";
    const std::size_t rss_held = proc_status_kib(client->pid(), "VmRSS");

    drain = true;
    Received visitor_got;
    if (!c.service_reads) visitor_got = receive_counted(fd, 16 * 1024);
    if (visitor.joinable()) visitor.join();
    auto [service_got, service_crc] = service_side.get_future().get();
    ::close(fd);

    const Received& got = c.service_reads ? service_got : visitor_got;
    EXPECT_EQ(got.bytes, kTotal);
    EXPECT_EQ(got.crc, c.service_reads ? sent_crc : service_crc);
    const std::size_t peak = proc_status_kib(client->pid(), "VmHWM");
    EXPECT_LT(peak, baseline + kGrowthLimitKib)
        << "baseline " << baseline << " KiB, held back after " << (held_at >> 20) << " MiB with " << rss_held
        << " KiB, peak " << peak << " KiB";
    client->signal(SIGINT);
    EXPECT_EQ(client->wait_exit(), 0);
  }
}

// One local service that never reads next to three that read everything:
// the stalled stream holds at most its share of the client's window budget
// (64 MiB among four: 16 MiB, plus what the sockets on the way hold), the
// three finish whole, and the client stays under 200 MiB.
TEST(EndToEndLoad, ALocalServiceThatNeverReadsHoldsOnlyItsShare) {
  constexpr std::size_t kTotal = 96u << 20;
  constexpr std::size_t kShare = (64u << 20) / 4 + (256u << 10);
  constexpr std::size_t kSockets = 16u << 20;  // the client's send buffer to the service, the Edge's receive buffer
  constexpr int kSmallBuffer = 64 * 1024;
  TestEdge edge;
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::vector<Received> got;
  // 'S': stalls (reads nothing more until released); 'R': reads to the end.
  TcpServer service([&](int fd) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
    char command = 0;
    if (::recv(fd, &command, 1, MSG_WAITALL) != 1) return;
    if (command == 'S') {
      eventually([&] { return release.load(); }, std::chrono::minutes(3));
      return;
    }
    set_recv_timeout(fd, 60);
    const Received r = receive_counted(fd);
    std::lock_guard lock(mutex);
    got.push_back(r);
  });
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = true; }
  } released{release};
  TempDir home;
  auto client = start_measured_client(edge, home, service.port());
  ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C")) << client->err();
  const std::uint16_t public_port = edge.public_port("tun1");
  ASSERT_NE(public_port, 0);

  auto visitor = [&](char command) {
    const int fd = connect_loopback(public_port);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer);
    send_all(fd, &command, 1);
    return fd;
  };
  const int stalled = visitor('S');
  std::atomic<std::size_t> stalled_pushed{0};
  std::thread stalled_sender([&] { send_pattern(stalled, 1, kTotal, &stalled_pushed); });
  std::vector<int> readers;
  std::vector<std::uint32_t> crcs(3);
  std::vector<std::thread> senders;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(visitor('R'));
    senders.emplace_back([&, i] {
      crcs[static_cast<std::size_t>(i)] = send_pattern(readers[static_cast<std::size_t>(i)], 2 + i, kTotal);
      ::shutdown(readers[static_cast<std::size_t>(i)], SHUT_WR);
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mutex);
        return got.size() == 3;
      },
      std::chrono::minutes(2)));
  for (const auto& r : got) {
    EXPECT_EQ(r.bytes, kTotal);
    EXPECT_NE(std::find(crcs.begin(), crcs.end(), r.crc), crcs.end()) << "a reader's bytes came whole";
  }
  const std::size_t held = wait_until_held_back(stalled_pushed, kTotal);
  EXPECT_LE(held, kShare + kSockets) << "the stalled stream took " << (held >> 20) << " MiB";
  const std::size_t peak_kib = proc_status_kib(client->pid(), "VmHWM");
  std::printf("[ measured ] stalled stream held %zu KiB; client peak %zu KiB\n", held >> 10, peak_kib);
  EXPECT_LT(peak_kib, 200u << 10) << "peak " << (peak_kib >> 10) << " MiB";
  release = true;
  ::shutdown(stalled, SHUT_RDWR);
  stalled_sender.join();
  ::close(stalled);
  for (int fd : readers) ::close(fd);
  client->signal(SIGINT);
  EXPECT_EQ(client->wait_exit(), 0);
}

// Visitors that ask for a large answer and then read nothing. Whether the Edge
// holds their streams back (as a real one does) or keeps taking their bytes,
// the client buffers little for them, and a new visitor is still served. With
// back-pressure it is the client that must stop reading from the service.
TEST(EndToEndLoad, StalledVisitorsLeaveTheClientBoundedAndTheTunnelServing) {
  constexpr int kStalled = 32;
  constexpr std::size_t kAnswer = 8u << 20;
  constexpr std::size_t kTotal = kStalled * kAnswer;
  constexpr std::size_t kGrowthLimitKib = 64u << 10;
  for (const bool back_pressure : {true, false}) {
    SCOPED_TRACE(back_pressure ? "Edge with back-pressure" : "Edge without back-pressure");
    TestEdge edge(back_pressure ? std::vector<std::string>{} : std::vector<std::string>{"--no-back-pressure"});
    std::atomic<std::size_t> pushed{0};  // accepted by the service's sockets, all connections together
    // 'A': a large answer, then the end; 'P': one byte back.
    TcpServer service([&](int fd) {
      const int small = 64 * 1024;  // so the service's own socket holds little of what it pushed
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
      char command = 0;
      if (::recv(fd, &command, 1, MSG_WAITALL) != 1) return;
      if (command == 'P') {
        send_all(fd, "p", 1);
        return;
      }
      Pattern pattern(7);
      std::vector<char> piece(64 * 1024);
      for (std::size_t done = 0; done < kAnswer; done += piece.size()) {
        pattern.fill(piece.data(), piece.size());
        if (!send_all(fd, piece.data(), piece.size())) return;
        pushed += piece.size();
      }
      ::shutdown(fd, SHUT_WR);
    });
    TempDir home;
    auto client = start_measured_client(edge, home, service.port());
    ASSERT_TRUE(client->wait_out("Nhấn Ctrl+C")) << client->err();
    const std::uint16_t public_port = edge.public_port("tun1");
    ASSERT_NE(public_port, 0);
    const std::size_t baseline = rss_from_now_on(client->pid());

    std::vector<int> stalled;
    for (int i = 0; i < kStalled; ++i) {
      const int fd = connect_loopback(public_port);
      ASSERT_GE(fd, 0);
      set_recv_timeout(fd, 60);
      send_all(fd, "A", 1);
      stalled.push_back(fd);
    }
    const std::size_t held_at = wait_until_held_back(pushed, kTotal);
    if (back_pressure) {
      EXPECT_LT(held_at, kTotal / 4) << "the service was not held back";
    }

    const int late = connect_loopback(public_port);
    ASSERT_GE(late, 0);
    set_recv_timeout(late, 30);
    char pong = 0;
    EXPECT_TRUE(send_all(late, "P", 1) && recv_exact(late, &pong, 1) && pong == 'p')
        << "a new visitor got no answer while the others stall";
    ::close(late);

    // The first stalled visitor reads its whole answer; the rest hang up.
    Pattern pattern(7);
    std::vector<char> expected(kAnswer);
    pattern.fill(expected.data(), expected.size());
    std::vector<char> got(kAnswer);
    EXPECT_TRUE(recv_exact(stalled[0], got.data(), got.size()) && got == expected);
    for (int fd : stalled) ::close(fd);

    const std::size_t peak = proc_status_kib(client->pid(), "VmHWM");
    EXPECT_LT(peak, baseline + kGrowthLimitKib)
        << "baseline " << baseline << " KiB, peak " << peak << " KiB; the service pushed " << (held_at >> 20) << " MiB";
    client->signal(SIGINT);
    EXPECT_EQ(client->wait_exit(), 0);
  }
}

}  // namespace
}  // namespace orvantis::testing
