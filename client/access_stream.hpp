#pragma once
// Where a tunnel's gate meets its streams: the check before the origin is
// dialled (address rules, streams per address), the check of each HTTP
// request (request rates, passwords, the sign-in), and the answers a refused
// visitor gets.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/access.hpp"
#include "client/http_edit.hpp"
#include "mux/session.hpp"
#include "proto/stream_header.hpp"

namespace orvantis::inspector {
class InspectorStore;
struct TunnelCounters;
}  // namespace orvantis::inspector

namespace orvantis::client {

// The whole answer to a refused HTTP request (Connection: close): 401 with
// `WWW-Authenticate`, 403, or 429 with `Retry-After`, and a small page.
std::string refusal_answer(const Verdict& verdict, bool head_only);

// What a refusal leaves behind: a count per tunnel and reason, a warning at
// most once a minute per rule, and for HTTP a record marked as refused
// (method and path only: nothing of the credentials).
struct RefusalNotes {
  const proto::TcpStream* header = nullptr;
  inspector::TunnelCounters* counters = nullptr;
  inspector::InspectorStore* recorder = nullptr;
};
void note_refusal(AccessGate* gate, const Verdict& verdict, const std::string& tunnel_id, const std::string& peer_ip,
                  inspector::TunnelCounters* counters);

// Before the origin is dialled: the visitor's slot when the stream may go on;
// nothing when it was refused (an HTTP visitor has had its page, a TCP
// stream is reset).
boost::asio::awaitable<std::optional<ConnectionSlot>> admit_stream(mux::Stream& stream,
                                                                   const std::shared_ptr<AccessGate>& gate, bool http,
                                                                   const RefusalNotes& notes);

class SignIn;

// The check of each request head on an HTTP tunnel with passwords, a rate or
// a sign-in.
struct RequestCheck {
  std::shared_ptr<AccessGate> gate;  // none: a sign-in alone
  RefusalNotes notes;
  // The stream's last accepted Authorization value: its next requests are
  // compared with it alone.
  mutable std::string accepted;
  std::shared_ptr<SignIn> sign_in;  // none: no sign-in in front
  std::string public_url;           // the tunnel's, for the sign-in's callback and cookies
};
// The answer the visitor gets in the origin's place, or nothing when the
// request may go on, in this order: the request rate, the password, the
// sign-in (which edits `head`: the identity in, its own cookies out). A
// hashed password's work runs on the blocking pool, so a stream of wrong
// guesses does not hold up the connection's other streams.
boost::asio::awaitable<std::optional<std::string>> check_request(const RequestCheck& check, HttpRequestHead& head);
// The rate and the password in two steps, for a relay that reads heads
// without building them (so for a tunnel without a sign-in): what can be
// told at once (the rate, a password already seen or plain), and when that
// is not settled, a hashed password's work.
struct Judgement {
  bool settled = true;
  std::optional<std::string> refusal;
};
Judgement judge_now(const RequestCheck& check, const net::RequestFacts& request);
boost::asio::awaitable<std::optional<std::string>> judge_slowly(const RequestCheck& check,
                                                                const net::RequestFacts& request);

// A connection that opens with the HTTP/2 preface, on a tunnel with
// per-request rules: counted and recorded as refused, answered with a GOAWAY
// (HTTP_1_1_REQUIRED) before any origin is dialled.
boost::asio::awaitable<Status> refuse_http2(mux::Stream& stream, const RequestCheck& check);

}  // namespace orvantis::client
