/*
 * Turns verdicts into what the visitor receives: an HTML page, a reset for a stream that is not
 * HTTP, or HTTP/2 frames. admit_stream judges the address and slot before reading anything the
 * visitor sent. check_request then judges a parsed request: judge_now settles what is quick,
 * judge_slowly takes over when a password has to be hashed, and the sign-in gate is asked last.
 * Refusals are counted and logged through note_refusal, and those with an HTTP form are also
 * recorded for the inspector.
 */
#include "client/access_stream.hpp"

#include <openssl/crypto.h>

#include <array>

#include "client/oidc_gate.hpp"
#include "client/origin_down.hpp"
#include "inspector/session_stats.hpp"
#include "inspector/store.hpp"
#include "platform/blocking.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;

const log::Target& access_log() {
  static const log::Target target("orvantis_cli::client::access");
  return target;
}

struct Page {
  const char* status_line;
  const char* title;
  std::string text;
};

Page page_for(const Verdict& verdict) {
  switch (verdict.reason) {
    case Refusal::Auth:
      return {"401 Unauthorized", "401 - Cần đăng nhập",
              "Đường hầm này được bảo vệ bằng mật khẩu. Hãy nhập tên người dùng và mật khẩu được cấp."};
    case Refusal::Address:
      return {"403 Forbidden", "403 - Không được phép truy cập",
              "Địa chỉ IP của bạn không được phép truy cập đường hầm này."};
    case Refusal::Connections:
      return {"429 Too Many Requests", "429 - Quá nhiều kết nối",
              "Địa chỉ IP của bạn đang mở quá nhiều kết nối tới đường hầm này. Hãy thử lại sau."};
    case Refusal::Rate:
      return {"429 Too Many Requests", "429 - Quá nhiều yêu cầu",
              "Bạn đã gửi quá nhiều yêu cầu. Hãy thử lại sau " + std::to_string(verdict.retry_after_secs) + " giây."};
    case Refusal::Http2: break;  // refused with a GOAWAY frame, not a page
  }
  return {"403 Forbidden", "403", ""};
}

// Method and target of a request line, for the inspector's record.
std::pair<std::string, std::string> request_line(std::string_view head) {
  // "GET /a HTTP/1.1" gives "GET" and "/a". A head without a line break is taken whole, and one
  // without a space, even an empty one, gets placeholders so the record is still filled in.
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return {"HTTP", "/"};
  const std::string_view rest = line.substr(space + 1);
  return {std::string(line.substr(0, space)), std::string(rest.substr(0, rest.find(' ')))};
}

std::uint16_t status_of(Refusal reason) {
  switch (reason) {
    case Refusal::Auth: return 401;
    case Refusal::Address: return 403;
    case Refusal::Connections:
    case Refusal::Rate: return 429;
    case Refusal::Http2: return 0;  // no HTTP/1 answer: a GOAWAY frame
  }
  return 0;
}

void record_refusal(const RefusalNotes& notes, const Verdict& verdict, const std::string& method,
                    const std::string& path, std::optional<std::string> host, std::uint64_t request_bytes) {
  // Recording is optional: without a recorder or a stream header the refusal is still answered,
  // just not shown in the inspector.
  if (!notes.recorder || !notes.header) return;
  inspector::InspectorRecord record;
  record.tunnel_id = notes.header->tunnel_id;
  // Method and path come from the visitor, so control characters must not reach the inspector raw.
  record.method = text::printable(method);
  record.path = text::printable(path);
  record.host = std::move(host);
  record.status = status_of(verdict.reason);
  record.req_bytes = request_bytes;
  record.peer_ip = notes.header->peer_ip;
  notes.recorder->record_refusal(std::move(record), std::string(config::refusal_name(verdict.reason)));
}

// Equal texts, compared in time that depends only on the length.
bool same_secret(std::string_view given, const std::string& kept) {
  // The emptiness test matters before the first accepted value: an empty header would otherwise
  // equal the empty kept text. Sizes are compared first because CRYPTO_memcmp reads the same
  // number of bytes from both.
  return !kept.empty() && given.size() == kept.size() && CRYPTO_memcmp(given.data(), kept.data(), kept.size()) == 0;
}

std::span<const std::uint8_t> answer_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string refusal_answer(const Verdict& verdict, bool head_only) {
  const Page page = page_for(verdict);
  const std::string body = std::string("<!doctype html>\n<html lang=\"vi\"><head><meta charset=\"utf-8\"><title>") +
                           page.title + "</title></head>\n<body>\n<h1>" + page.title + "</h1>\n<p>" + page.text +
                           "</p>\n</body></html>\n";
  std::string out = std::string("HTTP/1.1 ") + page.status_line + "\r\n";
  // This header is what makes a browser ask for the user name and password.
  if (verdict.reason == Refusal::Auth) out += "WWW-Authenticate: Basic realm=\"Orvantis\", charset=\"UTF-8\"\r\n";
  // The wait is raised to at least 1, since a zero would invite an immediate retry.
  if (verdict.reason == Refusal::Rate || verdict.reason == Refusal::Connections)
    out += "Retry-After: " + std::to_string(std::max<std::uint32_t>(1, verdict.retry_after_secs)) + "\r\n";
  // Content-Length counts the body even when head_only leaves it out, so a HEAD answer carries the
  // same headers as a GET. With no-store, a refusal is not served from a cache once the visitor is
  // let in.
  out += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  if (!head_only) out += body;
  return out;
}

void note_refusal(AccessGate* gate, const Verdict& verdict, const std::string& tunnel_id, const std::string& peer_ip,
                  inspector::TunnelCounters* counters) {
  // The counter takes every refusal, while the log line below is limited per rule. Relaxed order
  // is enough, as no other data is published through the counter.
  if (counters) counters->refused[static_cast<std::size_t>(verdict.reason)].fetch_add(1, std::memory_order_relaxed);
  if (gate && gate->warning_due(verdict.reason)) {
    access_log().warn("khách bị quy tắc truy cập từ chối",
                      {{"tunnel_id", tunnel_id},
                       {"reason", std::string(config::refusal_name(verdict.reason))},
                       {"peer_ip", text::printable(peer_ip)}});
  }
}

// The gate and notes.header must both be set, as they are used without a check. The caller has to
// keep the returned slot for as long as the stream should count against its address; nothing
// returned means the stream has already been answered or reset.
asio::awaitable<std::optional<ConnectionSlot>> admit_stream(mux::Stream& stream,
                                                            const std::shared_ptr<AccessGate>& gate, bool http,
                                                            const RefusalNotes& notes) {
  const proto::TcpStream& header = *notes.header;
  std::optional<Verdict> refused;
  std::optional<ConnectionSlot> slot;
  // The address is judged first, so a visitor outside the allowed ranges never takes a slot.
  if (!address_allowed(gate->rules(), header.peer_ip)) refused = Verdict{Refusal::Address, 0};
  else if (slot = gate->take_slot(header.peer_ip); !slot) refused = Verdict{Refusal::Connections, 1};
  if (!refused) co_return slot;
  note_refusal(gate.get(), *refused, header.tunnel_id, header.peer_ip, notes.counters);
  if (!http) {
    stream.reset();
    co_return std::nullopt;
  }
  // The head is read only now, after the decision: it tells whether the answer needs a body and
  // gives the record its method, path and size.
  const std::string head = co_await read_visitor_head(stream);
  auto [method, path] = request_line(head);
  const std::string answer = refusal_answer(*refused, method == "HEAD");
  record_refusal(notes, *refused, method, path, std::nullopt, head.size());
  // Closing the write side marks the end of the answer, and makes sense only if the answer was
  // written.
  if (auto written = co_await stream.write_all(answer_bytes(answer)); written) (void)stream.close_write();
  co_return std::nullopt;
}

namespace {

namespace http = boost::beast::http;

// What a request is judged on, from a message built by the parser.
net::RequestFacts facts_of(const HttpRequestHead& head) {
  net::RequestFacts facts;
  facts.method = head.method();
  facts.method_text = head.method_string();
  facts.target = head.target();
  if (auto found = head.find(http::field::host); found != head.end()) facts.host = found->value();
  const std::size_t authorizations = head.count(http::field::authorization);
  facts.has_authorization = authorizations > 0;
  // None when repeated: which one would the service read?
  if (authorizations == 1) facts.authorization = head.find(http::field::authorization)->value();
  return facts;
}

// Whether the request's password is right, when that is quick to tell: the
// stream's last accepted value, a remembered one, or plain passwords only.
std::optional<bool> quick_password(const RequestCheck& check, const net::RequestFacts& request) {
  const auto& given = request.authorization;
  // A repeated header arrives here as absent too, so both cases count as a wrong password at once.
  if (!given) return false;
  if (same_secret(*given, check.accepted)) return true;
  // Nothing means "ask judge_slowly": the value is new and at least one credential is hashed. A
  // remembered value is found by its digest, and plain passwords are cheap to compare, so those
  // are settled here.
  if (!check.gate->remembered(*given) && check.gate->has_hashes()) return std::nullopt;
  const bool matched = check.gate->credentials_match(*given);
  // Keeping the value lets the stream's next request with the same header match at the top,
  // without a digest or the gate's lock.
  if (matched) check.accepted = std::string(*given);
  return matched;
}

// Does the whole bookkeeping of a refused request and returns the answer's bytes; sending them is
// left to the caller.
std::string refused_request(const RequestCheck& check, const Verdict& verdict, const net::RequestFacts& request) {
  const proto::TcpStream& header = *check.notes.header;
  note_refusal(check.gate.get(), verdict, header.tunnel_id, header.peer_ip, check.notes.counters);
  std::optional<std::string> host;
  if (request.host) host = text::printable(*request.host);
  record_refusal(check.notes, verdict, std::string(request.method_text), std::string(request.target), std::move(host),
                 0);
  return refusal_answer(verdict, request.method == http::verb::head);
}

}  // namespace

Judgement judge_now(const RequestCheck& check, const net::RequestFacts& request) {
  if (!check.gate) return {};
  // The token is spent here and only here. judge_slowly checks just the password, so a request
  // that goes through both costs one token.
  std::optional<Verdict> verdict = check.gate->take_rate(check.notes.header->peer_ip);
  if (!verdict && !check.gate->rules().basic_auth.empty()) {
    const std::optional<bool> matched = quick_password(check, request);
    // Not settled and no refusal: the caller must wait for judge_slowly before letting the request
    // through.
    if (!matched) return {false, std::nullopt};
    if (!*matched) verdict = Verdict{Refusal::Auth, 0};
  }
  if (!verdict) return {};
  return {true, refused_request(check, *verdict, request)};
}

// Call only after judge_now left the request unsettled. That implies exactly one Authorization
// header, which is why the value is read without a check.
asio::awaitable<std::optional<std::string>> judge_slowly(const RequestCheck& check, const net::RequestFacts& request) {
  std::string given(*request.authorization);
  // The work owns its own copy of the text and a share of the gate, so it depends on neither the
  // request nor this coroutine's variables. The outer copy stays usable for check.accepted
  // afterwards.
  auto work = [gate = check.gate, given] { return gate->credentials_match(given); };
  auto task = platform::run_blocking(std::move(work));  // named: the GCC 12 rule
  const bool matched = co_await std::move(task);
  if (matched) {
    // Written after the wait, back in the coroutine, not inside the blocking work.
    check.accepted = std::move(given);
    co_return std::nullopt;
  }
  co_return refused_request(check, Verdict{Refusal::Auth, 0}, request);
}

asio::awaitable<std::optional<std::string>> check_request(const RequestCheck& check, HttpRequestHead& head) {
  const net::RequestFacts request = facts_of(head);
  Judgement judged = judge_now(check, request);
  if (!judged.settled) {
    std::optional<std::string> slow = co_await judge_slowly(check, request);
    judged.refusal = std::move(slow);
  }
  // An earlier refusal wins, so the sign-in gate sees only requests that passed the rate and
  // password rules. Without a sign-in gate, an empty result lets the request through.
  if (judged.refusal || !check.sign_in) co_return std::move(judged.refusal);
  const proto::TcpStream& header = *check.notes.header;
  const GateContext context{check.public_url, header.tunnel_id, header.peer_ip, check.notes.recorder,
                            check.notes.counters};
  co_return co_await check.sign_in->judge(head, context);
}

asio::awaitable<Status> refuse_http2(mux::Stream& stream, const RequestCheck& check) {
  const Verdict verdict{Refusal::Http2, 0};
  const proto::TcpStream& header = *check.notes.header;
  note_refusal(check.gate.get(), verdict, header.tunnel_id, header.peer_ip, check.notes.counters);
  // The opening bytes are read before the answer so that their size can be recorded. An HTTP/2
  // client opens with "PRI * HTTP/2.0", hence the fixed method and path below.
  const std::string preface = co_await read_visitor_head(stream);
  record_refusal(check.notes, verdict, "PRI", "*", std::nullopt, preface.size());
  // The server's (empty) SETTINGS, then GOAWAY: no stream processed,
  // HTTP_1_1_REQUIRED (RFC 9113 6.8, 7), which a client may retry over HTTP/1.1.
  static constexpr std::array<std::uint8_t, 9 + 17> kRefusal{
      0, 0, 0, 4, 0, 0, 0, 0, 0,                            // SETTINGS, stream 0
      0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0d  // GOAWAY, last stream 0, code 0xd
  };
  // 26 bytes go out: a 9-byte frame header with length 0, then a 9-byte header with length 8 and
  // its payload of last stream and error code.
  if (auto written = co_await stream.write_all(kRefusal); written) (void)stream.close_write();
  // A refusal is a normal end of the stream, so success is returned even when the answer could not
  // be written.
  co_return Status{};
}

}  // namespace orvantis::client
