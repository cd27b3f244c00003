#include "client/http_relay.hpp"

#include <deque>
#include <optional>

#include "client/access_stream.hpp"
#include "client/http_body.hpp"
#include "client/http_relay_impl.hpp"
#include "platform/change_feed.hpp"
#include "platform/clock.hpp"
#include "platform/text.hpp"

namespace orvantis::client {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;

constexpr std::size_t kReadSize = 16 * 1024;

// What an answer to an upgrade request decided; the request side waits for it
// before reading the visitor's next bytes as HTTP.
enum class Upgrade { None, Waiting, Switched, Refused, Closed };

struct Shared {
  // The requests sent and not yet answered: their method and whether they ask to upgrade.
  struct Sent {
    bool head = false;
    bool upgrade = false;
  };
  std::deque<Sent> sent;
  ChangeFeed<Upgrade> upgrade{Upgrade::None};
  bool upgrade_changed = false;  // until then `upgrade` is None, and not read (it locks)
  // With access rules: whether every request sent has had its whole answer,
  // so that a refusal can be written to the visitor after them.
  bool gated = false;
  bool idle = true;
  bool waiting = false;  // a refusal waits for `idle`, through the feed
  ChangeFeed<bool> idle_feed{false};
  bool refused = false;  // the visitor has had a refusal: nothing more passes
};

// Sends the part of `buf` that belongs to the body being passed, and drops it.
template <class S>
asio::awaitable<Status> forward_body(BodyTracker& body, RelayBytes& buf, S& sink) {
  auto n = body.feed(buf.data());
  if (!n) co_return n.error();
  if (auto sent = co_await sink.send(buf.data().first(*n)); !sent) co_return sent;
  buf.drop(*n);
  co_return Status{};
}

// The rest of the connection copies bytes as they are, with no head to wait for.
template <class Local>
Link<Local> after_switch(const Link<Local>& link) {
  return {link.stream, link.local, {link.hooks.capture, link.hooks.counters, nullptr}};
}

template <class Local>
struct Requests {
  mux::Stream& stream;
  Local& origin;
  const config::OriginOptions& options;
  const EditContext& context;
  Shared& shared;
  HeadDeadline* deadline;  // none: heads wait as long as the visitor likes

  // A head that needs no edit is only scanned, judged and sent as it came
  // (less the tunnel's own Authorization lines, cut in place); others (and
  // every head behind a sign-in, which edits them) are read into a message
  // and written again.
  template <class S>
  asio::awaitable<Status> run(S& sink, const Link<Local>& link) {
    RelayBytes buf;
    BodyTracker body = BodyTracker::none();
    for (;;) {
      while (!buf.empty()) {
        if (!body.done()) {
          if (auto sent = co_await forward_body(body, buf, sink); !sent) co_return sent;
          continue;
        }
        if (shared.upgrade_changed) {
          std::optional<Status> ended = co_await after_upgrade(buf, sink, link);
          if (ended) co_return std::move(*ended);
        }
        const bool edits = options.edits_requests() || (context.check && context.check->sign_in);
        auto scanned = edits ? net::HeadRead<net::RequestFacts>(std::nullopt) : net::scan_request_head(buf.data());
        if (!scanned) co_return Error(scanned.error().text());
        if (edits || (*scanned && (*scanned)->unusual)) {
          Result<Built> built = co_await pass_built(buf, body, sink);
          if (!built) co_return built.error();
          if (*built == Built::Refused) co_return Status{};
          if (*built == Built::More) break;
          continue;
        }
        if (!*scanned) break;
        const net::RequestFacts& request = **scanned;
        Judgement judged = context.check ? judge_now(*context.check, request) : Judgement{};
        if (!judged.settled) {
          std::optional<std::string> slow = co_await judge_slowly(*context.check, request);
          judged.refusal = std::move(slow);
        }
        if (judged.refusal) {
          co_await refuse(*judged.refusal);
          co_return Status{};
        }
        const std::size_t size = admit(request, buf.data());
        if (auto written = co_await sink.write(buf.data().first(size)); !written) co_return written;
        sink.sent(size);
        body = BodyTracker::of(request.body);
        buf.drop(request.size);
        if (deadline) deadline->complete();
      }
      Result<std::size_t> got = std::size_t{0};
      const std::span<std::uint8_t> room = buf.room(kReadSize);
      if (deadline && body.done() && !buf.empty()) {  // a head has begun
        got = co_await read_in_time(room);
      } else {
        if (deadline) deadline->complete();
        got = co_await stream.read_some(room);
      }
      if (!got) co_return got.error();
      if (*got == 0) {
        co_await local_io::shutdown_send(origin);
        co_return Status{};
      }
      buf.added(*got);
    }
  }

  // The visitor's next bytes while a head is on its way: unless an answer is
  // still owed, past its deadline the head has expired (an error).
  asio::awaitable<Result<std::size_t>> read_in_time(std::span<std::uint8_t> room) {
    using namespace asio::experimental::awaitable_operators;
    if (!deadline->watching()) deadline->restart();
    while (deadline->watching()) {
      auto raced = co_await (stream.read_some(room) || platform::sleep_for(deadline->left()));
      if (raced.index() == 0) co_return std::get<0>(raced);
      if (deadline->left().count() != 0) continue;
      if (!shared.sent.empty()) break;  // an answer is still owed: the visitor may wait for it
      co_return deadline->expire();
    }
    deadline->complete();
    co_return co_await stream.read_some(room);
  }

  // Once an upgrade was asked: what its answer decided. The end of this
  // direction when the connection closed or switched (the rest then copied as
  // it comes), nothing when the next bytes are HTTP again.
  template <class S>
  asio::awaitable<std::optional<Status>> after_upgrade(RelayBytes& buf, S& sink, const Link<Local>& link) {
    if (shared.upgrade.get() == Upgrade::Waiting)
      co_await shared.upgrade.wait_for([](Upgrade u) { return u != Upgrade::Waiting; });
    const Upgrade decided = shared.upgrade.get();
    if (decided == Upgrade::Closed) co_return Status{};
    if (decided != Upgrade::Switched) co_return std::nullopt;
    if (auto sent = co_await sink.send(buf.data()); !sent) co_return sent;
    const Link<Local> rest = after_switch(link);
    Status copied = co_await pump_to_local(rest);
    co_return copied;
  }

  // A request let through: noted for the answer side; the bytes of its head
  // to send, less the tunnel's own Authorization lines.
  std::size_t admit(const net::RequestFacts& request, std::span<std::uint8_t> bytes) {
    if (context.check) shared.idle = false;
    sent_one(request.method == http::verb::head, request.upgrade);
    if (!request.has_authorization || options.access.basic_auth.empty()) return request.size;
    return cut_authorization(bytes.first(request.size));
  }

  // A head read into a message and written again.
  enum class Built { More, Sent, Refused };
  template <class S>
  asio::awaitable<Result<Built>> pass_built(RelayBytes& buf, BodyTracker& body, S& sink) {
    auto read = net::read_request_head(buf.data());
    if (!read) co_return Error(read.error().text());
    if (!*read) co_return Built::More;
    net::ReadRequest& request = **read;
    const bool changed = normalize_request_head(request.head);
    if (context.check) {
      auto refusal = co_await check_request(*context.check, request.head);
      if (refusal) {
        co_await refuse(*refusal);
        co_return Built::Refused;
      }
      shared.idle = false;
    }
    sent_one(request.head.method() == http::verb::head, request.upgrade);
    const std::span<const std::uint8_t> raw = buf.data().first(request.size);
    const bool strip = !options.access.basic_auth.empty();
    const bool signed_in = context.check && context.check->sign_in;  // the head carries the identity now
    std::string text;
    if (options.edits_requests()) {
      text = edit_request_head(request.head, options, context);
    } else if (changed || signed_in) {
      if (strip) request.head.erase(http::field::authorization);
      text = request_head_text(request.head);
    } else if (strip) {
      text = without_authorization(raw, request.head);
    }
    auto sent = co_await sink.send(text.empty() ? raw : text::bytes_of(text));
    if (!sent) co_return sent.error();
    body = BodyTracker::of(request.body);
    buf.drop(request.size);
    if (deadline) deadline->complete();
    co_return Built::Sent;
  }

  void sent_one(bool head, bool upgrade) {
    shared.sent.push_back({head, upgrade});
    if (!upgrade) return;
    shared.upgrade_changed = true;
    shared.upgrade.set(Upgrade::Waiting);
  }

  // The answers to earlier requests first, then the refusal, then the end of
  // the connection (the origin's side is cut: it has nothing more to say).
  asio::awaitable<void> refuse(const std::string& answer) {
    if (!shared.idle) {
      shared.waiting = true;
      co_await shared.idle_feed.wait_for([](bool idle) { return idle; });
    }
    shared.refused = true;
    if (auto written = co_await stream.write_all(text::bytes_of(answer)); written) (void)stream.close_write();
    local_io::abort(origin);
  }
};

template <class Local>
struct Responses {
  mux::Stream& stream;
  Local& origin;
  const config::OriginOptions& options;
  Shared& shared;

  // An answer head at the front of the bytes, and what to send for it.
  struct Head {
    bool complete = false;
    unsigned status = 0;
    BodyTracker body = BodyTracker::none();
    std::size_t used = 0;        // of the bytes: the head, with what of its body is there when it goes as it came
    std::string edited;          // what goes instead, when options edit it
    std::optional<Error> fault;  // of the body, after the head went
  };

  // Only scanned, unless options edit it; sent with the body bytes already
  // there, in one write, as a plain copy makes.
  Result<Head> read_head(std::span<const std::uint8_t> bytes, bool to_head) const {
    if (options.edits_responses()) {
      auto read = net::read_response_head(bytes, to_head);
      if (!read) return Error(read.error().text());
      if (!*read) return Head{};
      net::ReadResponse& answer = **read;
      return Head{true,
                  answer.head.result_int(),
                  BodyTracker::of(answer.body),
                  answer.size,
                  edit_response_head(answer.head, options),
                  std::nullopt};
    }
    auto scanned = net::scan_response_head(bytes, to_head);
    if (!scanned) return Error(scanned.error().text());
    if (!*scanned) return Head{};
    Head head{true, (*scanned)->status, BodyTracker::of((*scanned)->body), (*scanned)->size, {}, std::nullopt};
    auto body = head.body.feed(bytes.subspan(head.used));
    if (body) head.used += *body;
    else head.fault = body.error();
    return head;
  }

  // Settles a waiting upgrade when the answer to it comes (or never will).
  void settle(Upgrade u) {
    if (u != Upgrade::Closed && shared.upgrade.get() != Upgrade::Waiting) return;
    shared.upgrade_changed = true;
    shared.upgrade.set(u);
  }

  template <class S>
  asio::awaitable<Status> run(S& sink, const Link<Local>& link) {
    RelayBytes buf;
    BodyTracker body = BodyTracker::none();
    for (;;) {
      while (!buf.empty()) {
        if (!body.done()) {
          if (auto sent = co_await forward_body(body, buf, sink); !sent) co_return sent;
          continue;
        }
        // Bytes with no request waiting (a body after a 204 or a HEAD answer,
        // say) are no answer: passed on, they would answer the next request.
        if (shared.sent.empty()) co_return Error("dịch vụ cục bộ gửi dữ liệu khi không có yêu cầu nào chờ trả lời");
        const Shared::Sent answered = shared.sent.front();
        Result<Head> head = read_head(buf.data(), answered.head);
        if (!head) co_return head.error();
        if (!head->complete) break;
        const std::span<const std::uint8_t> out =
            head->edited.empty() ? buf.data().first(head->used) : text::bytes_of(head->edited);
        if (auto written = co_await sink.write(out); !written) co_return written;
        sink.sent(out.size());
        if (head->fault) co_return *head->fault;
        buf.drop(head->used);
        body = head->body;
        const unsigned status = head->status;
        if (status == 101 && answered.upgrade) {
          settle(Upgrade::Switched);
          if (auto rest = co_await sink.send(buf.data()); !rest) co_return rest;
          const Link<Local> rest = after_switch(link);
          co_return co_await pump_to_stream(rest);
        }
        if (status >= 100 && status < 200) continue;  // an interim answer: the final one follows
        if (!shared.sent.empty()) shared.sent.pop_front();
        if (answered.upgrade) settle(Upgrade::Refused);
      }
      if (shared.gated && !shared.idle && buf.empty() && body.done() && shared.sent.empty()) {
        shared.idle = true;
        if (shared.waiting) shared.idle_feed.set(true);
      }
      const std::span<std::uint8_t> room = buf.room(kReadSize);
      auto [ec, n] = co_await local_io::read_some(origin, asio::buffer(room.data(), room.size()));
      if (shared.refused) co_return Status{};
      if (ec == asio::error::eof || (!ec && n == 0)) {
        settle(Upgrade::Closed);
        co_return stream.close_write();
      }
      if (ec) co_return Error("lỗi đọc câu trả lời từ dịch vụ cục bộ", {ec.message()});
      buf.added(n);
    }
  }
};

}  // namespace

template <class Local>
asio::awaitable<Status> relay_http(const Link<Local>& link) {
  using namespace asio::experimental::awaitable_operators;
  const RelayRules& rules = *link.relay;
  Shared shared;
  shared.gated = rules.context.check != nullptr;
  FirstError<Local> guard(link);
  auto to_origin = [&](std::span<const std::uint8_t> bytes) { return local_io::write_all(link.local, bytes); };
  auto to_visitor = [&](std::span<const std::uint8_t> bytes) { return link.stream.write_all(bytes); };
  Sink up_sink(link.hooks, true, to_origin);
  Sink down_sink(link.hooks, false, to_visitor);
  Requests<Local> requests{link.stream, link.local, rules.options, rules.context, shared, link.hooks.head};
  Responses<Local> responses{link.stream, link.local, rules.options, shared};
  auto up = [&]() -> asio::awaitable<void> { guard(co_await requests.run(up_sink, link)); };
  auto down = [&]() -> asio::awaitable<void> {
    const Status done = co_await responses.run(down_sink, link);
    responses.settle(Upgrade::Closed);
    guard(done);
  };
  co_await (up() && down());
  co_return guard.result();
}

template asio::awaitable<Status> relay_http(const Link<asio::ip::tcp::socket>& link);
template asio::awaitable<Status> relay_http(const Link<net::OriginStream>& link);

}  // namespace orvantis::client
