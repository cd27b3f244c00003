#include "tools/dev-edge/admin.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <sstream>
#include <vector>

#include "platform/clock.hpp"
#include "tools/dev-edge/edge_session.hpp"

namespace orvantis::dev_edge {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::tcp;

// Caps the input buffer at 262144 bytes. A line that fills it without a newline makes the read
// fail and ends the connection. As `raw` spends two digits on a byte, its payload stays just under
// 128 KiB.
constexpr std::size_t max_line = 256 * 1024;

// Splits at any run of white space, so double blanks vanish and a carriage return before the
// newline does no harm.
std::vector<std::string> split_words(std::string_view line) {
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The whole text must be one number that fits T. "12x", an empty text, a minus sign for an
// unsigned T, or 70000 for 16 bits all give nullopt.
template <class T>
std::optional<T> number(const std::string& text) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<proto::Bytes> from_hex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  proto::Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint8_t byte = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + i + 2, byte, 16);
    // from_chars stops at the first character that is no hex digit and still reports success for
    // "0g". Comparing the end pointer catches that; "0aff" gives the two bytes 0x0a and 0xff.
    if (ec != std::errc{} || end != text.data() + i + 2) return std::nullopt;
    out.push_back(byte);
  }
  return out;
}

Result<AdminCommand> parse_policy(const std::vector<std::string>& w) {
  if (w.size() < 4) return Error("usage: policy <tunnel_id> <bps> <suspended 0|1> [auth|-] [reason...]");
  proto::PolicyUpdate p;
  p.tunnel_id = w[1];
  auto bps = number<std::uint64_t>(w[2]);
  if (!bps) return Error("bad bps: " + w[2]);
  p.speed_limit_bps = *bps;
  if (w[3] != "0" && w[3] != "1") return Error("suspended is 0 or 1");
  p.suspended = w[3] == "1";
  // Both a missing word and "-" leave auth_mode unset, which later means that the tunnel keeps its
  // present mode. The "-" is needed when a reason follows.
  if (w.size() > 4 && w[4] != "-") p.auth_mode = w[4];
  if (w.size() > 5) {
    std::string reason;
    // Joins the remaining words with single blanks, so the original spacing is lost. With five
    // words or fewer the loop is not reached and the reason stays absent, which differs from an
    // empty one.
    for (std::size_t i = 5; i < w.size(); ++i) reason += (i > 5 ? " " : "") + w[i];
    p.reason = reason == "\"\"" ? "" : reason;
  }
  return AdminCommand{p};
}

Result<AdminCommand> parse_words(const std::vector<std::string>& w) {
  const std::string& verb = w[0];
  if (verb == "policy") return parse_policy(w);
  if (verb == "drain") {
    auto secs = w.size() == 2 ? number<std::uint16_t>(w[1]) : std::nullopt;
    if (!secs) return Error("usage: drain <secs>");
    return AdminCommand{proto::DrainReconnect{*secs}};
  }
  if (verb == "raw") {
    auto bytes = w.size() == 2 ? from_hex(w[1]) : std::nullopt;
    if (!bytes) return Error("usage: raw <hex payload>");
    return AdminCommand{RawCommand{*bytes}};
  }
  if (verb == "udp-flood") {
    auto relays = w.size() == 4 ? number<std::uint32_t>(w[2]) : std::nullopt;
    auto peers = w.size() == 4 ? number<std::uint32_t>(w[3]) : std::nullopt;
    if (!relays || !peers) return Error("usage: udp-flood <tunnel_id> <relays> <peers>");
    return AdminCommand{UdpFloodCommand{w[1], *relays, *peers}};
  }
  if (verb == "peer-ip") {
    auto bytes = w.size() == 3 && w[2] != "-" ? from_hex(w[2]) : std::nullopt;
    if (w.size() != 3 || (w[2] != "-" && !bytes)) return Error("usage: peer-ip <tunnel_id> <hex value|->");
    std::optional<std::string> value;
    if (bytes) value = std::string(bytes->begin(), bytes->end());
    return AdminCommand{PeerIpCommand{w[1], value}};
  }
  if (w.size() != 1) return Error(verb + " takes no arguments");
  if (verb == "drop") return AdminCommand{DropCommand{}};
  if (verb == "close-control") return AdminCommand{CloseControlCommand{}};
  if (verb == "sessions") return AdminCommand{SessionsCommand{}};
  if (verb == "ack") return AdminCommand{proto::HeartbeatAck{platform::unix_millis()}};
  return Error("unknown command: " + verb);
}

// The edge's own view follows the policy: a suspended tunnel turns visitors away.
void apply_policy(EdgeSession& session, const proto::PolicyUpdate& p) {
  for (auto& t : session.tunnels()) {
    if (t->endpoint.tunnel_id != p.tunnel_id) continue;
    t->suspended = p.suspended;
    // The limit and the suspension are overwritten by every policy, while the auth mode changes
    // only if the policy names one.
    t->endpoint.speed_limit_bps = p.speed_limit_bps;
    if (p.auth_mode) t->endpoint.auth_mode = *p.auth_mode;
  }
}

std::string session_line(const EdgeSession& session) {
  std::string ids;
  for (auto& t : session.tunnels()) ids += (ids.empty() ? "" : ",") + t->endpoint.tunnel_id;
  // The "-" stands for no tunnels and keeps the line at three words for whoever splits it.
  return "session " + session.id() + " " + (ids.empty() ? "-" : ids) + "\n";
}

std::string run_on(EdgeSession& session, const AdminCommand& command) {
  struct Visitor {
    EdgeSession& s;
    std::string operator()(const proto::PolicyUpdate& p) {
      apply_policy(s, p);
      s.send(p);
      return {};
    }
    std::string operator()(const proto::DrainReconnect& d) {
      s.send(d);
      return {};
    }
    std::string operator()(const proto::HeartbeatAck& a) {
      s.send(a);
      return {};
    }
    std::string operator()(const DropCommand&) {
      s.drop();
      return {};
    }
    std::string operator()(const CloseControlCommand&) {
      s.close_control();
      return {};
    }
    std::string operator()(const RawCommand& r) {
      s.send_raw(r.payload);
      return {};
    }
    std::string operator()(const SessionsCommand&) { return session_line(s); }
    std::string operator()(const PeerIpCommand& p) {
      for (auto& t : s.tunnels())
        if (t->endpoint.tunnel_id == p.tunnel_id) t->peer_ip = p.peer_ip;
      return {};
    }
    std::string operator()(const UdpFloodCommand& f) {
      s.flood_udp(f.tunnel_id, f.relays, f.peers);
      return {};
    }
  };
  return std::visit(Visitor{session}, command);
}

awaitable<void> serve_connection(EdgeState& state, tcp::socket socket) {
  asio::streambuf input(max_line);
  for (;;) {
    // Two commands may arrive in one packet. n ends after the first newline, and the second line
    // waits in the buffer for the next round.
    auto [ec, n] = co_await asio::async_read_until(socket, input, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    std::string line(asio::buffers_begin(input.data()), asio::buffers_begin(input.data()) + n);
    input.consume(n);
    auto words = split_words(line);
    // A blank line is passed over without a reply, so a client that counts replies must not count
    // it.
    if (words.empty()) continue;
    auto command = parse_admin_line(line);
    std::string reply = command ? run_admin_command(state, *command) : "error " + command.error().message() + "\n";
    auto [write_ec, written] =
        co_await asio::async_write(socket, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
    if (write_ec) co_return;
  }
}

}  // namespace

Result<AdminCommand> parse_admin_line(std::string_view line) {
  auto words = split_words(line);
  if (words.empty()) return Error("empty command");
  return parse_words(words);
}

std::string run_admin_command(EdgeState& state, const AdminCommand& command) {
  std::string reply;
  auto sessions = state.live_sessions();
  // The list holds shared pointers, so a session stays valid here even if the command drops it.
  // Two sessions give "ok 2" and none gives "ok 0", which is not an error.
  for (auto& s : sessions) reply += run_on(*s, command);
  return reply + "ok " + std::to_string(sessions.size()) + "\n";
}

awaitable<void> serve_admin(EdgeState& state, tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    // A closed acceptor ends the loop. Any other accept error concerns a single connection, and
    // the loop goes on.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) continue;
    asio::co_spawn(acceptor.get_executor(), serve_connection(state, std::move(socket)), asio::detached);
  }
}

}  // namespace orvantis::dev_edge
